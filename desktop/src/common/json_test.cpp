/*
 * Checks the JSON reader and writer on a handful of small records, comparing values, error
 * messages and exact bytes. The record types come first, then the specialisations that describe
 * them to the library, then the tests. Tables of literal texts pin the rules of a plain
 * `json::read`. Further tests take the result of that plain read as the reference for the other
 * ways in: blocks from a `BlockStream`, long texts decoded apart, and a list read in runs on
 * threads. There the messages of failed reads must match as well, so the ways of reading cannot
 * drift apart unnoticed.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/file_record.h"

namespace kestrune {
namespace {

struct Item {
  std::string id;
  std::uint64_t size = 0;
};

struct Box {
  // One byte wide on purpose of the range check: 255 is the largest value that fits, and the
  // refusal table feeds it 256.
  std::uint8_t version = 0;
  std::string name;
  std::vector<Item> items;
};

// Its one member is optional, so `{}` is a complete Envelope and undeclared members can be tried
// without any other text around them.
struct Envelope {
  std::optional<std::string> code;
};

// The values index `EnumText<Light>::names`, so the enumerators and the names must stay in the
// same order, starting at 0.
enum class Light : std::uint8_t { Red, Green };

// A text with a rule of its own: an even number of 'x'.
struct EvenX {
  std::string text;
};

struct Pair {
  EvenX left;
  std::optional<EvenX> right;
};

struct Signal {
  Light light = Light::Red;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialisation must stand in a
// namespace that encloses its template, and `json` lies in `kestrune`. Each one must also come
// before the first test that reads or writes its type.
template <>
struct json::EnumText<Light> {
  static constexpr std::array<std::string_view, 2> names{"RED", "GREEN"};
};

template <>
struct json::TextValue<EvenX> {
  // The refusal test searches error messages for this wording, so the two change together.
  static constexpr std::string_view expected = "an even number of x";
  // Both conditions must hold: "x" fails on its length, "xy" has an even length but fails at the
  // 'y'. The empty text passes, since 0 is even and there is no other character to find, and the
  // write test relies on that.
  static std::optional<EvenX> from_text(std::string_view text) {
    if (text.size() % 2 != 0 || text.find_first_not_of('x') != std::string_view::npos) return std::nullopt;
    return EvenX{std::string(text)};
  }
  // The view points into `value`, so it may be used only while that object lives.
  static std::string_view text(const EvenX& value) { return value.text; }
};

template <>
struct json::Record<Pair> {
  static constexpr std::string_view name = "Pair";
  // The order here is the order of the written members; a required member and an optional one of
  // the same text type stand side by side so both paths meet the rule.
  static constexpr auto members = std::tuple{json::member("left", &Pair::left),
                                             json::member("right", &Pair::right)};
};

template <>
struct json::Record<Signal> {
  static constexpr std::string_view name = "Signal";
  static constexpr auto members = std::tuple{json::member("light", &Signal::light)};
};

template <>
struct json::Record<Item> {
  static constexpr std::string_view name = "Item";
  // The order also gives the positions in array form: `["a",5]` is id "a" and size 5. The count of
  // entries appears in messages as "struct Item with 2 elements", so adding a member changes
  // expected texts below.
  static constexpr auto members = std::tuple{json::member("id", &Item::id), json::member("size", &Item::size)};
};

template <>
struct json::Record<Box> {
  static constexpr std::string_view name = "Box";
  static constexpr auto members = std::tuple{json::member("version", &Box::version),
                                             json::member("name", &Box::name), json::member("items", &Box::items)};
};

template <>
struct json::Record<Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto members = std::tuple{json::member("code", &Envelope::code)};
};

namespace {

// The texts spell the same record in different shapes, so one set of expectations serves them all.
// The size is 2^64 - 1, the largest `std::uint64_t`; a reader that went through a double would
// lose its last digits.
TEST(JsonRead, AcceptsTheRecordInEveryAllowedShape) {
  const char* accepted[] = {
      R"({"version":1,"name":"n","items":[{"id":"a","size":18446744073709551615}]})",
      R"({"items":[{"size":18446744073709551615,"id":"a"}],"name":"n","version":1})",  // reversed
      R"(  {"version":1,"name":"n","items":[["a",18446744073709551615]]} )"
      "\r\n\t",                                               // array form, white space
      R"([1,"n",[{"id":"a","size":18446744073709551615}]])",  // outer array form
      R"({"version":1,"extra":[{"deep":[[[{"x":null}]]]}],"name":"n","more":{"a":1},)"
      R"("items":[{"id":"a","size":18446744073709551615,"Id":"ignored"}]})",  // undeclared skipped
  };
  for (const char* text : accepted) {
    auto box = json::read<Box>(text);
    ASSERT_TRUE(box) << text << ": " << box.error().message;
    EXPECT_EQ(box->version, 1);
    EXPECT_EQ(box->name, "n");
    ASSERT_EQ(box->items.size(), 1u);
    EXPECT_EQ(box->items[0].id, "a");
    EXPECT_EQ(box->items[0].size, 18446744073709551615ull);
  }
}

// Texts of every length around the parser's buffer growth and the length
// from which a text is taken rather than copied, each followed by more
// texts and by numbers, which the parser reads from the same buffer.
TEST(JsonRead, ReadsTextsOfEveryLengthAndTheNumbersAfterThem) {
  // The lengths sit on and beside powers of two (63, 64, 65 and 4095, 4096, 4097), where an
  // off-by-one in a buffer would show. The last, 70,000, lies beyond 64 KiB.
  for (const std::size_t length : {0, 1, 62, 63, 64, 65, 127, 128, 4095, 4096, 4097, 70'000}) {
    std::string name(length, '5');
    // The digits are broken by a letter at each seventh place, 'a' at 0, 'h' at 7, 'o' at 14, so
    // that a shifted or stale piece of buffer does not compare equal, while most of the text still
    // looks like a number.
    for (std::size_t i = 0; i < length; i += 7) name[i] = static_cast<char>('a' + i % 26);
    const std::string second = name.substr(0, length / 3) + R"(\u00e9\")";
    const std::string text = R"({"name":")" + name + R"(","version":7,"items":[{"id":")" + second +
                             R"(","size":18446744073709551615},{"size":42,"id":"b"}]})";
    auto box = json::read<Box>(text);
    ASSERT_TRUE(box) << length << ": " << box.error().message;
    EXPECT_EQ(box->name, name) << length;
    EXPECT_EQ(box->version, 7) << length;
    ASSERT_EQ(box->items.size(), 2u) << length;
    EXPECT_EQ(box->items[0].id, name.substr(0, length / 3) + "\xC3\xA9\"") << length;
    EXPECT_EQ(box->items[0].size, 18446744073709551615ull) << length;
    EXPECT_EQ(box->items[1].id, "b") << length;
    EXPECT_EQ(box->items[1].size, 42u) << length;
  }
}

// A fault is placed in an otherwise acceptable text where the rule allows it, so that the refusal
// can be put down to that rule.
TEST(JsonRead, RefusesEveryBrokenRule) {
  struct Row {
    const char* text;
    // Printed when a row is wrongly accepted; it is not compared with the reader's message. Exact
    // messages are checked in `ReportsTheFaultJudgedFirst`.
    const char* reason;
  };
  const Row rows[] = {
      {R"({"version":1,"name":"n","items":[],"name":"n"})", "duplicate field `name`"},
      {R"({"version":1,"name":"n"})", "missing field `items`"},
      {R"({"version":1,"Name":"n","items":[]})", "missing field `name`"},  // case matters
      {"\xEF\xBB\xBF"
       R"({"version":1,"name":"n","items":[]})",
       "byte-order mark"},
      {R"({"version":1,"name":"n","items":[]} x)", "trailing characters"},
      {R"({"version":1,"name":"n","items":[]}{})", "second value"},
      {"", "empty"},
      {R"({"version":256,"name":"n","items":[]})", "u8 out of range"},
      {R"({"version":1,"name":5,"items":[]})", "number for text"},
      {R"({"version":1,"name":null,"items":[]})", "null for text"},
      {R"({"version":"1","name":"n","items":[]})", "number in quotes"},
      {R"({"version":1,"name":"n","items":null})", "null list"},
      {R"({"version":1,"name":"n","items":[{"id":"a","size":18446744073709551616}]})", "2^64"},
      {R"({"version":1,"name":"n","items":[{"id":"a","size":-1}]})", "negative"},
      {R"({"version":1,"name":"n","items":[{"id":"a","size":1.0}]})", "fraction"},
      {R"({"version":1,"name":"n","items":[{"id":"a","size":1e3}]})", "exponent"},
      {R"({"version":1,"name":"n","items":[["a"]]})", "array form too short"},
      {R"({"version":1,"name":"n","items":[["a",1,2]]})", "array form too long"},
      {R"({"version":1,"name":"a)"
       "\x01"
       R"(","items":[]})",
       "raw control character"},
      {R"({"version":1,"name":"\q","items":[]})", "bad escape"},
      {R"({"version":1,"name":"\ud800","items":[]})", "lone surrogate"},
      {"{\"version\":1,\"name\":\"\xC3\x28\",\"items\":[]}", "invalid UTF-8"},
      {R"({"version":01,"name":"n","items":[]})", "leading zero"},
      {R"({"version":1,"name":"n","items":[],})", "trailing comma"},
      {R"("just a string")", "not a record"},
  };
  for (const auto& row : rows) {
    auto box = json::read<Box>(row.text);
    EXPECT_FALSE(box) << row.reason;
  }
}

TEST(JsonRead, ErrorsNameTheRecordAndMember) {
  auto missing = json::read<Box>(R"({"version":1,"items":[]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `name`"), std::string::npos);
  EXPECT_NE(missing.error().message.find("struct Box"), std::string::npos);
  // `["a"]` is the array form of an Item with its size left out, so the message gives the expected
  // number of elements instead of a missing member's name.
  auto short_array = json::read<Item>(R"(["a"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct Item with 2 elements"), std::string::npos);
}

// Of several faults, the one reported is the one the rules judge first: the
// text as JSON before any record, a record's length in array form before
// its values, then the values in document order; each fault names where it
// stands, innermost first.
TEST(JsonRead, ReportsTheFaultJudgedFirst) {
  struct Row {
    const char* text;
    const char* message;
  };
  // Most rows hold two faults, and the message shows which one wins. In the second row the bad
  // `id` stands earlier in the text, yet the length 4 is reported. The last two rows are a pair: a
  // wrong type in the first `version` is met before the duplicate, but a second `version` is
  // refused as a duplicate before its own value is judged.
  const Row rows[] = {
      {R"([1,"n",[],4])", "invalid length 4, expected struct Box with 3 elements"},
      {R"([1,"n",[{"id":1,"size":0}],4])", "invalid length 4, expected struct Box with 3 elements"},
      {R"([1,"n",[{"id":1,"size":0}]])",
       "invalid type: integer `1`, expected a string at `id` in struct Item (in struct Box)"},
      {R"({"items":[["a",1,{"x":[]}]],"version":"x"})",
       "invalid length 3, expected struct Item with 2 elements at `items` in struct Box"},
      {R"({"items":[["a","big"]],"version":1})",
       "invalid type: string \"big\", expected u64 (in struct Item) at `items` in struct Box"},
      {R"({"version":[1],"version":2})", "invalid type: sequence, expected u8 at `version` in struct Box"},
      {R"({"version":1,"version":[2]})", "duplicate field `version` in struct Box"},
  };
  for (const auto& row : rows) {
    auto box = json::read<Box>(row.text);
    ASSERT_FALSE(box) << row.text;
    EXPECT_EQ(box.error().message, row.message) << row.text;
    EXPECT_FALSE(box.error().syntax) << row.text;
  }
  // The first text also has a version in quotes, which would not fit the record, but the stray `x`
  // makes the whole text malformed and that is judged first. The flag is what tells the two kinds
  // of failure apart.
  for (const char* text : {R"({"version":"1","name":"n","items":[]} x)", R"([1,"n",[],4,)", "\xEF\xBB\xBF[]", ""}) {
    auto box = json::read<Box>(text);
    ASSERT_FALSE(box) << text;
    EXPECT_TRUE(box.error().syntax) << text << ": " << box.error().message;
  }
}

// Reads the blocks as they are handed over by another thread, the one that
// would receive them.
std::optional<json::Error> read_arriving(std::vector<std::string> blocks, Box& box) {
  BlockStream stream;
  // The lambda holds `stream` and `blocks` by reference, so the thread must be joined before this
  // function returns and they are destroyed. The order of the pushes is the order of the text,
  // with `end` after the last one.
  std::thread writer([&] {
    for (std::string& block : blocks) stream.push(std::move(block));
    stream.end();
  });
  // Reading runs on the calling thread while the writer may still be pushing. An empty optional
  // means success, the opposite sense of the result of `json::read`.
  auto error = json::detail::read_blocks(stream, {}, &json::detail::put_erased<Box>, &box);
  writer.join();
  return error;
}

// A text read from blocks (an answer as it arrives), or whole with its long
// texts decoded apart, reads as the library reads it whole: long texts,
// which the input decodes itself, included, with every escape, every UTF-8
// form and every fault, wherever the blocks end.
TEST(JsonRead, BlocksReadLikeTheWholeText) {
  // 70,000 characters are more than 64 KiB (65,536), so whatever follows the filler falls in a
  // text already long enough for the separate decoding.
  const std::string filler(70'000, 'a');
  const std::string escapes = R"(\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00)"
                              "\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
  struct Row {
    std::string name;  // the raw text between the quotes of "name"
    const char* what;
  };
  // The rows of 65,535 and 65,536 characters stand on either side of 64 KiB, and the next one
  // crosses that length in the middle of an escape. Each faulty row puts its fault after enough
  // plain text for the input's own decoder to be the one that meets it.
  const std::vector<Row> rows{
      {filler, "plain"},
      {filler + escapes + filler, "every escape and UTF-8 form"},
      {std::string(65'535, 'b'), "just short"},
      {std::string(65'536, 'b'), "just long"},
      {std::string(65'535, 'b') + R"(\"x)", "an escape across the length that makes it long"},
      {filler + "\x01", "raw control character"},
      {filler + R"(\q)", "bad escape"},
      {filler + R"(\u12G4)", "bad hex digit"},
      {filler + R"(\udc00)", "lone low surrogate"},
      {filler + R"(\ud800x)", "high surrogate alone"},
      {filler + R"(\ud800\u0041)", "high surrogate and no low one"},
      {filler + "\xC3\x28", "bad continuation"},
      {filler + "\xC0\x80", "overlong"},
      {filler + "\xE0\x80\x80", "overlong of three"},
      {filler + "\xED\xA0\x80", "surrogate in UTF-8"},
      {filler + "\xF4\x90\x80\x80", "beyond U+10FFFF"},
      {filler + "\xF5\x80\x80\x80", "no such lead byte"},
      {filler + "\x80", "lone continuation"},
  };
  // The plain read decides what is right, so no row says whether it should succeed. A failed
  // ASSERT leaves only this lambda, and the loop below goes on to the next text.
  const auto check = [](const std::string& text, const std::string& what) {
    const auto whole = json::read<Box>(text);
    const auto decoded_apart = json::read<Box>(text, {.long_texts = true});
    ASSERT_EQ(decoded_apart.has_value(), whole.has_value()) << what << ", whole";
    if (whole) {
      EXPECT_EQ(decoded_apart->name, whole->name) << what << ", whole";
    } else {
      EXPECT_EQ(decoded_apart.error().message, whole.error().message) << what << ", whole";
    }
    // Blocks of 1 split each escape and each UTF-8 sequence at every possible place; 7 gives cuts
    // that drift against the text, and 4096 gives blocks that lie wholly inside a long text.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      // Size 0: the text in one block after an empty one.
      std::vector<std::string> blocks{size == 0 ? std::string() : std::string()};
      // With size 0 the step is the length of the whole text, so the loop runs once.
      for (std::size_t at = 0; at < text.size(); at += size == 0 ? text.size() : size) {
        blocks.push_back(text.substr(at, size == 0 ? text.size() : size));
      }
      Box box;
      const auto error = read_arriving(std::move(blocks), box);
      ASSERT_EQ(error.has_value(), !whole.has_value()) << what << ", blocks of " << size;
      if (error) {
        EXPECT_EQ(error->message, whole.error().message) << what << ", blocks of " << size;
      } else {
        EXPECT_EQ(box.name, whole->name) << what << ", blocks of " << size;
        ASSERT_EQ(box.items.size(), 1u) << what;
        EXPECT_EQ(box.items[0].id, whole->items[0].id) << what;
      }
    }
  };
  for (const auto& row : rows) {
    // The first three raw characters of the name serve as the id. This works because each row
    // starts with at least three plain characters; a row that began with an escape would have it
    // cut in half here.
    check(R"({"version":1,"name":")" + row.name + R"(","items":[{"id":")" + row.name.substr(0, 3) +
              R"(","size":1}]})",
          row.what);
    // The same text as a member name (passed over), then a text cut off.
    check(R"({"version":1,")" + row.name + R"(":[1],"name":"n","items":[{"id":"i","size":1}]})",
          std::string(row.what) + " as a name");
    // Without a closing quote this fails for every row, and the comparison is about the message
    // given when the input ends inside a text.
    check(R"({"version":1,"name":")" + row.name, std::string(row.what) + " with no end");
  }
}

// A fault after long texts is placed in the whole text, on its line and
// in its column, as if the parser had read them itself.
TEST(JsonRead, FaultAfterLongTextsIsPlacedInTheWholeText) {
  const std::string long_text(100'000, 'a');
  const auto box_with = [&](const std::string& between, const std::string& end) {
    return R"({"version":1,)" + between + R"("name":")" + long_text + R"(",)" + between + R"("items":[{"id":")" +
           long_text + R"(","size":1}]})" + end;
  };
  // In the first text everything is on one line, so the fault lies past column 200,000; a reader
  // that forgot the characters it decoded itself would report a far smaller column.
  const std::string texts[] = {
      box_with("", " x"),
      box_with("\n", " x"),
      box_with(" ", "\n x"),
      // A line break inside a text (a fault of its own) restarts the column.
      R"({"version":1,"name":")" + long_text + R"(","items":[{"id":"a)" + "\n" + R"(b","size":1}]})",
      // A long text where it may not stand.
      R"({"version":1,"name":"n" ")" + long_text + R"(":1})",
  };
  for (const auto& text : texts) {
    const auto whole = json::read<Box>(text);
    ASSERT_FALSE(whole);
    Box box;
    // A stream built from a ready list of blocks needs no writer thread.
    BlockStream stream(std::vector<std::string>{text});
    const auto error = json::detail::read_blocks(stream, {}, &json::detail::put_erased<Box>, &box);
    ASSERT_TRUE(error);
    // Messages carry the position, so equality here is the check of line and column.
    EXPECT_EQ(error->message, whole.error().message);
    const auto decoded_apart = json::read<Box>(text, {.long_texts = true});
    ASSERT_FALSE(decoded_apart);
    EXPECT_EQ(decoded_apart.error().message, whole.error().message);
  }
}

// The undeclared `x` sits in an item, not in the box, which shows that the option reaches nested
// records. The same text is first read without the option to show that nothing else in it is at
// fault.
TEST(JsonRead, OnlyDeclaredRefusesWhatItWouldSkip) {
  const char* text = R"({"version":1,"name":"n","items":[{"id":"a","size":1,"x":0}]})";
  EXPECT_TRUE(json::read<Box>(text));
  auto strict = json::read<Box>(text, {.only_declared = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "unknown field `x` in struct Item at `items` in struct Box");
  // A KeyList declares no members, so the option has nothing to refuse, and the inner `b` is not
  // listed because values are passed over.
  auto keys = json::read<json::KeyList>(R"({"a":[{"b":1}],"a":null,"c":"x"})", {.only_declared = true});
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->names, (std::vector<std::string>{"a", "a", "c"}));
  EXPECT_FALSE(json::read<json::KeyList>("[1]").error().syntax);
}

// The sign alone is not a fault for an unsigned member: -0 gives 0, whereas the refusal table has
// -1 failing.
TEST(JsonRead, MinusZeroIsZero) {
  auto item = json::read<Item>(R"({"id":"a","size":-0})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size, 0u);
}

// Absent and null both give an empty optional. A repeated member is refused even when both values
// are equal.
TEST(JsonRead, OptionalMemberMayBeAbsentOrNull) {
  EXPECT_EQ(json::read<Envelope>("{}")->code, std::nullopt);
  EXPECT_EQ(json::read<Envelope>(R"({"code":null})")->code, std::nullopt);
  EXPECT_EQ(json::read<Envelope>(R"({"code":"X"})")->code, "X");
  EXPECT_FALSE(json::read<Envelope>(R"({"code":1})"));
  EXPECT_FALSE(json::read<Envelope>(R"({"code":"X","code":"X"})"));
}

TEST(JsonRead, FileRecordsReadIntoTheRoomTheirTextGivesNeverGrowTheList) {
  // Apart from the identifier, the fields are empty or zero, to make the written record as short
  // as it can be. The constant must equal that length, since too large a value would make the room
  // computed from a text's size too small.
  const FileRecord shortest{"", *ObjectId::from_text("0123456789ab4def8123456789abcdef"), {}, 0};
  EXPECT_EQ(json::write(shortest)->size(), kShortestFileRecordText);
  const std::string text = *json::write(std::vector<FileRecord>(1000, shortest));
  std::vector<FileRecord> files;
  files.reserve(most_file_records(text.size()));
  // Taken after `reserve`, which may give more than was asked. An unchanged capacity after the
  // read means that the vector was never reallocated.
  const std::size_t room = files.capacity();
  ASSERT_FALSE(json::read_into(text, files));
  EXPECT_EQ(files.size(), 1000u);
  EXPECT_EQ(files.capacity(), room);
}

// The result is `levels` deep in all, the object plus `levels - 1` arrays: `nested(3)` is
// `{"skip":[[]]}`. `levels` must be at least 1, as 0 would wrap around in the subtraction.
std::string nested(std::size_t levels) {
  // `levels` arrays inside one object member; the object is level 1.
  return R"({"skip":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(JsonRead, DepthIsLimitedOnlyWhenAsked) {
  // Read directly, a skipped member may nest without limit and without
  // recursion: a hundred thousand levels neither fail nor overflow a stack.
  EXPECT_TRUE(json::read<Envelope>(nested(100000)));
  // The limit itself is already too deep: with 128, a text of 127 levels passes and one of 128
  // fails.
  json::ParseOptions limited{.max_depth = 128};
  EXPECT_TRUE(json::read<Envelope>(nested(127), limited));
  EXPECT_FALSE(json::read<Envelope>(nested(128), limited));
}

// A list read in runs on threads reads like the whole text: the same
// record, or the whole read's failure, wherever the runs are cut.
TEST(JsonRead, ListReadInRunsReadsLikeTheWholeText) {
  // `id` is raw JSON text, so callers can put escapes in it. `items(2, "i", ",")` gives
  // `{"id":"i0","size":0},{"id":"i1","size":1}`; the running number lets the comparison catch a
  // lost or reordered value.
  const auto items = [](std::size_t count, const std::string& id, const std::string& between) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += between;
      out += R"({"id":")" + id + std::to_string(i) + R"(","size":)" + std::to_string(i) + "}";
    }
    return out;
  };
  const std::string plain = items(40, "i", ",");
  struct Row {
    std::string text;
    const char* what;
    json::ParseOptions options{};
  };
  const std::vector<Row> rows{
      {R"({"version":1,"name":"n","items":[)" + plain + "]}", "plain"},
      {R"( {"items" : [ )" + items(40, "i", " ,\n ") + R"( ] , "name":"n","version":1} )", "white space"},
      {R"({"version":1,"name":"n","items":[)" + items(40, R"(\",\\\"]},{\"items\":[,)", ",") + "]}",
       "commas, brackets, quotes and the member's name inside texts"},
      {R"({"version":1,"name":"\"items\":[1,2]","items":[)" + plain + "]}", "the member's name inside a text"},
      {R"({"version":1,"name":"n","items":[)" + items(40, "i\\\\", ",") + "]}", "texts ending in a backslash"},
      {R"({"version":1,"name":"n","it\u0065ms":[)" + plain + "]}", "the member's name escaped"},
      {R"({"version":1,"name":"n","items":[)" + items(40, "i", ",") + R"(,{"id":"x","size":1,"items":[1,2]}]})",
       "a value that holds a member of the same name"},
      {R"({"version":1,"name":"n","items":[)" + plain + ",]}", "a comma before the end"},
      {R"({"version":1,"name":"n","items":[)" + items(20, "i", ",") + ",," + items(20, "j", ",") + "]}",
       "two commas"},
      {R"({"version":1,"name":"n","items":[)" + items(20, "i", ",") + ", ," + items(20, "j", ",") + "]}",
       "two commas with white space between"},
      {R"({"version":1,"name":"n","items":[)" + items(20, "i", ",") + R"(,{"id":"x","size":"1"},)" +
           items(20, "j", ",") + "]}",
       "a value that does not fit"},
      {R"({"version":1,"name":"n","items":[)" + items(20, "i", ",") + R"(,{"id":"x" "size":1},)" +
           items(20, "j", ",") + "]}",
       "a syntax fault inside"},
      {R"({"version":1,"name":"n","items":[)" + items(20, "i", ",") + R"(,{"id":"x","size":1},)" +
           items(20, "j", ",") + R"(],"name":"again"})",
       "a member twice"},
      {R"({"version":1,"name":"n","items":[)" + plain + R"(],"items":[]})", "the list twice"},
      {R"({"version":300,"name":"n","items":[)" + plain + "]}", "a fault before the list"},
      {R"({"version":1,"name":"n","items":[)" + plain + "]}x", "a fault after the root"},
      {R"({"version":1,"name":"n","items":[)" + plain + "]", "the root not closed"},
      {R"({"version":1,"name":"n","items":[)" + plain, "the list not closed"},
      {R"({"version":1,"name":"n","items":[)" + plain + R"(,{"id":"x]})", "a text not closed"},
      {R"([1,{"items":[)" + plain + "]}]", "an array at the root"},
      {R"({"version":1,"name":"n","items":[)" + plain + "]}", "too deep", {.max_depth = 3}},
      {R"({"version":1,"name":"n","items":[)" + plain + "]}", "just deep enough", {.max_depth = 4}},
      {R"({"version":1,"name":"n","items":[)" + items(20, "i", ",") + R"(,{"id":"x","size":1,"extra":2},)" +
           items(20, "j", ",") + "]}",
       "an undeclared member",
       {.only_declared = true}},
  };
  for (const auto& row : rows) {
    const auto whole = json::read<Box>(row.text, row.options);
    // The run length may change how the work is divided but not the outcome, so each row is tried
    // with several, from runs as short as possible to longer ones holding several values.
    for (const std::size_t run : {std::size_t{1}, std::size_t{16}, std::size_t{100}, std::size_t{0}}) {
      Box box;
      // An item is already present, and the read must append after it. Hence the `+ 1` in the size
      // and index checks below.
      box.items.push_back({"before", 7});
      const auto failure = json::read_into_on_threads(row.text, box, &Box::items, row.options, run);
      const std::string where = std::string(row.what) + ", runs of " + std::to_string(run);
      ASSERT_EQ(failure.has_value(), !whole.has_value()) << where;
      if (failure) {
        EXPECT_EQ(failure->message, whole.error().message) << where;
        // After a failure only the message is compared; what the box then holds is left open.
        continue;
      }
      EXPECT_EQ(box.version, whole->version) << where;
      EXPECT_EQ(box.name, whole->name) << where;
      ASSERT_EQ(box.items.size(), whole->items.size() + 1) << where;
      EXPECT_EQ(box.items[0].id, "before") << where;
      for (std::size_t i = 0; i < whole->items.size(); ++i) {
        ASSERT_EQ(box.items[i + 1].id, whole->items[i].id) << where << ", value " << i;
        ASSERT_EQ(box.items[i + 1].size, whole->items[i].size) << where << ", value " << i;
      }
    }
  }
}

// The cut follows texts and nesting: runs of whole values, each at least as
// long as asked but the last, none for a text without the member's array.
TEST(JsonRead, ListRunsAreCutBetweenWholeValues) {
  // The comma and the bracket inside texts must not count as structure, and the earlier array `a`
  // must be passed over to reach `items`.
  const std::string text = R"({"a":[1,2],"items":[{"x":","},"]",[3,4],5,6],"b":7})";
  const auto split = json::detail::split_member_array(text, "items", 1);
  ASSERT_TRUE(split);
  EXPECT_EQ(text[split->open], '[');
  EXPECT_EQ(text.substr(split->close), R"(],"b":7})");
  EXPECT_EQ(split->runs, (std::vector<std::string_view>{R"({"x":","})", R"("]")", "[3,4]", "5", "6"}));
  // At least 6 characters are asked for: the first value has 9 and stands alone, `"]"` has 3 and
  // takes `[3,4]` with it, and `5,6` stays short as the last run. `values` counts the values in
  // each run, here 1, 2 and 2.
  const auto longer = json::detail::split_member_array(text, "items", 6);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->runs, (std::vector<std::string_view>{R"({"x":","})", R"("]",[3,4])", "5,6"}));
  EXPECT_EQ(longer->values, (std::vector<std::size_t>{1, 2, 2}));
  // No split is given for a list of one value, a member that is not an array, a list deeper than
  // the root object, a root array, an unclosed list or a missing colon.
  for (const std::string_view none : {R"({"items":[1]})", R"({"items":1,"b":[1,2]})", R"({"a":{"items":[1,2]}})",
                                      R"([{"items":[1,2]}])", R"({"items":[1,2)", R"({"items" [1,2]})"}) {
    EXPECT_FALSE(json::detail::split_member_array(none, "items", 1)) << none;
  }
}

TEST(JsonWrite, CompactBytesInDeclarationOrder) {
  Box box{7, "quote\" back\\ nl\n tab\t bell\x07 del\x7f \xC3\x81/", {{"a", 0}, {"b", 18446744073709551615ull}}};
  EXPECT_EQ(json::write(box).value(),
            R"({"version":7,"name":"quote\" back\\ nl\n tab\t bell\u0007 del)"
            "\x7f"
            R"( )"
            "\xC3\x81"
            R"(/","items":[{"id":"a","size":0},{"id":"b","size":18446744073709551615}]})");
  // What is written reads back as the same record.
  auto back = json::read<Box>(*json::write(box));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, box.name);
  EXPECT_EQ(back->items[1].size, box.items[1].size);
}

// Matching is by exact text, so "green" fails. The number 1 fails as well, although it is the
// value of `Green`.
TEST(JsonEnumText, ReadsAndWritesOnlyTheNamesOfItsValues) {
  EXPECT_EQ(json::read<Signal>(R"({"light":"GREEN"})")->light, Light::Green);
  EXPECT_EQ(json::write(Signal{Light::Red}), R"({"light":"RED"})");
  for (const char* text : {R"({"light":"green"})", R"({"light":"BLUE"})", R"({"light":1})"}) {
    EXPECT_FALSE(json::read<Signal>(text).has_value()) << text;
  }
  EXPECT_EQ(json::enum_from_text<Light>("RED"), Light::Red);
  EXPECT_FALSE(json::enum_from_text<Light>("").has_value());
}

// An optional member follows the rule whenever it holds a text: null is accepted, "xxx" is not.
// The number 2 is not a string at all, yet its message names the same expectation.
TEST(JsonTextValue, ReadsOnlyTextsItsRuleAcceptsAndWritesThemBack) {
  auto pair = json::read<Pair>(R"({"left":"xx","right":null})");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->left.text, "xx");
  EXPECT_FALSE(pair->right.has_value());
  EXPECT_EQ(json::write(Pair{EvenX{""}, EvenX{"xxxx"}}), R"({"left":"","right":"xxxx"})");
  for (const char* text :
       {R"({"left":"x"})", R"({"left":"xy"})", R"({"left":2})", R"({"left":"xx","right":"xxx"})"}) {
    auto refused = json::read<Pair>(text);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_NE(refused.error().message.find("an even number of x"), std::string::npos) << refused.error().message;
  }
}

// The byte FF cannot occur in UTF-8, so the writer must report a failure instead of producing a
// text that no strict reader would take.
TEST(JsonWrite, InvalidUtf8FailsTheWriter) {
  Item item{"\xFF", 1};
  EXPECT_FALSE(json::write(item));
}

// The repeated `b` keeps both values in place, and writing gives the same text back. Unlike a
// record, a map has no array form, so `["a","b"]` is refused.
TEST(JsonStringMap, KeepsEveryMemberInOrderAndTakesOnlyStrings) {
  auto map = json::read<json::StringMap>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->entries, (std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(json::write(*map), R"({"b":"1","a":"2","b":"3"})");
  EXPECT_TRUE(json::read<json::StringMap>("{}").has_value());
  for (const char* text : {R"({"a":1})", R"({"a":null})", R"({"a":["x"]})", R"(["a","b"])", "null"}) {
    EXPECT_FALSE(json::read<json::StringMap>(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestrune
