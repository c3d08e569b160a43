// Reading records straight from the text.
//
// nlohmann-json's SAX parser checks the syntax, the escapes and the UTF-8
// and keeps its own nesting on the heap; each value it meets goes straight
// into the record being filled, through a stack of frames, one for each
// container open (a record in object or array form, a list, a map). No tree
// of the document is built and the text is not copied: besides the records,
// the reader holds the stack of frames and the parser's current token.
//
// The first value that does not fit fails the read, but the parse goes on
// to the end: a syntax fault anywhere in the text wins over a value that
// does not fit, and a record in array form (whose length is judged before
// its values) still counts its values, so that a wrong length wins over a
// fault inside it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/block_stream.h"
#include "common/json_record.h"
#include "common/threads.h"

namespace kestrune::json::detail {

enum class ValueKind : std::uint8_t {
  Object,  // the opening of an object
  Array,   // the opening of an array
  String,
  Unsigned,  // a non-negative integer literal that fits 64 bits
  Negative,  // a negative integer literal
  Float,     // a number with a fraction or exponent, or beyond 64 bits
  True,
  False,
  Null,
};

// A byte that a JSON text holds as itself inside a string: neither a
// quote, a backslash nor a control character, which are escaped.
constexpr bool stands_for_itself(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The parser's buffer for the token it reads (a string's decoded text, a
// number's characters). The parser fills it one character at a time (a
// long text decoded beside the parser adds its plain runs whole): its text
// is kept at the full size of its room, with its own length beside it, so
// that adding a character is a compare and a store, never a call, and its
// room grows by doubling. Whatever the parser reads as a C string (a
// number) is ended with a NUL. A long text's room grows eightfold, not
// twofold: growing copies the text, holding it twice for a moment, and the
// room it does not reach costs nothing, so a manifest's text of megabytes is
// copied once while it is read, not at every doubling.
class TokenText {
 public:
  using value_type = char;
  [[gnu::always_inline]] void push_back(char c) {
    if (length_ + 1 >= text_.size()) grow();
    text_[length_++] = c;
  }
  void append(std::string_view run) {
    while (length_ + run.size() >= text_.size()) grow();
    run.copy(text_.data() + length_, run.size());
    length_ += run.size();
  }
  void clear() { length_ = 0; }
  const char* data() {
    if (length_ < text_.size()) text_[length_] = '\0';
    return text_.data();
  }
  std::size_t size() const { return length_; }
  std::string_view view() const { return {text_.data(), length_}; }
  // The text, taken with its room; the buffer starts again empty.
  std::string take() {
    text_.resize(length_);
    length_ = 0;
    return std::exchange(text_, std::string());
  }

 private:
  // The new room is left as it is, not written: memory the text never
  // reaches is never touched, and so never resident.
  [[gnu::noinline]] void grow() {
    constexpr std::size_t kLong = std::size_t{1} << 20;
    const std::size_t room = text_.size() < 32 ? 64 : text_.size() * (text_.size() < kLong ? 2 : 8);
    text_.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
  }

  std::string text_;
  std::size_t length_ = 0;
};

// One value as the parser meets it: a scalar whole, or the opening of a
// container.
struct Value {
  ValueKind kind = ValueKind::Null;
  std::uint64_t number = 0;     // Unsigned
  std::string_view text;        // String: the decoded text
  TokenText* buffer = nullptr;  // String: the parser's buffer holding it, which may be taken
  bool container() const { return kind == ValueKind::Object || kind == ValueKind::Array; }
};

// What a value is, for error messages: `string "abc"`, `null`,
// `integer 5`, `map`, `sequence`.
std::string describe(const Value& value);
Error type_error(const Value& value, std::string_view expected);

class Reader;
struct Frame;

// What one kind of container does with what the parser meets inside it.
struct FrameOps {
  // A member name (objects only).
  std::optional<Error> (*key)(Frame&, std::string_view key, Reader&);
  // A value inside: a scalar filled in, or a container opened
  // (Reader::open) or passed over (Reader::skip).
  std::optional<Error> (*value)(Frame&, Value&, Reader&);
  // The container closes.
  std::optional<Error> (*end)(Frame&);
  // Appends where in this container the value being read stands.
  void (*where)(const Frame&, std::string& message);
  // Its values are counted, and `end` judged, even after a value inside
  // failed: its length is judged first.
  bool length_first = false;
  // Takes the failure of a value inside it, instead of the read failing.
  void (*caught)(Frame&, Error) = nullptr;
};

struct Frame {
  const FrameOps* ops = nullptr;
  void* target = nullptr;
  std::uint64_t seen = 0;  // record members met, one bit each
  std::size_t count = 0;   // values met
  std::size_t member = 0;  // the member whose value is being read
};

using PutFn = std::optional<Error> (*)(void* target, Value&, Reader&);

// Receives the parser's events and hands each value to the frame on top.
class Reader {
 public:
  Reader(ParseOptions options, PutFn root, void* target) : options_(options), root_(root), target_(target) {}

  bool only_declared() const { return options_.only_declared; }
  // The container that the current value opens is read by `ops` into
  // `target`, which must stay in place until it closes.
  void open(const FrameOps& ops, void* target) { frames_.push_back(Frame{&ops, target, 0, 0, 0}); }
  // Passes over the current value (a container with all it holds).
  void skip(const Value& value) {
    if (value.container()) skip_depth_ = 1;
  }
  // Passes over the value of the member just named.
  void skip_next() { skip_next_ = true; }

  // The parser's events; false stops the parse.
  bool on_value(Value value);
  bool on_key(std::string_view key);
  bool on_end();
  bool on_syntax_error(std::string message);
  // The outcome, once the parser has stopped (`parsed`: it accepted the
  // whole text).
  std::optional<Error> finish(bool parsed);

 private:
  // A failure of the value being read in frame `through - 1` (none: the
  // root), told where it stands by the frames up to the one that takes it.
  void fail(Error error, std::size_t through);
  void hand_to_catcher();

  ParseOptions options_;
  PutFn root_;
  void* target_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;       // containers open, passed over or not
  std::size_t skip_depth_ = 0;  // containers open inside a value passed over
  bool skip_next_ = false;
  std::optional<Error> failure_;
  std::size_t catcher_ = 0;  // frames below the failure's catcher, plus one; 0: the read
  std::optional<Error> syntax_;
};

// Parses `text` into `target` through `root`.
std::optional<Error> read_text(std::string_view text, ParseOptions options, PutFn root, void* target);
// Parses the text of `blocks`, one after the other, likewise, as they
// arrive; each block is let go as soon as it has been read, so that the
// text and what is read from it are not held whole side by side. Returns
// at the stream's end or at the text's first fault, whichever comes first.
std::optional<Error> read_blocks(BlockStream& blocks, ParseOptions options, PutFn root, void* target);

// Where the values of the array that the root object's member `name` holds
// lie in `text`, cut after the first comma between two values that ends a
// run of at least `run` bytes: the array's brackets and its values in runs.
// None when the text is no object with such a member, or its values make
// fewer than two runs. The cut follows the text's strings and nesting only;
// reading each run as an array's values then proves it holds whole values.
struct ArrayRuns {
  std::size_t open = 0;   // the array's '['
  std::size_t close = 0;  // its ']'
  std::vector<std::string_view> runs;
  std::vector<std::size_t> values;  // in each run, by its commas
};
std::optional<ArrayRuns> split_member_array(std::string_view text, std::string_view name, std::size_t run);

// Parses the parts of a text, one after the other, as one text, none of
// them copied (an array's values between brackets of their own; a text with
// an array's values cut out); `leading` is where the text starts.
std::optional<Error> read_parts(std::span<const std::string_view> parts, std::string_view leading,
                                ParseOptions options, PutFn root, void* target);

template <typename T, typename L>
std::string_view member_name(L T::*pointer) {
  std::string_view found;
  std::apply(
      [&](const auto&... member) {
        (([&] {
           if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member.pointer)>, L T::*>) {
             if (member.pointer == pointer) found = member.name;
           }
         }()),
         ...);
      },
      Record<T>::members);
  return found;
}

