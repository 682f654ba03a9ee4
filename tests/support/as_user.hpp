#pragma once
// Runs a piece of a test as another local user: a forked child that drops
// to that user for good, so what it can reach is what that user can.

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace tovan::testing {

struct LocalUser {
  uid_t uid;
  gid_t gid;
};

// The unprivileged account every system has; only root can become it.
inline std::optional<LocalUser> nobody_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return LocalUser{pw->pw_uid, pw->pw_gid};
}

// `body()` as `user` in a child; its result, or -1 when the child could not
// become the user or did not end normally (a child stalled for 30 s is ended).
template <class F>
int run_as(const LocalUser& user, F&& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(250);
    ::alarm(30);  // a stalled child fails the test instead of holding it
    ::_exit(std::forward<F>(body)());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tovan::testing
