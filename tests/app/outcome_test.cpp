/*
 * Pins the exact wording that outcome values take as text. The first test covers text_of for each
 * kind of value, the second the quoting of free text, and the third the complete lines and short
 * words made from such values. The lines embed the same forms the first test lists, so changing
 * one form can break expectations in both places.
 */
#include "tovan/app/outcome.hpp"

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(OutcomeText, EveryVariantsForm) {
  struct Case {
    std::string got;
    const char* want;
  };
  // Alternatives without data print their bare name, while a payload follows in parentheses or,
  // for the probe's Ok, in braces with a field name. Integrity nests a whole UpdateError, whose
  // detail appears quoted in the BadManifest row. The exit code 4294967295 must not come out as
  // -1. The lowest 32-bit number is written as -2147483647 - 1 because 2147483648 does not fit in
  // a 32-bit int before the minus is applied.
  const Case cases[] = {
      {text_of(HelperLaunchOutcome{helper_launch::Declined{}}), "Declined"},
      {text_of(HelperLaunchOutcome{helper_launch::Exit{1603}}), "Exit(1603)"},
      {text_of(HelperLaunchOutcome{helper_launch::Exit{4294967295u}}), "Exit(4294967295)"},
      {text_of(HelperLaunchOutcome{helper_launch::Other{"say \"no\"\nnow"}}), R"(Other("say \"no\"\nnow"))"},
      {text_of(UpdateFailureKind{update_failure::Network{}}), "Network"},
      {text_of(UpdateFailureKind{update_failure::Disk{}}), "Disk"},
      {text_of(UpdateFailureKind{update_failure::Integrity{UpdateError{UpdateError::Kind::Hash, {}}}}), "Integrity(Hash)"},
      {text_of(UpdateFailureKind{update_failure::Integrity{UpdateError{UpdateError::Kind::BadManifest, "no key `x`"}}}),
       R"(Integrity(BadManifest("no key `x`")))"},
      {text_of(UpdateError{UpdateError::Kind::NoKey, {}}), "NoKey"},
      {text_of(UpdateError{UpdateError::Kind::BadSignature, {}}), "BadSignature"},
      {text_of(UpdateError{UpdateError::Kind::Size, {}}), "Size"},
      {text_of(UpdateError{UpdateError::Kind::TooLarge, {}}), "TooLarge"},
      {text_of(HelperPipeProbe{pipe_probe::Ok{2}}), "Ok { proto: 2 }"},
      {text_of(HelperPipeProbe{pipe_probe::Refused{}}), "Refused"},
      {text_of(HelperPipeProbe{pipe_probe::NoPipe{}}), "NoPipe"},
      {text_of(HelperPipeProbe{pipe_probe::AccessDenied{}}), "AccessDenied"},
      {text_of(HelperPipeProbe{pipe_probe::Error{}}), "Error"},
      {text_of(HelperPipeProbe{pipe_probe::NotAsked{}}), "NotAsked"},
      {text_of(HelperServiceState::NotInstalled), "NotInstalled"},
      {text_of(HelperServiceState::Stopped), "Stopped"},
      {text_of(HelperServiceState::StopPending), "StopPending"},
      {text_of(HelperServiceState::StartPending), "StartPending"},
      {text_of(HelperServiceState::Running), "Running"},
      {text_of(HelperServiceState::Other), "Other"},
      {text_of(HelperServiceState::Unknown), "Unknown"},
      {text_of(std::optional<std::int32_t>{231}), "Some(231)"},
      {text_of(std::optional<std::int32_t>{-2147483647 - 1}), "Some(-2147483648)"},
      {text_of(std::optional<std::int32_t>{}), "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(OutcomeText, QuotedTextEscapesControlsOnly) {
  std::string out;
  // The bytes C2 85 and C2 A0 share a lead byte, but the first is the control character U+0085 and
  // is escaped, while the second, a no-break space, passes through. The decision therefore rests
  // on the decoded character, not on single bytes. The backslash is doubled as well.
  append_quoted(out, "a\\b\t\r\x01\x1b\x7f\xC2\x85 \xE9\xA6\x99\xE6\xB8\xAF \xC2\xA0");
  // The expected text ends in an ordinary literal because a raw string would keep \xC2\xA0 as
  // typed characters instead of two bytes.
  EXPECT_EQ(out, R"("a\\b\t\r\u{1}\u{1b}\u{7f}\u{85} 香港 )" "\xC2\xA0\"");
  // A zero byte is a control character like any other, not the end of the text.
  out.clear();
  // The length is given because a view made from the literal alone would stop at the zero byte.
  append_quoted(out, std::string_view("a\0b", 3));
  EXPECT_EQ(out, R"("a\u{0}b")");
}

TEST(OutcomeText, LogLines) {
  EXPECT_EQ(helper_install_failure_text(helper_launch::Exit{1603}), "helper install: Exit(1603)");
  EXPECT_EQ(update_failure_text(UpdateStep::Download, "mirror",
                                update_failure::Integrity{UpdateError{UpdateError::Kind::BadSignature, {}}}),
            "update download: mirror: Integrity(BadSignature)");
  // The short word names the failed stage, not the variant: Integrity becomes "verify", and the
  // kind of error inside does not show.
  EXPECT_EQ(short_word(update_failure::Integrity{UpdateError{UpdateError::Kind::BadSignature, {}}}), "verify");
  EXPECT_EQ(short_word(update_failure::Network{}), "network");
  EXPECT_EQ(short_word(update_failure::Disk{}), "disk");
  EXPECT_EQ(update_failure_text(UpdateStep::Check, "primary", update_failure::Network{}),
            "update check: primary: Network");
  EXPECT_EQ(helper_pipe_failure_text(231, "All pipe instances are busy."),
            "helper pipe: os error Some(231): All pipe instances are busy.");
  EXPECT_EQ(helper_status_text("stopped", HelperServiceState::Stopped, pipe_probe::NotAsked{}),
            "helper stopped (scm Stopped, ping NotAsked)");
  EXPECT_EQ(helper_status_text("starting", HelperServiceState::Running, pipe_probe::Ok{2}),
            "helper starting (scm Running, ping Ok { proto: 2 })");
  // Without an error code the line still prints the optional's form, None, instead of leaving the
  // place blank.
  EXPECT_EQ(pipe_deadline_error_text(std::nullopt), "pipe: os error None");
}

}  // namespace
}  // namespace tovan
