/*
 * Runs the store against real files in temporary directories: migration and round trips, refusal
 * of bad records, and databases that are damaged, foreign or reached through a link. `sample`
 * supplies a record that passes validation, which a test then spoils one field at a time.
 * `exec_sql` changes the database without going through the store, and `file_bytes` takes
 * snapshots, so that a refused open or load can be shown to have written nothing.
 */
#include "local_state/local_state_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "support/temp_dir.h"
#include "support/typed_values.h"

namespace kestrune::local_state {
namespace {

using Kind = LocalStateError::Kind;

// Only the status varies. Both identifiers are lower-case version 4 UUIDs, the digest is 64 hex
// digits and the destination is absolute, so a refusal in a test comes from the field that test
// changed.
DownloadInstallationState sample(DownloadInstallationStatus status) {
  return {"7d444840-9dc0-41a7-b3c6-c2b2b5f3d4a1", "2f1e8c1a-5b7d-4c3e-9a2b-1c0d9e8f7a6b",
          testing::digest(std::string(64, 'a')), "/games/kestrune", status};
}

// Runs SQL against the database file through a second, independent connection.
void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves this helper only; the calling test carries on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// A file that cannot be opened reads as an empty string, not as a failure.
std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LocalStateStore, FreshDirectoryMigratesToVersion2AndRoundTrips) {
  testing::TempDir tmp;
  // None of these four levels exists yet, so opening has to create the parents too.
  const auto dir = (tmp / "a" / "b" / "Kestrune" / "Downloader").string();
  {
    // The store lives only inside this block, so it is destroyed before the same directory is
    // opened again below.
    auto store = LocalStateStore::open_state_db(dir);
    ASSERT_TRUE(store) << store.error().detail;
    EXPECT_EQ((*store)->read_state_schema_version().value(), 2);
    // `value()` throws on an error, so nullopt here means that the load worked and found no row.
    EXPECT_EQ((*store)->load_download_state().value(), std::nullopt);

    ASSERT_TRUE((*store)->upsert_download_state(sample(DownloadInstallationStatus::TRANSFERRING)));
    // Differs from the first save in both status and destination, so the comparison fails if the
    // second save leaves either old value in place.
    auto second = sample(DownloadInstallationStatus::INSTALLED_LOCAL);
    second.destination = "/other/place";
    ASSERT_TRUE((*store)->upsert_download_state(second));
    EXPECT_EQ((*store)->load_download_state().value(), second);

    auto confirmed = second;
    confirmed.status = DownloadInstallationStatus::CONFIRMED;
    ASSERT_TRUE((*store)->confirm_download_state(confirmed));
    EXPECT_EQ((*store)->load_download_state().value(), confirmed);
  }
  // An existing database opens as it is, and keeps exactly one row.
  auto again = LocalStateStore::open_state_db(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->load_download_state().value()->status, DownloadInstallationStatus::CONFIRMED);
  // The store's own interface cannot show a surplus row, so a plain connection counts them: three
  // saves were made, yet one row with id 1 must remain.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((std::filesystem::path(dir) / "state.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), min(id) FROM download_installation_state", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
  // The statement goes first: `sqlite3_close` refuses with SQLITE_BUSY while a prepared statement
  // is still open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(LocalStateStore, IdentifiersAreStoredAsGiven) {
  testing::TempDir tmp;
  auto store = LocalStateStore::open_state_db(tmp.str());
  ASSERT_TRUE(store);
  auto state = sample(DownloadInstallationStatus::TRANSFERRING);
  // Braces and upper case are accepted, and must come back unchanged from the database and from
  // the serializer, not reduced to the plain lower-case form.
  state.sessionId = "{7D444840-9DC0-41A7-B3C6-C2B2B5F3D4A1}";
  ASSERT_TRUE((*store)->upsert_download_state(state));
  EXPECT_EQ((*store)->load_download_state().value()->sessionId, state.sessionId);
  EXPECT_EQ(serialize_download_state(state), R"({"sessionId":"{7D444840-9DC0-41A7-B3C6-C2B2B5F3D4A1}",)"
                                             R"("releaseId":"2f1e8c1a-5b7d-4c3e-9a2b-1c0d9e8f7a6b",)"
                                             R"("manifestSha256":")" +
                                                 std::string(64, 'a') +
                                                 R"(","destination":"/games/kestrune","status":"TRANSFERRING"})");
}

