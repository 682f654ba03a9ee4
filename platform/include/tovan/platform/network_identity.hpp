#pragma once
// Small facts about the machine and its network: whether a usable network
// exists, a fingerprint of the present one, the machine GUID and a one-line
// description of the system.

#include <optional>
#include <string>
#include <string_view>

#include "tovan/platform/net_interfaces.hpp"
#include "tovan/platform/registry.hpp"

namespace tovan::platform {

// Some adapter is up, is not a loopback and has a gateway. Blocks.
bool has_local_network(InterfaceSource& source);

// The text the fingerprint hashes: "unknown", "if:<name>",
// "gw:Some(<ipv4>)" / "gw:None" or "mac:<gateway mac>". Stored keys begin
// with its hash, so these texts never change.
std::string network_description(const std::optional<NetInterface>& default_interface);

// 64 lowercase hex digits: SHA-256 of the description of the default
// interface. Blocks; call it with no engine lock held.
std::string network_fingerprint(InterfaceSource& source);

// The machine GUID as stored, or nothing when it cannot be read.
std::optional<std::string> read_machine_guid(Registry& registry);

// "<product> <display version> (<build>)" with white-space runs collapsed;
// "windows" when the version key is missing.
std::string os_description(Registry& registry);

inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view kWindowsVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace tovan::platform
