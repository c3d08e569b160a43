#include "common/json_read.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <exception>
#include <map>
#include <vector>

#include "common/text.h"

namespace kestrune::json::detail {
namespace {

// nlohmann's parser over a JSON type whose only use is its string type:
// the parser's token buffer (see TokenText).
using TokenJson = nlohmann::basic_json<std::map, std::vector, TokenText>;

// The length from which the input decodes a text itself (see BlockInput).
constexpr std::size_t kLongText = 64 * 1024;

// A long text that the input decoded itself (see BlockInput), handed to
// the reader in place of the empty text the parser was given for it.
struct LongText {
  TokenText text;
  bool pending = false;
  std::size_t skipped = 0;          // bytes of the input that the parser never saw
  std::size_t skipped_on_line = 0;  // of which since the input's last line break
};

// Turns nlohmann's SAX events into the reader's. The parser keeps its
// nesting on a heap-allocated stack, so hostile nesting cannot overflow
// ours.
class Events {
 public:
  Events(Reader& reader, LongText* long_text) : reader_(reader), long_(long_text) {}

  bool null() { return emit(ValueKind::Null); }
  bool boolean(bool value) { return emit(value ? ValueKind::True : ValueKind::False); }
  bool number_integer(std::int64_t value) {
    // "-0" arrives here as 0; it is the number zero, not a negative one.
    return emit(value == 0 ? ValueKind::Unsigned : ValueKind::Negative);
  }
  bool number_unsigned(std::uint64_t value) { return emit(ValueKind::Unsigned, value); }
  bool number_float(double /*value*/, const TokenText& /*raw*/) { return emit(ValueKind::Float); }
  bool string(TokenText& value) {
    TokenText& text = decoded(value);
    return reader_.on_value(Value{ValueKind::String, 0, text.view(), &text});
  }
  bool binary(std::vector<std::uint8_t>& /*value*/) {
    return reader_.on_syntax_error("binary values are not JSON");
  }
  bool key(TokenText& value) { return reader_.on_key(decoded(value).view()); }

  bool start_object(std::size_t /*elements*/) { return emit(ValueKind::Object); }
  bool end_object() { return reader_.on_end(); }
  bool start_array(std::size_t /*elements*/) { return emit(ValueKind::Array); }
  bool end_array() { return reader_.on_end(); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    std::string message = ex.what();
    if (long_ != nullptr) {
      // Where the fault stands in the whole text, as the parser would say
      // had it read the long texts itself.
      position += long_->skipped;
      if (const std::size_t at = message.find(", column "); at != std::string::npos && long_->skipped_on_line > 0) {
        const char* digits = message.data() + at + 9;
        std::size_t column = 0;
        const auto [end, error] = std::from_chars(digits, message.data() + message.size(), column);
        if (error == std::errc()) {
          message.replace(at + 9, static_cast<std::size_t>(end - digits),
                          std::to_string(column + long_->skipped_on_line));
        }
      }
    }
    return reader_.on_syntax_error(message + " at byte " + std::to_string(position));
  }

