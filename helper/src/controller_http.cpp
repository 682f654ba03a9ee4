/*
 * Prepares the configuration an application sends for the core, and reads from it the endpoint,
 * secret and mixed port for the controller. For a reload body, check_core_config must see the
 * payload before core_side_config rewrites it, because the check demands the external-controller
 * member that the rewrite removes. Failures come back as values: plain text for a configuration, a
 * 400 refusal for a request body.
 */
#include "tovan/helper/controller_http.hpp"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "tovan/core/json.hpp"
#include "tovan/helper/launch.hpp"

namespace tovan::helper {
namespace {

tl::unexpected<HttpRefusal> bad_body(std::string message) { return tl::unexpected(HttpRefusal{400, std::move(message)}); }

// "host:port", the host bare or in brackets; the check has already made
// sure it is a loopback address.
std::optional<std::pair<std::string, std::uint16_t>> split_endpoint(std::string_view addr) {
  // The last colon splits, so those inside an IPv6 address stay with the host: "[::1]:9090" gives
  // "::1" and 9090.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view digits = addr.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Overflow such as 65536 sets ec, and trailing text as in "90x" leaves end short of the last
  // digit.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || host.empty()) return std::nullopt;
  return std::pair{std::string(host), port};
}

}  // namespace

tl::expected<std::string, std::string> core_side_config(std::string_view config,
                                                        const std::filesystem::path& socket) {
  // With exceptions off, bad text yields a discarded value; ordered_json keeps the members in the
  // order they came.
  auto doc = nlohmann::ordered_json::parse(config, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(std::string("config rejected: not a JSON object"));
  // Leaves the core no TCP controller from this member, only the local channel set below.
  doc.erase("external-controller");
#ifdef _WIN32
  doc["external-controller-pipe"] = socket.string();
#else
  doc["external-controller-unix"] = socket.string();
#endif
  return doc.dump(2);
}

tl::expected<std::string, HttpRefusal> checked_configs_body(std::string_view body,
                                                           const std::filesystem::path& socket) {
  auto parsed = json::parse_strict(body);
  const auto* object = parsed ? parsed->if_object() : nullptr;
  // A "path" would have the core load a file the helper never saw.
  if (!object || object->size() != 1 || object->front().key != "payload" || !object->front().value.if_string())
    return bad_body("body must hold only the payload");
  const std::string& payload = *object->front().value.if_string();
  if (auto checked = check_core_config(payload); !checked) return bad_body(checked.error());
  auto core_side = core_side_config(payload, socket);
  if (!core_side) return bad_body(core_side.error());
  // The payload is itself JSON text, so dump() escapes it into a string inside the outer object.
  return nlohmann::json{{"payload", *core_side}}.dump();
}

tl::expected<ControllerSettings, std::string> controller_settings(std::string_view config) {
  auto doc = nlohmann::json::parse(config, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(std::string("config rejected: not a JSON object"));
  // contains() must come first, since operator[] would insert a null member where none exists.
  auto endpoint = doc.contains("external-controller") && doc["external-controller"].is_string()
                      ? split_endpoint(doc["external-controller"].get<std::string>())
                      : std::nullopt;
  if (!endpoint) return tl::unexpected(std::string("config rejected: external-controller has no port"));
  // value() throws on a secret of another type; check_core_config passes only a non-empty string.
  ControllerSettings out{endpoint->first, endpoint->second, doc.value("secret", std::string()), std::nullopt};
  if (auto mixed = doc.find("mixed-port"); mixed != doc.end()) {
    // The range is tested at 64 bits, before the cast below could turn 65536 into 0; -1 and 7890.0
    // are not unsigned and are refused.
    if (!mixed->is_number_unsigned() || mixed->get<std::uint64_t>() == 0 || mixed->get<std::uint64_t>() > 65535)
      return tl::unexpected(std::string("config rejected: mixed-port is no port"));
    out.mixed_port = static_cast<std::uint16_t>(mixed->get<std::uint64_t>());
  }
  return out;
}

}  // namespace tovan::helper
