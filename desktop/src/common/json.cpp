#include "common/json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <limits>

#include "common/text.h"

namespace kestrune::json {

// Receives nlohmann's SAX events and lays them out as a flat token list.
// The parser itself keeps its nesting on a heap-allocated stack, so hostile
// nesting cannot overflow ours.
class Tokenizer {
 public:
  Tokenizer(Document& doc, ParseOptions options) : doc_(doc), options_(options) {}

  bool null() { return push(TokenKind::Null); }
  bool boolean(bool value) { return push(value ? TokenKind::True : TokenKind::False); }
  bool number_integer(std::int64_t value) {
    // "-0" arrives here as 0; it is the number zero, not a negative one.
    if (value == 0) return push(TokenKind::Unsigned, 0);
    return push(TokenKind::Negative);
  }
  bool number_unsigned(std::uint64_t value) { return push(TokenKind::Unsigned, value); }
  bool number_float(double /*value*/, const std::string& /*raw*/) { return push(TokenKind::Float); }
  bool string(std::string& value) { return push_text(TokenKind::String, value); }
  bool binary(std::vector<std::uint8_t>& /*value*/) { return fail("binary values are not JSON"); }
  bool key(std::string& value) { return push_text(TokenKind::Key, value); }

  bool start_object(std::size_t /*elements*/) { return open(TokenKind::BeginObject); }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t /*elements*/) { return open(TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::json::exception& ex) {
    if (!error_) error_ = Error{std::string(ex.what()) + " at byte " + std::to_string(position)};
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }

 private:
  bool fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
    return false;
  }
  bool push(TokenKind kind, std::uint64_t value = 0) {
    doc_.tokens_.push_back(Token{kind, 0, value});
    return true;
  }
  bool push_text(TokenKind kind, const std::string& value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max()) return fail("string too long");
    doc_.tokens_.push_back(
        Token{kind, static_cast<std::uint32_t>(value.size()), doc_.arena_.size()});
    doc_.arena_ += value;
    return true;
  }
  bool open(TokenKind kind) {
    open_.push_back(doc_.tokens_.size());
    if (options_.max_depth != 0 && open_.size() >= options_.max_depth) {
      return fail("recursion limit exceeded");
    }
    return push(kind);
  }
  bool close(TokenKind kind) {
    const std::size_t begin = open_.back();
    open_.pop_back();
    doc_.tokens_[begin].value = doc_.tokens_.size();
    return push(kind);
  }

  Document& doc_;
  ParseOptions options_;
  std::vector<std::size_t> open_;
  std::optional<Error> error_;
};

std::expected<Document, Error> Document::parse(std::string_view text, ParseOptions options) {
  // nlohmann skips a leading byte-order mark; a record never has one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{"expected value at byte 0 (byte-order mark)"});
  }
  Document doc;
  doc.tokens_.reserve(text.size() / 8 + 4);
  Tokenizer tokenizer(doc, options);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &tokenizer,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return std::unexpected(Error{ex.what()});
  }
  if (auto error = tokenizer.take_error()) return std::unexpected(std::move(*error));
  if (!ok || doc.tokens_.empty()) return std::unexpected(Error{"expected value"});
  return doc;
}

std::size_t Document::skip(std::size_t index) const {
  const Token& t = tokens_[index];
  if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) {
    return static_cast<std::size_t>(t.value) + 1;
  }
  return index + 1;
}

std::size_t Document::element_count(std::size_t index) const {
  std::size_t n = 0;
  for_each_element(index, [&](std::size_t) { ++n; });
  return n;
}

std::string describe(const Document& doc, std::size_t index) {
  const Token& t = doc.token(index);
  switch (t.kind) {
    case TokenKind::BeginObject: return "map";
    case TokenKind::BeginArray: return "sequence";
    case TokenKind::String: return "string " + text::quote_for_diagnostic(doc.text(t));
    case TokenKind::Unsigned: return "integer `" + std::to_string(t.value) + "`";
    case TokenKind::Negative: return "negative integer";
    case TokenKind::Float: return "floating point number";
    case TokenKind::True: return "boolean `true`";
    case TokenKind::False: return "boolean `false`";
    case TokenKind::Null: return "null";
    case TokenKind::Key: return "key";
    case TokenKind::EndObject:
    case TokenKind::EndArray: return "end of container";
  }
  return "value";
}

namespace detail {

Error type_error(const Document& doc, std::size_t index, std::string_view expected) {
  return Error{"invalid type: " + describe(doc, index) + ", expected " + std::string(expected)};
}

}  // namespace detail

// ------------------------------------------------------------------ writer

void append_escaped_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape are copied in runs: large documents (a
  // 100,000-file manifest) are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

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

Writer& Writer::raw(std::string_view json_value) {
  before_value();
  out_ += json_value;
  return *this;
}

}  // namespace kestrune::json
