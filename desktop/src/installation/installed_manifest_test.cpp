/*
 * Tests the installed manifest's written form, its strict reading and the checks that follow,
 * using real files in a temporary directory. Most tests start from sample_manifest, put a sound or
 * damaged document where the installation root expects it, and call read, which takes the full
 * path through read_installed_manifest. The error code expected shows which stage refused:
 * JournalMismatch for the document itself, the other codes for the root, identity or layout. The
 * last test needs no files and looks only at the writer of the objects member.
 */
#include "installation/installed_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "installation/durable_file.h"
#include "installation/installation_root.h"
#include "support/installation_fixture.h"
#include "support/temp_dir.h"
#include "support/typed_values.h"

namespace kestrune::installation {
namespace {

using testing::read_file;
using testing::write_file;

// The version holds quotes that JSON must escape, and the second path holds a two-byte UTF-8
// character. Both files share one storage object and digest, which is valid because only paths
// have to be distinct.
InstalledManifest sample_manifest() {
  InstalledManifest m;
  m.sessionId = "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b";
  m.releaseId = "0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80";
  m.editionId = "11111111-2222-4333-8444-555555555555";
  m.version = "1.0 \"final\"";
  m.manifestSha256 = testing::digest(std::string(64, 'b'));
  m.files = {{"bin/app", "22222222-2222-4222-8222-222222222222", testing::digest(std::string(64, 'c')), 7},
             {"data/\xC3\xB1", "22222222-2222-4222-8222-222222222222", testing::digest(std::string(64, 'c')), 7}};
  return m;
}

// The sample as a document read back, before its ids and digest are checked.
InstalledManifestText sample_text() {
  // Going through the JSON text works because both forms declare the same members. The
  // dereferences rely on the sample being valid.
  return *json::read<InstalledManifestText>(*serialize_installed_manifest(sample_manifest()));
}

class InstalledManifestTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_.str(); }
  std::string document() const { return InstallationRoot(root()).installed_manifest(); }
  void put(std::string_view text) const { write_file(document(), text); }
  std::expected<InstalledManifest, InstallationError> read() const {
    return read_installed_manifest(InstallationRoot(root()), env_);
  }

  testing::TempDir tmp_;
  // Mutable because read() is const while read_installed_manifest takes the environment by
  // non-const reference.
  mutable testing::TestEnv env_{platform::posix_file_system()};
};

TEST_F(InstalledManifestTest, WritesCompactJsonAndReadsItBack) {
  const InstalledManifest m = sample_manifest();
  const auto json = serialize_installed_manifest(m);
  ASSERT_TRUE(json);
  // The exact text pins the member order of installed_manifest_members, the lack of whitespace,
  // the escaped quotes in the version and the non-ASCII path written as its raw bytes.
  EXPECT_EQ(*json,
            "{\"schemaVersion\":1,\"sessionId\":\"3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b\","
            "\"releaseId\":\"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80\","
            "\"editionId\":\"11111111-2222-4333-8444-555555555555\",\"version\":\"1.0 \\\"final\\\"\","
            "\"manifestSha256\":\"" +
                std::string(64, 'b') +
                "\",\"files\":["
                "{\"path\":\"bin/app\",\"storageObjectId\":\"22222222-2222-4222-8222-222222222222\","
                "\"sha256\":\"" +
                std::string(64, 'c') +
                "\",\"sizeBytes\":7},"
                "{\"path\":\"data/\xC3\xB1\",\"storageObjectId\":\"22222222-2222-4222-8222-222222222222\","
                "\"sha256\":\"" +
                std::string(64, 'c') + "\",\"sizeBytes\":7}]}");

  std::filesystem::create_directories(root() + "/.kestrune");
  ASSERT_TRUE(write_json_once(document(), m, env_));
  const auto back = read();
  ASSERT_TRUE(back);
  EXPECT_TRUE(installed_manifests_equal(*back, m));

  InstalledManifest other = m;
  // Equality distinguishes letter case, although the layout check treats paths that differ only in
  // case as colliding.
  other.files[0].path = "BIN/app";
  EXPECT_FALSE(installed_manifests_equal(other, m));
  other = m;
  other.files.pop_back();
  EXPECT_FALSE(installed_manifests_equal(other, m));
}

TEST_F(InstalledManifestTest, RefusesDocumentsItDidNotWrite) {
  const std::string good = *serialize_installed_manifest(sample_manifest());
  // Everything before the files member, with the object left open, so that each bad document can
  // add its own ending.
  const std::string head = good.substr(0, good.find(",\"files\""));
  // Left without its closing brace, so that a further member can be appended to the record.
  const std::string file0 =
      "{\"path\":\"bin/app\",\"storageObjectId\":\"22222222-2222-4222-8222-222222222222\","
      "\"sha256\":\"" +
      std::string(64, 'c') + "\",\"sizeBytes\":7";
  // In turn: an unknown member at the top and in a file record, a missing member, a number too
  // large for uint8_t, a number given as text, a repeated member, text that is not JSON, an empty
  // document, and an array of six values where seven are declared. An empty files list alone would
  // give ManifestPathInvalid, so JournalMismatch shows that the parse itself refused these.
  const std::string bad[] = {
      head + ",\"files\":[],\"extra\":1}",
      head + ",\"files\":[" + file0 + ",\"extra\":true}]}",
      head + "}",
      "{\"schemaVersion\":256" + head.substr(head.find(',')) + ",\"files\":[]}",
      "{\"schemaVersion\":\"1\"" + head.substr(head.find(',')) + ",\"files\":[]}",
      head + ",\"files\":[],\"files\":[]}",
      "not json",
      "",
      "[1,\"a\",\"b\",\"c\",\"d\",\"e\"]",
  };
  for (const std::string& text : bad) {
    put(text);
    const auto result = read();
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), InstallationError::JournalMismatch) << text;
  }

  // The array form of the same values is the same document.
  const InstalledManifest m = sample_manifest();
  // The values follow the declared member order, and each file is an array of path, object id,
  // digest and size. The version is a plain 1.0 because the sample's quotes would need escaping in
  // text joined by hand.
  put("[1,\"" + m.sessionId.str() + "\",\"" + m.releaseId.str() + "\",\"" + m.editionId.str() + "\",\"1.0\",\"" +
      m.manifestSha256.hex() + "\",[[\"bin/app\",\"22222222-2222-4222-8222-222222222222\",\"" +
      std::string(64, 'c') + "\",7]]]");
  const auto array_form = read();
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->files.size(), 1u);
}

