#pragma once
// The check every record test makes of input its reader must refuse.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "tovan/core/json_value.hpp"

namespace tovan::testing {

// Passes when `result` is an error of `kind` whose subject is `detail` or
// whose expectation holds it (an empty `detail` matches any), and, when an
// `index` is given, that stands at that element.
//
//   EXPECT_TRUE(refused(json::read_text<Node>(c.text), c.kind, c.detail)) << c.text;
template <class T>
::testing::AssertionResult refused(const tl::expected<T, json::Error>& result, json::ErrorKind kind,
                                   std::string_view detail = {}, std::optional<std::size_t> index = std::nullopt) {
  if (result) return ::testing::AssertionFailure() << "accepted";
  const json::Error& e = result.error();
  if (e.kind != kind) {
    return ::testing::AssertionFailure() << "refused as " << json::kind_name(e.kind) << ", not "
                                         << json::kind_name(kind) << ": " << e.message();
  }
  if (e.subject != detail && e.expected.find(detail) == std::string::npos) {
    return ::testing::AssertionFailure() << "refused without naming \"" << detail << "\": " << e.message();
  }
  if (index && e.index != *index) {
    return ::testing::AssertionFailure() << "refused at element " << e.index << ", not " << *index << ": "
                                         << e.message();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tovan::testing