 private:
  // The text just met: the parser's, or the long one the input decoded.
  TokenText& decoded(TokenText& parsed) {
    if (long_ == nullptr || !long_->pending) return parsed;
    long_->pending = false;
    return long_->text;
  }
  bool emit(ValueKind kind, std::uint64_t number = 0) { return reader_.on_value(Value{kind, number, {}, nullptr}); }
  Reader& reader_;
  LongText* long_;
};

// A map of texts: each name kept with its value.
std::optional<Error> string_map_key(Frame& frame, std::string_view key, Reader&) {
  static_cast<StringMap*>(frame.target)->entries.emplace_back(std::string(key), std::string());
  return std::nullopt;
}

std::optional<Error> string_map_value(Frame& frame, Value& value, Reader&) {
  if (value.kind != ValueKind::String) return type_error(value, "a string");
  static_cast<StringMap*>(frame.target)->entries.back().second.assign(value.text);
  return std::nullopt;
}

// The names of an object; the values are passed over.
std::optional<Error> key_list_key(Frame& frame, std::string_view key, Reader& reader) {
  static_cast<KeyList*>(frame.target)->names.emplace_back(key);
  reader.skip_next();
  return std::nullopt;
}

std::optional<Error> no_end(Frame&) { return std::nullopt; }
void nowhere(const Frame&, std::string&) {}

}  // namespace

const FrameOps kStringMapOps{&string_map_key, &string_map_value, &no_end, &nowhere};
const FrameOps kKeyListOps{&key_list_key, nullptr, &no_end, &nowhere};

std::string describe(const Value& value) {
  switch (value.kind) {
    case ValueKind::Object: return "map";
    case ValueKind::Array: return "sequence";
    case ValueKind::String: return "string " + text::quote_for_diagnostic(value.text);
    case ValueKind::Unsigned: return "integer `" + std::to_string(value.number) + "`";
    case ValueKind::Negative: return "negative integer";
    case ValueKind::Float: return "floating point number";
    case ValueKind::True: return "boolean `true`";
    case ValueKind::False: return "boolean `false`";
    case ValueKind::Null: return "null";
  }
  return "value";
}

Error type_error(const Value& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

bool Reader::on_value(Value value) {
  if (value.container()) {
    ++depth_;
    if (options_.max_depth != 0 && depth_ >= options_.max_depth) return on_syntax_error("recursion limit exceeded");
  }
  if (skip_depth_ > 0) {
    if (value.container()) ++skip_depth_;
    return true;
  }
  if (skip_next_) {
    skip_next_ = false;
    skip(value);
    return true;
  }
  if (failure_) {
    // Past a failure only the lengths judged first still count.
    if (!frames_.empty() && frames_.back().ops->length_first) ++frames_.back().count;
    skip(value);
    return true;
  }
  std::optional<Error> error;
  if (frames_.empty()) {
    error = root_(target_, value, *this);
  } else {
    Frame& top = frames_.back();
    error = top.ops->value(top, value, *this);
  }
  if (error) {
    skip(value);
    fail(std::move(*error), frames_.size());
  }
  return true;
}

bool Reader::on_key(std::string_view key) {
  if (skip_depth_ > 0 || failure_) return true;
  Frame& top = frames_.back();
  if (auto error = top.ops->key(top, key, *this)) fail(std::move(*error), frames_.size() - 1);
  return true;
}

bool Reader::on_end() {
  --depth_;
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  Frame frame = frames_.back();
  frames_.pop_back();
  if (!failure_ || frame.ops->length_first) {
    if (auto error = frame.ops->end(frame)) fail(std::move(*error), frames_.size());
  }
  hand_to_catcher();
  return true;
}

bool Reader::on_syntax_error(std::string message) {
  if (!syntax_) syntax_ = Error{std::move(message), true};
  return false;
}

void Reader::fail(Error error, std::size_t through) {
  std::size_t i = through;
  while (i > 0 && frames_[i - 1].ops->caught == nullptr) {
    frames_[i - 1].ops->where(frames_[i - 1], error.message);
    --i;
  }
  // A failure of a value inside one already failing (a length judged
  // first) replaces it.
  catcher_ = i;
  failure_ = std::move(error);
  hand_to_catcher();
}

void Reader::hand_to_catcher() {
  if (!failure_ || catcher_ == 0 || frames_.size() != catcher_) return;
  Frame& catcher = frames_.back();
  catcher.ops->caught(catcher, std::move(*failure_));
  failure_.reset();
}

std::optional<Error> Reader::finish(bool parsed) {
  if (syntax_) return std::move(syntax_);
  if (!parsed) return Error{"expected value", true};
  return std::move(failure_);
}

namespace {

// The text of several blocks, read in order, each let go as soon as the
// parser has read past it; or one whole text of 64 KiB or more.
//
// A text of 64 KiB or more (a release manifest carried inside an answer)
// is decoded here, and the parser is given an empty text in its place: its
// lexer copies every character of a token twice and reads it through a call
// each, which made reading such a text cost three times the parse of the
// manifest it holds. The decoding follows the parser's own rules; a text it
// cannot decode (a fault, or the input's end) goes to the parser as it
// stands, which then reports the fault itself.
class BlockInput {
 public:
  using char_type = char;
  // Over the blocks of a stream, each let go once read.
  BlockInput(BlockStream& blocks, LongText& long_text) : stream_(&blocks), long_(&long_text) {}
  // Over one whole text, left as it is.
  BlockInput(std::string_view whole, LongText& long_text) : whole_(whole), long_(&long_text) {}

  std::char_traits<char>::int_type get_character() {
    if (closing_) {
      closing_ = false;
      return '"';
    }
    while (at_ == end_) {
      if (!next_block()) return std::char_traits<char>::eof();
    }
    const char c = *at_++;
    if (c == '\n') long_->skipped_on_line = 0;
    if (in_text_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_text_ = false;
      }
    } else if (c == '"') {
      if (take_long_text()) {
        closing_ = true;
      } else {
        in_text_ = true;
      }
    }
    return std::char_traits<char>::to_int_type(c);
  }

 private:
  // A place in the blocks, ahead of what the parser has read.
  struct Cursor {
    std::size_t block;  // the index of the block after the one `at` is in
    const char* at;
    const char* end;
  };

  // Block `i`, once it has arrived; false past the input's end.
  bool fetch(std::size_t i, std::string_view& block) const {
    if (stream_ == nullptr) {
      block = whole_;
      return i == 0;
    }
    const std::string* arrived = stream_->wait(i);
    if (arrived == nullptr) return false;
    block = *arrived;
    return true;
  }

  bool next_block() {
    if (stream_ != nullptr && next_ > 0) stream_->release(next_ - 1);
    std::string_view block;
    if (!fetch(next_, block)) return false;
    ++next_;
    at_ = block.data();
    end_ = block.data() + block.size();
    return true;
  }

  bool next(Cursor& cursor, unsigned char& c) const {
    while (cursor.at == cursor.end) {
      std::string_view block;
      if (!fetch(cursor.block, block)) return false;
      ++cursor.block;
      cursor.at = block.data();
      cursor.end = block.data() + block.size();
    }
    c = static_cast<unsigned char>(*cursor.at++);
    return true;
  }

  // Just after a text's opening quote: a long text decoded into `long_`
  // and passed over, the parser's input then standing at its closing quote.
  bool take_long_text() {
    Cursor cursor{next_, at_, end_};
    std::size_t length = 0;
    for (unsigned char c = 0; length < kLongText; ++length) {
      if (!next(cursor, c) || c == '"') return false;
      if (c == '\\') {
        if (!next(cursor, c)) return false;
        ++length;
      }
    }
    cursor = Cursor{next_, at_, end_};
    long_->text.clear();
    if (!decode(cursor)) return false;
    // The skipped bytes, the closing quote among them, minus the one quote
    // the parser is given back.
    std::size_t skipped = 0;
    while (next_ != cursor.block) {
      skipped += static_cast<std::size_t>(end_ - at_);
      next_block();
    }
    skipped += static_cast<std::size_t>(cursor.at - at_) - 1;
    at_ = cursor.at;
    long_->skipped += skipped;
    long_->skipped_on_line += skipped;
    long_->pending = true;
    return true;
  }

  // The text up to and including its closing quote, by the parser's rules
  // (escapes, surrogate pairs, no control characters, well-formed UTF-8).
  bool decode(Cursor& cursor) const {
    TokenText& out = long_->text;
    for (;;) {
      // The bytes that stand for themselves, up to the block's end or the
      // next quote, escape or control character, added as one run.
      const char* run = cursor.at;
      while (cursor.at != cursor.end && stands_for_itself(static_cast<unsigned char>(*cursor.at))) ++cursor.at;
      out.append(std::string_view(run, static_cast<std::size_t>(cursor.at - run)));
      unsigned char c = 0;
      if (!next(cursor, c)) return false;
      // Escapes give whole sequences, so the text is well-formed UTF-8
      // exactly when its bytes as they stand are: checked once, whole.
      if (c == '"') return text::is_valid_utf8(out.view());
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!next(cursor, c)) return false;
        switch (c) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t code = 0;
            if (!hex4(cursor, code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
              std::uint32_t low = 0;
              if (!next(cursor, c) || c != '\\' || !next(cursor, c) || c != 'u' || !hex4(cursor, low) ||
                  low < 0xDC00 || low > 0xDFFF) {
                return false;
              }
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            put_utf8(out, code);
            break;
          }
          default: return false;
        }
        continue;
      }
      out.push_back(static_cast<char>(c));
    }
  }

