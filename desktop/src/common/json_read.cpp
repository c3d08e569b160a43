#include "common/json_read.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <vector>

#include "common/text.h"

namespace kestrune::json::detail {
namespace {

// nlohmann's parser over a JSON type whose only use is its string type:
// the parser's token buffer (see TokenText).
using TokenJson = nlohmann::basic_json<std::map, std::vector, TokenText>;

// Turns nlohmann's SAX events into the reader's. The parser keeps its
// nesting on a heap-allocated stack, so hostile nesting cannot overflow
// ours.
class Events {
 public:
  explicit Events(Reader& reader) : reader_(reader) {}

  bool null() { return emit(ValueKind::Null); }
  bool boolean(bool value) { return emit(value ? ValueKind::True : ValueKind::False); }
  bool number_integer(std::int64_t value) {
    // "-0" arrives here as 0; it is the number zero, not a negative one.
    return emit(value == 0 ? ValueKind::Unsigned : ValueKind::Negative);
  }
  bool number_unsigned(std::uint64_t value) { return emit(ValueKind::Unsigned, value); }
  bool number_float(double /*value*/, const TokenText& /*raw*/) { return emit(ValueKind::Float); }
  bool string(TokenText& value) {
    const bool go_on = reader_.on_value(Value{ValueKind::String, 0, value.view(), &value});
    reader_.hand_over_room(value);
    return go_on;
  }
  bool binary(std::vector<std::uint8_t>& /*value*/) {
    return reader_.on_syntax_error("binary values are not JSON");
  }
  bool key(TokenText& value) {
    const bool go_on = reader_.on_key(value.view());
    reader_.hand_over_room(value);
    return go_on;
  }

  bool start_object(std::size_t /*elements*/) { return emit(ValueKind::Object); }
  bool end_object() { return reader_.on_end(); }
  bool start_array(std::size_t /*elements*/) { return emit(ValueKind::Array); }
  bool end_array() { return reader_.on_end(); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    return reader_.on_syntax_error(std::string(ex.what()) + " at byte " + std::to_string(position));
  }

 private:
  bool emit(ValueKind kind, std::uint64_t number = 0) { return reader_.on_value(Value{kind, number, {}, nullptr}); }
  Reader& reader_;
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

// The text of several blocks, read in order; each block is let go as soon
// as the parser has read past it.
class BlockInput {
 public:
  using char_type = char;
  explicit BlockInput(std::vector<std::string>& blocks) : blocks_(&blocks) {}

  std::char_traits<char>::int_type get_character() {
    while (at_ == end_) {
      if (!next_block()) return std::char_traits<char>::eof();
    }
    return std::char_traits<char>::to_int_type(*at_++);
  }

 private:
  bool next_block() {
    if (next_ > 0) std::string().swap((*blocks_)[next_ - 1]);
    if (next_ == blocks_->size()) return false;
    const std::string& block = (*blocks_)[next_++];
    at_ = block.data();
    end_ = block.data() + block.size();
    return true;
  }

  std::vector<std::string>* blocks_;
  std::size_t next_ = 0;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

// The first bytes of the blocks' text, up to `count`.
std::string leading_bytes(const std::vector<std::string>& blocks, std::size_t count) {
  std::string out;
  for (const auto& block : blocks) {
    if (out.size() >= count) break;
    out.append(block, 0, count - out.size());
  }
  return out;
}

template <typename Input>
std::optional<Error> parse(Input input, std::string_view leading, ParseOptions options, PutFn root, void* target) {
  // nlohmann skips a leading byte-order mark; a record never has one.
  if (leading.starts_with("\xEF\xBB\xBF")) return Error{"expected value at byte 0 (byte-order mark)", true};
  Reader reader(options, root, target);
  Events events(reader);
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
  return parse(nlohmann::detail::input_adapter(text.begin(), text.end()), text, options, root, target);
}

std::optional<Error> read_blocks(std::vector<std::string> blocks, ParseOptions options, PutFn root, void* target) {
  const std::string leading = leading_bytes(blocks, 3);
  return parse(BlockInput(blocks), leading, options, root, target);
}

}  // namespace kestrune::json::detail