extern const FrameOps kStringMapOps;
extern const FrameOps kKeyListOps;

template <typename T>
constexpr std::size_t member_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::members)>>;

template <typename T, std::size_t I>
using member_type = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(Record<T>::members).pointer))>;

template <typename T>
std::string record_name() {
  return std::string("struct ") + std::string(Record<T>::name);
}

template <typename M>
std::optional<Error> put(M& out, Value& value, Reader& reader);

template <typename T>
std::optional<Error> put_erased(void* target, Value& value, Reader& reader) {
  return put(*static_cast<T*>(target), value, reader);
}

// A record, in its object form (members by name, in any order, each once,
// undeclared ones skipped) or its array form (one value per member, in
// declaration order).
template <typename T>
struct RecordForm {
  static constexpr std::size_t count = member_count<T>;
  static_assert(count <= 64, "a record has at most 64 members");
  using Put = std::optional<Error> (*)(T&, Value&, Reader&);

  template <std::size_t I>
  static std::optional<Error> put_member(T& out, Value& value, Reader& reader) {
    return put(out.*(std::get<I>(Record<T>::members).pointer), value, reader);
  }
  template <std::size_t... I>
  static constexpr std::array<Put, count> make_puts(std::index_sequence<I...>) {
    return {&put_member<I>...};
  }
  template <std::size_t... I>
  static constexpr std::array<std::string_view, count> make_names(std::index_sequence<I...>) {
    return {std::get<I>(Record<T>::members).name...};
  }
  static constexpr auto puts = make_puts(std::make_index_sequence<count>{});
  static constexpr auto names = make_names(std::make_index_sequence<count>{});