  bool hex4(Cursor& cursor, std::uint32_t& code) const {
    for (int i = 0; i < 4; ++i) {
      unsigned char c = 0;
      if (!next(cursor, c)) return false;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      code = code * 16 + digit;
    }
    return true;
  }

  static void put_utf8(TokenText& out, std::uint32_t code) {
    char bytes[4];
    const std::size_t n = text::encode_utf8(code, bytes);
    for (std::size_t i = 0; i < n; ++i) out.push_back(bytes[i]);
  }

  BlockStream* stream_ = nullptr;
  std::string_view whole_;
  LongText* long_;
  std::size_t next_ = 0;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool in_text_ = false;
  bool escaped_ = false;
  bool closing_ = false;
};

// The parts of a text read one after the other, as one text.
class PartsInput {
 public:
  using char_type = char;
  explicit PartsInput(std::span<const std::string_view> parts) : parts_(parts) {}

  std::char_traits<char>::int_type get_character() {
    while (at_ == end_) {
      if (next_ == parts_.size()) return std::char_traits<char>::eof();
      at_ = parts_[next_].data();
      end_ = at_ + parts_[next_].size();
      ++next_;
    }
    return std::char_traits<char>::to_int_type(*at_++);
  }

 private:
  std::span<const std::string_view> parts_;
  std::size_t next_ = 0;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The closing quote of the text whose opening quote stands at `open`: the
// next quote not escaped by the backslash before it.
std::size_t text_end(std::string_view text, std::size_t open) {
  std::size_t from = open + 1;
  while (from < text.size()) {
    const std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) break;
    std::size_t slashes = 0;
    while (quote - slashes > open + 1 && text[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote;
    from = quote + 1;
  }
  return std::string_view::npos;
}

// The first bytes of the stream's text, up to `count`, once they have arrived.
std::string leading_bytes(BlockStream& blocks, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    const std::string* block = blocks.wait(i);
    if (block == nullptr) break;
    out.append(*block, 0, count - out.size());
  }
  return out;
}

template <typename Input>
std::optional<Error> parse(Input input, std::string_view leading, ParseOptions options, PutFn root, void* target,
                           LongText* long_text = nullptr) {
  // nlohmann skips a leading byte-order mark; a record never has one.
  if (leading.starts_with("\xEF\xBB\xBF")) return Error{"expected value at byte 0 (byte-order mark)", true};
  Reader reader(options, root, target);
  Events events(reader, long_text);
  bool parsed = false;
  try {
    // What TokenJson::sax_parse does for JSON text, without the readers of
    // the binary formats that it builds beside.
    parsed = nlohmann::detail::parser<TokenJson, Input>(std::move(input), nullptr,
                                                        /*allow_exceptions=*/true,
                                                        /*skip_comments=*/false)
                 .sax_parse(&events, /*strict=*/true);
  } catch (const std::exception& ex) {
    return Error{ex.what(), true};
  }
  return reader.finish(parsed);
}

}  // namespace

