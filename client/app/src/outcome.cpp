/*
 * Turns outcomes, errors and states into fixed English texts. The `append_text` overloads write
 * one value to the end of the caller's string and nest where a value holds another; the functions
 * at the end set such values into whole lines. Text from outside the fixed words goes through
 * `append_quoted` when it is part of a value, so its control characters can't break the line.
 */
#include "tovan/app/outcome.hpp"

#include <fmt/format.h>

namespace tovan {
namespace {

// Joins lambdas into one visitor with a call operator from each. `std::visit` then compiles only
// when every alternative is handled, so a new one can't be forgotten.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// "Exit" and 5 give Exit(5).
void append_u32_in_parens(std::string& out, std::string_view name, std::uint32_t v) {
  fmt::format_to(std::back_inserter(out), "{}({})", name, v);
}

// Code point of the C1 control character (U+0080..U+009F) at s[i], or 0.
unsigned c1_control_at(std::string_view s, std::size_t i) {
  // In UTF-8 these characters are C2 followed by a byte equal to the code point, so C2 85 gives
  // 0x85. A C2 at the very end gives 0.
  if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2) {
    const unsigned next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return next;
  }
  return 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The `continue` belongs to the loop, so an escaped character skips the checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b);
    } else if (unsigned cp = c1_control_at(text, i)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
      // Skips the second byte, which the code point already covers.
      ++i;
    } else {
      // Other bytes pass as they are, so longer UTF-8 sequences stay whole.
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_text(std::string& out, const HelperLaunchOutcome& v) {
  std::visit(Overloaded{
                 [&](const helper_launch::Declined&) { out += "Declined"; },
                 [&](const helper_launch::Exit& e) { append_u32_in_parens(out, "Exit", e.code); },
                 [&](const helper_launch::Other& o) {
                   out += "Other(";
                   append_quoted(out, o.text);
                   out += ')';
                 },
             },
             v);
}

void append_text(std::string& out, const UpdateError& v) {
  out += update::update_error_name(v.kind);
  // Only this kind shows its rule; the rest are the bare name.
  if (v.kind == UpdateError::Kind::BadManifest) {
    out += '(';
    append_quoted(out, v.rule);
    out += ')';
  }
}

// Nested values read from the outside in, as in Integrity(BadManifest("rule")).
void append_text(std::string& out, const UpdateFailureKind& v) {
  std::visit(Overloaded{
                 [&](const update_failure::Network&) { out += "Network"; },
                 [&](const update_failure::Integrity& i) {
                   out += "Integrity(";
                   append_text(out, i.error);
                   out += ')';
                 },
                 [&](const update_failure::Disk&) { out += "Disk"; },
             },
             v);
}

// The views point at literals and stay valid without `kind`.
std::string_view short_word(const UpdateFailureKind& kind) {
  return std::visit(Overloaded{
                        [](const update_failure::Network&) { return std::string_view("network"); },
                        [](const update_failure::Integrity&) { return std::string_view("verify"); },
                        [](const update_failure::Disk&) { return std::string_view("disk"); },
                    },
                    kind);
}

void append_text(std::string& out, const HelperPipeProbe& v) {
  std::visit(Overloaded{
                 [&](const pipe_probe::Ok& ok) { fmt::format_to(std::back_inserter(out), "Ok {{ proto: {} }}", ok.proto); },
                 [&](const pipe_probe::Refused&) { out += "Refused"; },
                 [&](const pipe_probe::NoPipe&) { out += "NoPipe"; },
                 [&](const pipe_probe::AccessDenied&) { out += "AccessDenied"; },
                 [&](const pipe_probe::Error&) { out += "Error"; },
                 [&](const pipe_probe::NotAsked&) { out += "NotAsked"; },
             },
             v);
}

// There is no default, so a value outside the enum adds nothing.
void append_text(std::string& out, HelperServiceState v) {
  switch (v) {
    case HelperServiceState::NotInstalled: out += "NotInstalled"; return;
    case HelperServiceState::Stopped: out += "Stopped"; return;
    case HelperServiceState::StopPending: out += "StopPending"; return;
    case HelperServiceState::StartPending: out += "StartPending"; return;
    case HelperServiceState::Running: out += "Running"; return;
    case HelperServiceState::Other: out += "Other"; return;
    case HelperServiceState::Unknown: out += "Unknown"; return;
  }
}

// 5 gives Some(5), an empty optional None.
void append_text(std::string& out, std::optional<std::int32_t> os_code) {
  if (os_code) fmt::format_to(std::back_inserter(out), "Some({})", *os_code);
  else out += "None";
}

// Gives, for example, "helper install: Exit(5)".
std::string helper_install_failure_text(const HelperLaunchOutcome& outcome) {
  return fmt::format("{}: {}", "helper install", text_of(outcome));
}

// Any step but Check is labelled a download. A disk failure from source "a" during a check reads
// "update check: a: Disk".
std::string update_failure_text(UpdateStep step, std::string_view source, const UpdateFailureKind& kind) {
  const std::string_view label = step == UpdateStep::Check ? "update check" : "update download";
  return fmt::format("{}: {}", label, fmt::format("{}: {}", source, text_of(kind)));
}

// `error_text` is added without quoting: code 2 and "gone" give "helper pipe: os error Some(2):
// gone".
std::string helper_pipe_failure_text(std::optional<std::int32_t> os_code, std::string_view error_text) {
  return fmt::format("{}: {}", "helper pipe", fmt::format("os error {}: {}", text_of(os_code), error_text));
}

std::string helper_status_text(std::string_view helper_state, HelperServiceState scm, const HelperPipeProbe& ping) {
  return fmt::format("helper {} (scm {}, ping {})", helper_state, text_of(scm), text_of(ping));
}

std::string pipe_deadline_error_text(std::optional<std::int32_t> os_code) {
  return fmt::format("pipe: os error {}", text_of(os_code));
}

}  // namespace tovan