  static T& target(Frame& frame) { return *static_cast<T*>(frame.target); }

  static std::optional<Error> key(Frame& frame, std::string_view key, Reader& reader) {
    std::size_t i = 0;
    while (i < count && names[i] != key) ++i;
    if (i == count) {
      if (reader.only_declared()) {
        return Error{"unknown field `" + std::string(key) + "` in " + record_name<T>()};
      }
      reader.skip_next();
      return std::nullopt;
    }
    if (frame.seen & (std::uint64_t{1} << i)) {
      return Error{"duplicate field `" + std::string(names[i]) + "` in " + record_name<T>()};
    }
    frame.seen |= std::uint64_t{1} << i;
    frame.member = i;
    return std::nullopt;
  }
  static std::optional<Error> object_value(Frame& frame, Value& value, Reader& reader) {
    return puts[frame.member](target(frame), value, reader);
  }
  // The first declared member that is neither present nor optional.
  template <std::size_t... I>
  static std::optional<Error> missing(const Frame& frame, std::index_sequence<I...>) {
    std::optional<Error> failure;
    (([&] {
       if (failure || (frame.seen & (std::uint64_t{1} << I)) || is_optional<member_type<T, I>>::value) return;
       failure = Error{"missing field `" + std::string(names[I]) + "` in " + record_name<T>()};
     }()),
     ...);
    return failure;
  }
  static std::optional<Error> object_end(Frame& frame) { return missing(frame, std::make_index_sequence<count>{}); }
  static void object_where(const Frame& frame, std::string& message) {
    message += " at `" + std::string(names[frame.member]) + "` in " + record_name<T>();
  }

  static std::optional<Error> array_value(Frame& frame, Value& value, Reader& reader) {
    frame.member = frame.count++;
    if (frame.member >= count) {
      reader.skip(value);  // too long: the end says so
      return std::nullopt;
    }
    return puts[frame.member](target(frame), value, reader);
  }
  static std::optional<Error> array_end(Frame& frame) {
    if (frame.count == count) return std::nullopt;
    return Error{"invalid length " + std::to_string(frame.count) + ", expected " + record_name<T>() + " with " +
                 std::to_string(count) + " elements"};
  }
  static void array_where(const Frame&, std::string& message) { message += " (in " + record_name<T>() + ")"; }

