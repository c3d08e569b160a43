/*
 * Builds compact JSON by appending to one string, with no tree in between. Each value and each key
 * first passes through `before_value`, which decides on the comma from the innermost open
 * container's flag. Text that is not valid UTF-8 is still written but leaves `ok_` false, so the
 * caller has to check `ok()` at the end.
 */
#include "common/json.h"

#include <array>
#include <charconv>

#include "common/text.h"

namespace kestrune::json {

// ------------------------------------------------------------------ writer

void append_escaped_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape are copied in runs: large documents (a
  // 100,000-file manifest) are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (detail::stands_for_itself(c)) continue;
    out.append(value, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(value, run, value.size() - run);
  out += '"';
}

// In {"a":1,"b":2} the comma is placed before "b", by its key; the value after a key only clears
// `after_key_`. At the root `first_` is empty and nothing is separated.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  first_.push_back(true);
  return *this;
}

// Needs a container still open: `pop_back` on an empty `first_` is undefined.
Writer& Writer::close(char bracket) {
  out_ += bracket;
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::begin_array() { return open('['); }

Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view name) {
  before_value();
  if (!text::is_valid_utf8(name)) ok_ = false;
  append_escaped_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  if (!text::is_valid_utf8(value)) ok_ = false;
  append_escaped_string(out_, value);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  std::array<char, 24> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out_.append(buf.data(), result.ptr);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is not checked, and `ok_` stays as it was.
Writer& Writer::raw(std::string_view json_value) {
  before_value();
  out_ += json_value;
  return *this;
}

}  // namespace kestrune::json
