#pragma once
// JSON writing: a sink of value events and the text writer behind it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tovan/core/json_value.hpp"

namespace tovan::json {

// ---------------------------------------------------------------- writing

// Receives one JSON value as events. Writers of records talk only to this.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t i) = 0;
  virtual void uinteger(std::uint64_t u) = 0;
  virtual void number(double d) = 0;  // not finite: null
  virtual void string(std::string_view s) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
};

// Appends compact or pretty text. `depth` is the indent level the first value
// stands at, for writing inside a surrounding pretty document. Text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence. Text is
// gathered in a small buffer first and is all in `out` once the top-level
// value is complete.
class TextWriter final : public Sink {
 public:
  TextWriter(std::string& out, bool pretty, std::size_t depth = 0)
      : out_(out), pretty_(pretty), base_(depth) {}
  void null() override;
  void boolean(bool b) override;
  void integer(std::int64_t i) override;
  void uinteger(std::uint64_t u) override;
  void number(double d) override;
  void string(std::string_view s) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  // key(k) then string(v), as one piece when both are short and plain: a
  // node file is mostly such members.
  void text_member(std::string_view k, std::string_view v);

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline(std::size_t level);
  // Room for `n` more bytes in the buffer; `put` takes the end of what was
  // written there. Large or escaped text goes straight to `text()`.
  char* room(std::size_t n);
  void put(const char* end);
  void put_char(char c);
  void word(std::string_view w);
  void flush();
  std::string& text();
  void ended();  // after a value: the top-level one leaves nothing held
  std::string& out_;
  std::array<char, 4096> held_;
  std::size_t used_ = 0;
  bool pretty_;
  std::size_t base_;
  std::vector<std::uint8_t> empty_;  // one per open container: nothing written in it yet
  bool after_key_ = false;
};

// The value that compact text `written` by the writer above reads back as, so
// that values and text come from one writer. Text that does not read is a
// fault of the caller: std::logic_error.
Value value_of_written(std::string_view written);

// Appends `s` as a JSON string: quotes, exact escapes, bad UTF-8 replaced.
void append_string(std::string& out, std::string_view s);

}  // namespace tovan::json