TEST(LocalStateStore, InvalidRecordsAreRefusedAndNothingIsWritten) {
  testing::TempDir tmp;
  auto store = LocalStateStore::open_state_db(tmp.str());
  ASSERT_TRUE(store);
  const auto good = sample(DownloadInstallationStatus::TRANSFERRING);
  // A valid row is stored first, so the final check can tell a refused save from one that
  // overwrote or removed it.
  ASSERT_TRUE((*store)->upsert_download_state(good));

  auto relative = good;
  relative.destination = "games/kestrune";
  auto empty = good;
  empty.destination = "";
  auto unfilled = good;
  unfilled.releaseId = ReleaseId{};
  auto not_utf8 = good;
  // The path is absolute, so only the encoding is at fault: the byte FF never occurs in UTF-8.
  not_utf8.destination = "/games/\xFF";
  // A digest in upper case or an id of version 1 is no record's: they are
  // refused where they enter (rows changed by hand, below).
  EXPECT_FALSE(Sha256Digest::from_hex(std::string(63, 'a') + "A"));
  EXPECT_FALSE(ReleaseId::from_text("2f1e8c1a-5b7d-1c3e-9a2b-1c0d9e8f7a6b"));
  for (const auto& bad : {relative, empty, unfilled, not_utf8}) {
    auto result = (*store)->upsert_download_state(bad);
    // Stops here on an unexpected success, because reading `error()` from a result that holds a
    // value is undefined.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Invalid);
  }
  // Confirming a record that is not CONFIRMED is refused too.
  auto installed = good;
  // This status is valid for a plain upsert, so the refusal comes from the confirm step's own
  // rule.
  installed.status = DownloadInstallationStatus::INSTALLED_LOCAL;
  EXPECT_EQ((*store)->confirm_download_state(installed).error().kind, Kind::Invalid);
  EXPECT_EQ((*store)->load_download_state().value(), good);
}

TEST(LocalStateStore, RowsChangedByHandAreReportedNotRepaired) {
  struct Row {
    const char* sql;
    Kind kind;
  };
  // The first five edits leave text that breaks a record rule. X'2FFF' is a slash followed by the
  // byte FF, absolute but not UTF-8. X'2F61' spells "/a", a good path if it were text, so the last
  // row fails on its storage type alone and counts as a database error.
  const Row rows[] = {
      {"UPDATE download_installation_state SET session_id = '7d444840-9dc0-11a7-b3c6-c2b2b5f3d4a1'", Kind::Invalid},
      {"UPDATE download_installation_state SET release_id = '2f1e8c1a-5b7d-1c3e-9a2b-1c0d9e8f7a6b'", Kind::Invalid},
      {"UPDATE download_installation_state SET manifest_sha256 = upper(manifest_sha256)", Kind::Invalid},
      {"UPDATE download_installation_state SET destination = 'relative'", Kind::Invalid},
      {"UPDATE download_installation_state SET destination = CAST(X'2FFF' AS TEXT)", Kind::Invalid},
      {"UPDATE download_installation_state SET destination = X'2F61'", Kind::Sqlite},  // a blob
  };
  for (const auto& row : rows) {
    testing::TempDir tmp;
    {
      auto store = LocalStateStore::open_state_db(tmp.str());
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->upsert_download_state(sample(DownloadInstallationStatus::CONFIRMED)));
    }
    exec_sql(tmp / "state.sqlite", row.sql);
    // Taken after the manual edit, so the comparison covers just the open and the load.
    const auto before = file_bytes(tmp / "state.sqlite");
    auto store = LocalStateStore::open_state_db(tmp.str());
    // Opening succeeds even with a bad row; its contents are judged when it is loaded.
    ASSERT_TRUE(store);
    auto loaded = (*store)->load_download_state();
    ASSERT_FALSE(loaded) << row.sql;
    EXPECT_EQ(loaded.error().kind, row.kind) << row.sql;
    EXPECT_EQ(file_bytes(tmp / "state.sqlite"), before);
  }
}