TEST_F(InstalledManifestTest, SizeLimitIsCheckedBeforeReading) {
  const std::string good = *serialize_installed_manifest(sample_manifest());
  // Trailing spaces leave the JSON valid and bring the document to exactly 67,108,864 bytes, the
  // largest size accepted. One more space must then be refused, with length as the only
  // difference.
  std::string padded = good + std::string(kInstalledManifestLimit - good.size(), ' ');
  put(padded);
  EXPECT_TRUE(read());
  padded += ' ';
  put(padded);
  EXPECT_EQ(read().error(), InstallationError::JournalMismatch);
}

TEST_F(InstalledManifestTest, RootAndDocumentMustBeWhatTheyClaim) {
  EXPECT_EQ(read().error(), InstallationError::JournalMismatch);  // no .kestrune at all
  std::filesystem::create_directories(root() + "/.kestrune");
  EXPECT_EQ(read().error(), InstallationError::JournalMismatch);  // no document

  // A relative root is refused by its form, before the file system is asked about it; the plain
  // file below exists but is not a directory.
  EXPECT_EQ(read_installed_manifest(InstallationRoot("relative/root"), env_).error(),
            InstallationError::RootInvalid);
  write_file(root() + "/plain-file", "x");
  EXPECT_EQ(read_installed_manifest(InstallationRoot(root() + "/plain-file"), env_).error(),
            InstallationError::RootInvalid);

  // A link at the document is refused even when it points to a valid one.
  const std::string elsewhere = root() + "/elsewhere.json";
  write_file(elsewhere, *serialize_installed_manifest(sample_manifest()));
  std::filesystem::create_symlink(elsewhere, document());
  EXPECT_EQ(read().error(), InstallationError::JournalMismatch);
  // Removes the link and not its target, freeing the name for a directory, which must be refused
  // as well.
  std::filesystem::remove(document());
  std::filesystem::create_directory(document());
  EXPECT_EQ(read().error(), InstallationError::JournalMismatch);
}

TEST_F(InstalledManifestTest, ChecksIdentityAndPathsAfterReading) {
  // The changes are made to the text form because the typed one cannot hold a malformed session id
  // or digest. The first two cases fail on the release identity and the last on the session id,
  // while the three between pass conversion and fail in the layout check: bin/app and BIN/APP, for
  // example, share one lower-case key.
  const struct {
    void (*change)(InstalledManifestText&);
    InstallationError error;
  } cases[] = {
      {[](InstalledManifestText& m) { m.version = "   "; }, InstallationError::IdentityInvalid},
      {[](InstalledManifestText& m) { m.manifestSha256[0] = 'B'; }, InstallationError::IdentityInvalid},
      {[](InstalledManifestText& m) { m.files[0].path = "../outside"; }, InstallationError::ManifestPathInvalid},
      {[](InstalledManifestText& m) { m.files.clear(); }, InstallationError::ManifestPathInvalid},
      {[](InstalledManifestText& m) { m.files[1].path = "BIN/APP"; }, InstallationError::ManifestPathCollision},
      {[](InstalledManifestText& m) { m.sessionId = "session"; }, InstallationError::RootInvalid},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps its fault the only one in the document.
    InstalledManifestText m = sample_text();
    c.change(m);
    put(*json::write(m));
    const auto result = read();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // A schema version other than 1 is read as it stands.
  InstalledManifest m = sample_manifest();
  m.schemaVersion = 0;
  put(*serialize_installed_manifest(m));
  EXPECT_TRUE(read());
}

TEST(InstalledManifestObjects, WritesTheObjectsMember) {
  json::Writer w;
  // serialize_objects_field writes only the key and its array, so the caller has to open and close
  // the object around it.
  w.begin_object();
  const std::string b(64, 'b');
  const std::string d(64, 'd');
  // The second id keeps its braces in the output, and a size of 0 is written out, not left off.
  serialize_objects_field(w, {{"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80", testing::digest(b), 1},
                              {"{11111111-2222-4333-8444-555555555555}", testing::digest(d), 0}});
  w.end_object();
  EXPECT_EQ(w.str(), "{\"objects\":[{\"storageObjectId\":\"0c7a1f7e-3b2d-4c8e-9a61-2f4b5d6e7f80\",\"sha256\":\"" +
                         b +
                         "\",\"sizeBytes\":1},"
                         "{\"storageObjectId\":\"{11111111-2222-4333-8444-555555555555}\",\"sha256\":\"" +
                         d + "\",\"sizeBytes\":0}]}");
}

}  // namespace
}  // namespace kestrune::installation