std::optional<Error> read_text(std::string_view text, ParseOptions options, PutFn root, void* target) {
  if (options.long_texts && text.size() >= kLongText) {
    LongText long_text;
    return parse(BlockInput(text, long_text), text, options, root, target, &long_text);
  }
  return parse(nlohmann::detail::input_adapter(text.begin(), text.end()), text, options, root, target);
}

std::optional<ArrayRuns> split_member_array(std::string_view text, std::string_view name, std::size_t run) {
  const std::size_t n = text.size();
  auto skip_space = [&](std::size_t i) {
    while (i < n && is_json_space(text[i])) ++i;
    return i;
  };
  std::size_t i = skip_space(0);
  if (name.empty() || i == n || text[i] != '{') return std::nullopt;
  ArrayRuns found;
  bool in_array = false;
  std::size_t run_start = 0;
  std::size_t values = 1;
  std::size_t depth = 0;  // the root object is 1, the array 2
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = text_end(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      if (!in_array && depth == 1 && text.substr(i + 1, end - i - 1) == name) {
        const std::size_t colon = skip_space(end + 1);
        const std::size_t at = colon < n && text[colon] == ':' ? skip_space(colon + 1) : n;
        if (at < n && text[at] == '[') {
          in_array = true;
          found.open = at;
          run_start = at + 1;
          depth = 2;
          i = at;
          continue;
        }
      }
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth <= 1) return std::nullopt;  // the root closes, or never opened
      if (--depth == 1 && in_array) {
        found.close = i;
        found.runs.push_back(text.substr(run_start, i - run_start));
        found.values.push_back(values);
        if (found.runs.size() < 2) return std::nullopt;
        return found;
      }
    } else if (c == ',' && in_array && depth == 2) {
      if (i - run_start < run) {
        ++values;
        continue;
      }
      found.runs.push_back(text.substr(run_start, i - run_start));
      found.values.push_back(values);
      run_start = i + 1;
      values = 1;
    }
  }
  return std::nullopt;
}

std::optional<Error> read_parts(std::span<const std::string_view> parts, std::string_view leading,
                                ParseOptions options, PutFn root, void* target) {
  return parse(PartsInput(parts), leading, options, root, target);
}

std::optional<Error> read_blocks(BlockStream& blocks, ParseOptions options, PutFn root, void* target) {
  const std::string leading = leading_bytes(blocks, 3);
  LongText long_text;
  return parse(BlockInput(blocks, long_text), leading, options, root, target, &long_text);
}

}  // namespace kestrune::json::detail
