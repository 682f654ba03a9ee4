#include "tovan/app/store/saved.hpp"

#include <gtest/gtest.h>

#include "tovan/platform/crash.hpp"
#include "tovan/platform/random_scripted.hpp"

using tovan::add_saved_id;
using tovan::random_hex_id;
using tovan::Saved;

namespace {

std::string id_n(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

Saved with_ids(int count, std::optional<std::uint64_t> active) {
  Saved s;
  for (int i = 0; i < count; ++i) s.ids.push_back(id_n(i));
  s.active = active;
  return s;
}

}  // namespace

TEST(SavedActive, PositionOutsideTheListIsNoActiveId) {
  EXPECT_EQ(with_ids(3, 1).active_position(), 1u);
  EXPECT_EQ(*with_ids(3, 1).active_id(), id_n(1));
  for (auto active : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3},
                      std::optional<std::uint64_t>{UINT64_MAX}}) {
    EXPECT_FALSE(with_ids(3, active).active_position());
    EXPECT_EQ(with_ids(3, active).active_id(), nullptr);
  }
  EXPECT_EQ(with_ids(0, 0).active_id(), nullptr);
}

TEST(SavedRecord, ReadingRules) {
  using tovan::json::Error;
  using K = tovan::json::ErrorKind;
  const std::string a = "0123456789abcdef";
  const struct {
    const char* text;
    tl::expected<Saved, Error> result;
  } cases[] = {
      {R"({"ids":["0123456789ABCDEF"]})", Saved{{a}, std::nullopt}},
      {R"({"ids":["0123456789abcdef","0123456789abcdef"],"active":5})", Saved{{a, a}, 5}},
      {R"([["0123456789abcdef"],0])", Saved{{a}, 0}},
      {R"([["0123456789abcdef"]])",
       tl::unexpected(Error{K::InvalidLength, "", "struct Saved with 2 elements", 1})},
      {R"({"active":0})", tl::unexpected(Error{K::MissingField, "ids", "", 0})},
      {R"({"ids":[""]})", tl::unexpected(Error{K::InvalidValue, "empty", "a service ID", 0})},
      {R"({"ids":["0123456789abcdef","zz"]})",
       tl::unexpected(Error{K::InvalidValue, "malformed subscription id", "a service ID", 0})},
      {R"({"ids":["https://elsewhere.example/sub/0123456789abcdef"]})",
       tl::unexpected(Error{K::InvalidValue, "foreign subscription", "a service ID", 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(tovan::parse_saved(c.text), c.result) << c.text;
  auto not_record = tovan::parse_saved(R"("0123456789abcdef")");
  ASSERT_FALSE(not_record);
  EXPECT_EQ(not_record.error().expected, "struct Saved");
}

TEST(AddSavedId, Rules) {
  const struct {
    const char* what;
    Saved before;
    std::string id;
    bool activate;
    tl::expected<bool, std::string> result;
    Saved after;
  } cases[] = {
      {"first id becomes active", with_ids(0, {}), id_n(0), false, true, with_ids(1, 0)},
      {"new id, another active, not activating", with_ids(2, 0), id_n(2), false, false,
       with_ids(3, 0)},
      {"new id, none active", with_ids(2, {}), id_n(2), false, true, with_ids(3, 2)},
      {"new id, stored position out of range counts as none", with_ids(2, 7), id_n(2), false,
       true, with_ids(3, 2)},
      {"new id activated", with_ids(2, 0), id_n(2), true, true, with_ids(3, 2)},
      {"saved id activated", with_ids(3, 0), id_n(1), true, true, with_ids(3, 1)},
      {"saved id already active", with_ids(3, 1), id_n(1), true, false, with_ids(3, 1)},
      {"saved id, not activating", with_ids(3, 0), id_n(2), false, false, with_ids(3, 0)},
      {"11th id refused", with_ids(10, 4), id_n(10), true,
       tl::unexpected(std::string("最多保存 10 个服务 ID")), with_ids(10, 4)},
      {"one of 10 still activates", with_ids(10, 4), id_n(9), true, true, with_ids(10, 9)},
  };
  for (const auto& c : cases) {
    Saved s = c.before;
    EXPECT_EQ(add_saved_id(s, c.id, c.activate), c.result) << c.what;
    EXPECT_EQ(s, c.after) << c.what;
  }
}

TEST(RandomHexId, TwoDigitsPerByteHighHalfFirst) {
  tovan::platform::ScriptedRandom random({0x00, 0x9f, 0xa5, 0xff});
  EXPECT_EQ(random_hex_id(4, random), "009fa5ff");
  EXPECT_EQ(random_hex_id(0, random), "");
  const auto id = random_hex_id(16);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, random_hex_id(16));
}

TEST(RandomHexId, FailingSourceEndsInThePanicPath) {
  struct Broken : tovan::platform::RandomSource {
    void fill(std::span<std::uint8_t>) override {
      throw std::system_error(std::make_error_code(std::errc::function_not_supported));
    }
  } broken;
  try {
    random_hex_id(16, broken);
    FAIL();
  } catch (const tovan::platform::Panic& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("OS randomness")) << e.what();
    EXPECT_TRUE(std::string_view(e.where().file_name()).ends_with("saved.cpp"))
        << "the panic line names where randomness failed";
  }
}