TEST(LocalStateStore, UnknownOrDamagedDatabasesAreRefusedAndLeftUntouched) {
  struct Row {
    const char* setup_sql;  // run on a fresh file, or null for garbage bytes
    Kind kind;
  };
  // The store knows versions up to 2, so 3 is too new and -1 is out of range. The last three leave
  // `user_version` at 0, where a lone view is enough to mark the file as another program's.
  const Row rows[] = {
      {"PRAGMA user_version = 3;", Kind::Invalid},
      {"PRAGMA user_version = -1;", Kind::Invalid},
      // Version 1 with the table already there: the migration's CREATE fails.
      {"CREATE TABLE download_installation_state(id INTEGER); PRAGMA user_version = 1;", Kind::Sqlite},
      {nullptr, Kind::Sqlite},
      // Another program's databases, never stamped with a version: our
      // table is not added to them.
      {"CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('keep');", Kind::Invalid},
      {"CREATE VIEW answer AS SELECT 42;", Kind::Invalid},
      {"PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);", Kind::Invalid},
  };
  for (const auto& row : rows) {
    testing::TempDir tmp;
    const auto file = tmp / "state.sqlite";
    if (row.setup_sql) {
      exec_sql(file, row.setup_sql);
    } else {
      // The temporary stream closes at the end of the statement, so all 4096 bytes are on file
      // before the snapshot. They lack the header that SQLite expects.
      std::ofstream(file, std::ios::binary) << std::string(4096, '\x5a');
    }
    const auto before = file_bytes(file);
    auto store = LocalStateStore::open_state_db(tmp.str());
    ASSERT_FALSE(store) << (row.setup_sql ? row.setup_sql : "garbage");
    EXPECT_EQ(store.error().kind, row.kind);
    EXPECT_EQ(file_bytes(file), before);
    // One entry means that the refused open left no journal, -wal or -shm file beside the
    // database.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()),
              1);
  }
}

TEST(LocalStateStore, StateFileThatIsALinkIsNotFollowed) {
  testing::TempDir tmp;
  const auto link = tmp / "state.sqlite";

  // A dangling link: its target is not created.
  std::filesystem::create_symlink(tmp / "elsewhere.sqlite", link);
  auto dangling = LocalStateStore::open_state_db(tmp.str());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind, Kind::Sqlite);
  // `exists` follows links and so reports on the target, while `is_symlink` looks at the link
  // itself.
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere.sqlite"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // A link to a database, empty or already ours: nothing is written through.
  const auto target = tmp / "target.sqlite";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
  // First a zero-length file, which SQLite would otherwise accept as a new database, then a copy
  // of one the store migrated itself.
  for (const bool ours : {false, true}) {
    std::filesystem::remove(target);
    if (ours) {
      // The temporary store is destroyed when this statement ends, before its file is copied.
      ASSERT_TRUE(LocalStateStore::open_state_db((tmp / "own").string()));
      std::filesystem::copy_file(tmp / "own" / "state.sqlite", target);
    } else {
      std::ofstream(target, std::ios::binary).flush();
    }
    const auto before = file_bytes(target);
    auto store = LocalStateStore::open_state_db(tmp.str());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, Kind::Sqlite);
    EXPECT_EQ(file_bytes(target), before);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

TEST(LocalStateStore, DirectoryThatCannotBeCreatedIsAnIoFailure) {
  testing::TempDir tmp;
  // A regular file stands where a parent directory is needed, so "sub" cannot be created.
  std::ofstream(tmp / "file") << "x";
  auto store = LocalStateStore::open_state_db((tmp / "file" / "sub").string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, Kind::Io);
}

}  // namespace
}  // namespace kestrune::local_state
