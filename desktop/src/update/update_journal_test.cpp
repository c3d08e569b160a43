/*
 * Pins the journal's exact text, the rules for reading it back, its derivation from a plan and the
 * comparison of marker contents. One hand-written text, kWritten, is the base: the serializer must
 * produce it, and the reading cases are mostly small edits of it made by with_member or by
 * padding. Each case in the reading table states whether the parser takes the text and, if so,
 * which schemaVersion comes out.
 */
#include "update/update_journal.h"

#include <gtest/gtest.h>

#include "common/sha256.h"

namespace kestrune::update {
namespace {

// The root holds backslashes, which JSON must escape, and a two-byte UTF-8 letter, which is
// written as it is.
UpdateJournal journal() {
  UpdateJournal j;
  j.schemaVersion = 1;
  j.sessionId = "0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d";
  j.installationRoot = "C:\\Games\\T\xC3\xADtulo";
  j.sourceReleaseId = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
  j.targetReleaseId = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
  j.targetManifestSha256 = Sha256::digest("manifest");
  j.planSha256 = Sha256::hex("plan");
  return j;
}

// Spelled out by hand instead of taken from the serializer, so that a change in member order,
// spacing or escaping fails the test.
const std::string kWritten = R"({"schemaVersion":1,"sessionId":"0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d",)"
                             "\"installationRoot\":\"C:\\\\Games\\\\T\xC3\xADtulo\","
                             R"("sourceReleaseId":"1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b",)"
                             R"("targetReleaseId":"2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d",)"
                             "\"targetManifestSha256\":\"" +
                             Sha256::hex("manifest") +
                             "\","
                             "\"planSha256\":\"" +
                             Sha256::hex("plan") + "\"}";

// The written text with the member `key` (and its value) moved, changed or
// dropped: `replacement` stands for `"key":value`.
std::string with_member(const std::string& key, const std::string& replacement) {
  std::string text = kWritten;
  const std::size_t start = text.find("\"" + key + "\":");
  // The next comma ends the member because no value in kWritten contains one. The last member,
  // planSha256, has no comma after it and ends before the closing brace, at size() - 1.
  std::size_t end = text.find(',', start);
  if (end == std::string::npos || key == "planSha256") end = text.size() - 1;
  std::string out = text.substr(0, start) + replacement + text.substr(end);
  // Dropping sourceReleaseId leaves two commas in a row and the one at start goes; dropping the
  // last member would leave a comma before the brace, at start - 1.
  if (replacement.empty()) {
    // Drop the comma the member leaves behind.
    if (out[start] == ',') out.erase(start, 1);
    else out.erase(start - 1, 1);
  }
  return out;
}

TEST(UpdateJournal, WrittenCompactInOrderAndReadBack) {
  EXPECT_EQ(serialize_update_journal(journal()), kWritten);
  EXPECT_EQ(parse_update_journal(kWritten), journal());
  UpdateJournal bad = journal();
  // The byte 0xFF occurs nowhere in valid UTF-8, so the whole journal is refused rather than
  // written with a replacement character.
  bad.installationRoot = "\xFF";
  EXPECT_EQ(serialize_update_journal(bad), std::nullopt);
}

TEST(UpdateJournal, ReadingRulesTakeKeyOrderAndWhiteSpaceButNothingElse) {
  const std::string h = Sha256::hex("plan");
  // The substring runs from after the opening brace to just before the comma that precedes
  // planSha256, so the last member moves to the front and the other six keep their order.
  const std::string reordered = "{\"planSha256\":\"" + h + "\"," +
                                kWritten.substr(1, kWritten.find(",\"planSha256\"") - 1) + "}";
  const std::string padded = " \t\r\n" + kWritten + "\n";
  const std::string spaced = [] {
    std::string s;
    bool in_string = false;
    for (std::size_t i = 0; i < kWritten.size(); ++i) {
      const char c = kWritten[i];
      // A quote after a backslash belongs to the string. The look back at i - 1 stays in range
      // because the text starts with a brace, not a quote.
      if (c == '"' && kWritten[i - 1] != '\\') in_string = !in_string;
      if (!in_string && c == '}') s += "\r\n";
      s += c;
      if (!in_string && (c == ',' || c == ':' || c == '{')) s += "\n\t ";
    }
    return s;
  }();
  std::string at_limit = kWritten;
  // Trailing spaces bring the text to exactly kJournalLimit bytes, the largest size taken; the
  // later case with one more space is refused for its size alone.
  at_limit.append(kJournalLimit - at_limit.size(), ' ');
  const struct {
    std::string name;
    std::string text;
    bool accepted;
    // Compared only for accepted texts; the cases at the ends of the 8-bit range, 0 and 255,
    // override it.
    int schema = 1;
  } cases[] = {
      {"as written", kWritten, true},
      {"keys in another order", reordered, true},
      {"white space around", padded, true},
      {"white space between every token", spaced, true},
      {"65,536 bytes", at_limit, true},
      {"schemaVersion 0", with_member("schemaVersion", "\"schemaVersion\":0"), true, 0},
      {"schemaVersion 255", with_member("schemaVersion", "\"schemaVersion\":255"), true, 255},
      {"65,537 bytes", at_limit + " ", false},
      {"byte-order mark", "\xEF\xBB\xBF" + kWritten, false},
      {"no-break space around", "\xC2\xA0" + kWritten, false},
      {"text after the object", kWritten + "x", false},
      {"two objects", kWritten + kWritten, false},
      {"an unknown key", with_member("schemaVersion", "\"schemaVersion\":1,\"note\":\"x\""), false},
      {"a repeated key", with_member("schemaVersion", "\"schemaVersion\":1,\"schemaVersion\":1"), false},
      {"a missing key", with_member("sourceReleaseId", ""), false},
      {"schemaVersion 256", with_member("schemaVersion", "\"schemaVersion\":256"), false},
      {"schemaVersion -1", with_member("schemaVersion", "\"schemaVersion\":-1"), false},
      {"schemaVersion 1.0", with_member("schemaVersion", "\"schemaVersion\":1.0"), false},
      {"schemaVersion as text", with_member("schemaVersion", "\"schemaVersion\":\"1\""), false},
      {"a text as a number", with_member("sessionId", "\"sessionId\":1"), false},
      {"a text as null", with_member("planSha256", "\"planSha256\":null"), false},
      {"a text as an object", with_member("installationRoot", "\"installationRoot\":{}"), false},
      {"the array form", "[1,\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const auto read = parse_update_journal(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    if (read) {
      EXPECT_EQ(read->schemaVersion, c.schema) << c.name;
      // The hash is compared as well, to show that the last member survives reordering and
      // padding.
      EXPECT_EQ(read->planSha256, h) << c.name;
    }
  }
}

TEST(UpdateJournal, ExpectedJournalCarriesThePlanWithTheRootAsText) {
  UpdatePlan plan;
  constexpr SessionId s = "0b7c1a2e-5d4f-4a6b-9c8d-7e6f5a4b3c2d";
  constexpr ReleaseId a = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
  constexpr ReleaseId b = "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";
  const Sha256Digest c = Sha256::digest("c");
  plan.sessionId = s;
  // The stray byte 0xFF must come out as U+FFFD, the three bytes EF BF BD. plannedRoot stays
  // unset, so the journal takes this root.
  plan.installationRoot = "/games/\xFF";
  plan.sourceReleaseId = a;
  plan.targetReleaseId = b;
  plan.targetManifestSha256 = c;
  // Not a real hash: the journal copies the plan's text without checking its form.
  plan.planSha256 = "d";
  const UpdateJournal j = expected_update_journal(plan);
  EXPECT_EQ(j, (UpdateJournal{1, s, "/games/\xEF\xBF\xBD", a, b, c, "d"}));
}

TEST(UpdateMarkers, HoldExactlyThePlanHash) {
  const std::string h = Sha256::hex("plan");
  EXPECT_TRUE(marker_holds(h, h));
  EXPECT_FALSE(marker_holds(h + "\n", h));
  EXPECT_FALSE(marker_holds("\xEF\xBB\xBF" + h, h));
  // The first 32 of 64 digits, as a write cut short would leave them; a matching prefix is not
  // enough.
  EXPECT_FALSE(marker_holds(h.substr(0, 32), h));  // torn
  EXPECT_FALSE(marker_holds(Sha256::hex("other plan"), h));
  EXPECT_EQ(marker_file_name(Marker::PayloadReady), "payload-ready.marker");
  EXPECT_EQ(marker_file_name(Marker::RolledBack), "rolled-back.marker");
}

}  // namespace
}  // namespace kestrune::update