  static constexpr FrameOps object_ops{&key, &object_value, &object_end, &object_where};
  static constexpr FrameOps array_ops{nullptr, &array_value, &array_end, &array_where, true};
};

// A list: its values in order.
template <typename L>
struct ListForm {
  static std::optional<Error> value(Frame& frame, Value& value, Reader& reader) {
    auto& list = *static_cast<L*>(frame.target);
    list.emplace_back();
    return put(list.back(), value, reader);
  }
  static std::optional<Error> end(Frame&) { return std::nullopt; }
  static void where(const Frame&, std::string&) {}
  static constexpr FrameOps ops{nullptr, &value, &end, &where};
};

// Room given beforehand to a list's values, which a read fills in order.
template <typename V>
struct ListRoom {
  std::span<V> room;
  std::size_t filled = 0;
};

template <typename T>
struct is_list_room : std::false_type {};
template <typename V>
struct is_list_room<ListRoom<V>> : std::true_type {};

template <typename R>
struct RoomForm {
  static std::optional<Error> value(Frame& frame, Value& value, Reader& reader) {
    auto& room = *static_cast<R*>(frame.target);
    if (room.filled == room.room.size()) return Error{"more values than the room given to them"};
    return put(room.room[room.filled++], value, reader);
  }
  static std::optional<Error> end(Frame&) { return std::nullopt; }
  static void where(const Frame&, std::string&) {}
  static constexpr FrameOps ops{nullptr, &value, &end, &where};
};

template <typename M>
std::optional<Error> put(M& out, Value& value, Reader& reader) {
  using K = ValueKind;
  if constexpr (std::is_same_v<M, std::string>) {
    if (value.kind != K::String) return type_error(value, "a string");
    // A long text (a manifest inside an answer) is taken from the parser
    // rather than copied; a short one is copied, so that the parser keeps
    // its buffer's room for the next.
    constexpr std::size_t kTakenFrom = 4096;
    if (value.text.size() >= kTakenFrom) {
      out = value.buffer->take();
    } else {
      out.assign(value.text);
    }
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (value.kind != K::Unsigned) return type_error(value, "u64");
    out = value.number;
  } else if constexpr (std::is_same_v<M, std::uint8_t>) {
    if (value.kind != K::Unsigned || value.number > 255) return type_error(value, "u8");
    out = static_cast<std::uint8_t>(value.number);
  } else if constexpr (is_text_value<M>::value) {
    std::optional<M> read;
    if (value.kind == K::String) read = TextValue<M>::from_text(value.text);
    if (!read) return type_error(value, TextValue<M>::expected);
    out = std::move(*read);
  } else if constexpr (is_enum_text<M>::value) {
    std::optional<M> read;
    if (value.kind == K::String) read = enum_from_text<M>(value.text);
    if (!read) return type_error(value, "one of the names of its values");
    out = *read;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (value.kind != K::True && value.kind != K::False) return type_error(value, "a boolean");
    out = value.kind == K::True;
  } else if constexpr (std::is_same_v<M, StringMap> || std::is_same_v<M, KeyList>) {
    if (value.kind != K::Object) return type_error(value, "a map");
    reader.open(std::is_same_v<M, StringMap> ? kStringMapOps : kKeyListOps, &out);
  } else if constexpr (is_optional<M>::value) {
    // An optional member may be absent or null.
    if (value.kind == K::Null) {
      out.reset();
      return std::nullopt;
    }
    return put(out.emplace(), value, reader);
  } else if constexpr (is_vector<M>::value) {
    if (value.kind != K::Array) return type_error(value, "a sequence");
    reader.open(ListForm<M>::ops, &out);
  } else if constexpr (is_list_room<M>::value) {
    if (value.kind != K::Array) return type_error(value, "a sequence");
    reader.open(RoomForm<M>::ops, &out);
  } else {
    static_assert(is_record<M>::value, "no JSON reading rule for this type");
    if (value.kind == K::Object) {
      reader.open(RecordForm<M>::object_ops, &out);
    } else if (value.kind == K::Array) {
      reader.open(RecordForm<M>::array_ops, &out);
    } else {
      return type_error(value, record_name<M>());
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::json::detail

namespace kestrune::json {

// Reads one value of type T from a whole text (one JSON value with nothing
// but JSON white space around it) into a value prepared beforehand (lists
// given their room, say): the members read are put into it as into a fresh
// one.
template <typename T>
std::optional<Error> read_into(std::string_view text, T& out, ParseOptions options = {}) {
  return detail::read_text(text, options, &detail::put_erased<T>, &out);
}

// read_into, for a long text that is mostly one list: the member `list` of
// the record T at its root. That list's values are read in runs of about
// `run` bytes (by default the text's share of each thread, no less than
// 256 KiB) on several threads, beside the rest of the record, each run on
// its own as an array, and put into the list in the text's order. Reading a
// run is reading its values where they stand, one level less deep: when
// every part reads, the whole text reads, into the same record. When any
// part fails, the whole text is read again, on this thread, for the failure
// the whole read gives.
template <typename T, typename V>
std::optional<Error> read_into_on_threads(std::string_view text, T& out, std::vector<V> T::*list,
                                          ParseOptions options = {}, std::size_t run = 0) {
  // Below this a run's thread costs about what it saves.
  constexpr std::size_t kLeastRun = 256 * 1024;
  const std::size_t threads = work_threads();
  if (run == 0) run = std::max(kLeastRun, text.size() / threads);
  std::optional<detail::ArrayRuns> split;
  if (threads > 1 && !options.long_texts && text.size() >= 2 * run) {
    split = detail::split_member_array(text, detail::member_name(list), run);
  }
  if (!split) return read_into(text, out, options);

  // The rest of the record is read into a copy of it, which the list then
  // joins: the list's room is the runs' alone until every part has read.
  T rest = out;
  std::vector<V>& values = out.*list;
  // Every run's values are read straight into their places in the list,
  // given room here for all of them at once: the list is never held twice.
  const std::size_t first = values.size();
  std::size_t total = 0;
  for (const std::size_t count : split->values) total += count;
  values.resize(first + total);
  std::vector<detail::ListRoom<V>> runs;
  runs.reserve(split->runs.size());
  for (std::size_t i = 0, at = first; i < split->runs.size(); at += split->values[i++]) {
    runs.push_back({std::span<V>(values).subspan(at, split->values[i])});
  }
  // Only whether each part read: a failure is told by the whole read.
  std::vector<std::uint8_t> failed(runs.size() + 1);
  ParseOptions run_options = options;
  if (run_options.max_depth > 1) --run_options.max_depth;
  split_across_threads(runs.size() + 1, threads, [&](std::size_t i) {
    if (i == runs.size()) {
      const std::array<std::string_view, 2> parts{text.substr(0, split->open + 1), text.substr(split->close)};
      failed[i] = detail::read_parts(parts, text, options, &detail::put_erased<T>, &rest).has_value();
      return;
    }
    const std::array<std::string_view, 3> parts{"[", split->runs[i], "]"};
    failed[i] = detail::read_parts(parts, parts[0], run_options, &detail::put_erased<detail::ListRoom<V>>, &runs[i])
                    .has_value();
  });
  // A run reads fewer values than its commas count when it is empty (white
  // space between two commas), or cut inside a text or value; its text does
  // not read then.
  bool read = !failed.back() && (rest.*list).size() == first;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    read = read && !failed[i] && runs[i].filled == runs[i].room.size();
  }
  if (!read) {
    values.resize(first);  // `out` is again the record it was given as
    return read_into(text, out, options);
  }
  rest.*list = std::move(values);
  out = std::move(rest);
  return std::nullopt;
}

// The same, into a fresh value.
template <typename T>
std::expected<T, Error> read(std::string_view text, ParseOptions options = {}) {
  T out{};
  if (auto failure = read_into(text, out, options)) return std::unexpected(std::move(*failure));
  return out;
}

}  // namespace kestrune::json
