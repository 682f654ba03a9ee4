#pragma once
// Win32 security objects behind the seam's SID and SDDL texts.

#include <windows.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovan/platform/os_error.hpp"
#include "tovan/platform/sddl.hpp"

namespace tovan::platform::win {

// Memory the system allocated with LocalAlloc, freed with LocalFree.
template <class T>
class LocalPtr {
 public:
  LocalPtr() = default;
  explicit LocalPtr(T p) : p_(p) {}
  LocalPtr(LocalPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  LocalPtr& operator=(LocalPtr&&) = delete;
  ~LocalPtr() {
    if (p_ != nullptr) ::LocalFree(p_);
  }
  T get() const { return p_; }

 private:
  T p_ = nullptr;
};

// The "S-1-..." text of the user a process runs as.
tl::expected<std::string, OsError> process_user_sid(HANDLE process);

tl::expected<LocalPtr<PSID>, OsError> sid_from_text(std::string_view sid);
tl::expected<std::string, OsError> sid_text(PSID sid);

// A self-relative descriptor built by the system from SDDL text.
tl::expected<LocalPtr<PSECURITY_DESCRIPTOR>, OsError> descriptor_from_sddl(std::string_view sddl);
tl::expected<LocalPtr<PSECURITY_DESCRIPTOR>, OsError> descriptor_of(const SecurityDescriptor& sd);

}  // namespace tovan::platform::win
