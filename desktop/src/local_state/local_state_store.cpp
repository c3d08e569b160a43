#include "local_state/local_state_store.h"

#include <sqlite3.h>

#include <exception>

#include "common/text.h"
#include "platform/directories.h"

namespace kestrune::local_state {
namespace {

// read-write | create | URI names | no per-connection mutex: the store's own
// lock serialises every use of the connection. A `state.sqlite` that is a
// symbolic link is refused rather than followed: a dangling link would make
// us create its target, and a link to another file would have us write into
// it.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                           SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x01008046);

constexpr int kBusyTimeoutMs = 5000;

// Run inside the immediate transaction that make_schema begins.
constexpr const char* kMigrateToV2 =
    "CREATE TABLE download_installation_state ("
    "  id INTEGER PRIMARY KEY CHECK(id = 1),"
    "  session_id TEXT NOT NULL,"
    "  release_id TEXT NOT NULL,"
    "  manifest_sha256 TEXT NOT NULL,"
    "  destination TEXT NOT NULL,"
    "  status TEXT NOT NULL CHECK(status IN ("
    "    'TRANSFERRING', 'INSTALLED_LOCAL', 'CONFIRMED'"
    "  ))"
    ");"
    "PRAGMA user_version = 2;"
    "COMMIT;";

constexpr const char* kReadRow =
    "SELECT session_id, release_id, manifest_sha256, destination, status "
    "FROM download_installation_state WHERE id = 1";

constexpr const char* kWriteRow =
    "INSERT INTO download_installation_state("
    "id, session_id, release_id, manifest_sha256, destination, status"
    ") VALUES (1, ?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(id) DO UPDATE SET "
    "session_id = excluded.session_id, "
    "release_id = excluded.release_id, "
    "manifest_sha256 = excluded.manifest_sha256, "
    "destination = excluded.destination, "
    "status = excluded.status";

LocalStateError sqlite_error(sqlite3* db, std::string_view what) {
  std::string detail(what);
  if (db != nullptr) {
    detail += ": ";
    detail += sqlite3_errmsg(db);
  }
  return LocalStateError{LocalStateError::Kind::Sqlite, std::move(detail)};
}

LocalStateError invalid(std::string detail) {
  return LocalStateError{LocalStateError::Kind::Invalid, std::move(detail)};
}

// Owns one prepared statement; statements are prepared afresh for each call.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

std::expected<std::int64_t, LocalStateError> user_version(sqlite3* db) {
  Statement stmt(db, "PRAGMA user_version");
  if (!stmt.ok()) return std::unexpected(sqlite_error(db, "PRAGMA user_version"));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
    return std::unexpected(sqlite_error(db, "PRAGMA user_version"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

// Whether the schema holds anything besides our own table. A version-0 file
// with such content belongs to another program, and migrating it would add
// our table to its database.
std::expected<bool, LocalStateError> holds_foreign_schema(sqlite3* db) {
  Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE name <> 'download_installation_state' LIMIT 1");
  if (!stmt.ok()) return std::unexpected(sqlite_error(db, "read schema"));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db, "read schema"));
}

// A version this program can open: refused as it stands otherwise. A
// negative version was never written by this program: refused like a newer
// schema, never rewritten.
std::expected<void, LocalStateError> known_version(std::int64_t version) {
  if (version > kStateSchemaVersion || version < 0) {
    return std::unexpected(invalid("schema version " + std::to_string(version)));
  }
  return {};
}

std::expected<void, LocalStateError> exec(sqlite3* db, const char* sql, std::string_view what) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  LocalStateError error{LocalStateError::Kind::Sqlite, std::string(what) + ": " + (message ? message : "")};
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// The schema made in a file of an older version, under the write lock.
// Another process may be opening the same new file at this moment, and may
// have read version 0 too: the version is read again once the lock is ours,
// and a file that process has made meanwhile is used as it is. A failure
// leaves the transaction open; closing the connection abandons it.
std::expected<void, LocalStateError> make_schema(sqlite3* db) {
  if (auto begun = exec(db, "BEGIN IMMEDIATE", "migration"); !begun) return begun;
  const auto version = user_version(db);
  if (!version) return std::unexpected(version.error());
  if (auto known = known_version(*version); !known) return known;
  if (*version == kStateSchemaVersion) return exec(db, "COMMIT", "migration");
  if (*version == 0) {
    const auto foreign = holds_foreign_schema(db);
    if (!foreign) return std::unexpected(foreign.error());
    if (*foreign) return std::unexpected(invalid("database holds tables of another program"));
  }
  return exec(db, kMigrateToV2, "migration");
}

}  // namespace

class LocalStateStore::Guard {
 public:
  explicit Guard(LocalStateStore& store)
      : store_(store), lock_(store.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) store_.poisoned_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool poisoned() const { return store_.poisoned_; }

 private:
  LocalStateStore& store_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

LocalStateStore::~LocalStateStore() { sqlite3_close_v2(db_); }

std::expected<std::unique_ptr<LocalStateStore>, LocalStateError> LocalStateStore::open_state_db(
    const std::string& directory, platform::Env& env) {
  if (auto made = platform::create_dir_all(env.files(), directory, platform::Durability::Lazy); !made) {
    return std::unexpected(
        LocalStateError{LocalStateError::Kind::Io, directory + ": " + platform::describe(made.error())});
  }
  // The directory is an absolute path, so with URI names enabled the file
  // name can never be read as a "file:" URI.
  const std::string path = directory + "/state.sqlite";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  std::unique_ptr<LocalStateStore> store(new LocalStateStore(raw));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, "open"));
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(sqlite_error(raw, "busy timeout"));
  }
  const auto version = user_version(raw);
  if (!version) return std::unexpected(version.error());
  if (auto known = known_version(*version); !known) return std::unexpected(known.error());
  if (*version < kStateSchemaVersion) {
    if (auto made = make_schema(raw); !made) return std::unexpected(made.error());
  }
  return store;
}

std::expected<std::int64_t, LocalStateError> LocalStateStore::read_state_schema_version() {
  Guard guard(*this);
  if (guard.poisoned()) return std::unexpected(invalid("lock poisoned"));
  return user_version(db_);
}

std::expected<std::optional<DownloadInstallationState>, LocalStateError> LocalStateStore::load_download_state() {
  Guard guard(*this);
  if (guard.poisoned()) return std::unexpected(invalid("lock poisoned"));
  Statement stmt(db_, kReadRow);
  if (!stmt.ok()) return std::unexpected(sqlite_error(db_, "prepare read"));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<DownloadInstallationState>{};
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db_, "read"));

  std::string columns[5];
  for (int i = 0; i < 5; ++i) {
    if (sqlite3_column_type(stmt.get(), i) != SQLITE_TEXT) {
      return std::unexpected(
          LocalStateError{LocalStateError::Kind::Sqlite, "column " + std::to_string(i) + " is not text"});
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
    const int size = sqlite3_column_bytes(stmt.get(), i);
    columns[i].assign(data, static_cast<std::size_t>(size));
  }
  const auto status = parse_status(columns[4]);
  if (!status) return std::unexpected(invalid("unknown status"));
  if (!text::is_valid_utf8(columns[3])) return std::unexpected(invalid("destination not UTF-8"));
  const auto sessionId = SessionId::from_text(columns[0]);
  const auto releaseId = ReleaseId::from_text(columns[1]);
  const auto manifestSha256 = Sha256Digest::from_hex(columns[2]);
  if (!sessionId || !releaseId || !manifestSha256) return std::unexpected(invalid("stored record invalid"));
  DownloadInstallationState state{*sessionId, *releaseId, *manifestSha256, std::move(columns[3]), *status};
  if (!validate_download_state(state)) return std::unexpected(invalid("stored record invalid"));
  return std::optional<DownloadInstallationState>{std::move(state)};
}

std::expected<void, LocalStateError> LocalStateStore::write_row(const DownloadInstallationState& state) {
  Statement stmt(db_, kWriteRow);
  if (!stmt.ok()) return std::unexpected(sqlite_error(db_, "prepare write"));
  const std::string digest = state.manifestSha256.hex();
  const std::string_view values[5] = {state.sessionId.text(), state.releaseId.text(), digest, state.destination,
                                      status_text(state.status)};
  for (int i = 0; i < 5; ++i) {
    const auto& v = values[i];
    if (sqlite3_bind_text(stmt.get(), i + 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      return std::unexpected(sqlite_error(db_, "bind"));
    }
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return std::unexpected(sqlite_error(db_, "write"));
  return {};
}

std::expected<void, LocalStateError> LocalStateStore::upsert_download_state(
    const DownloadInstallationState& state) {
  if (!validate_download_state(state)) return std::unexpected(invalid("record invalid"));
  if (!text::is_valid_utf8(state.destination)) {
    return std::unexpected(invalid("destination not UTF-8"));
  }
  Guard guard(*this);
  if (guard.poisoned()) return std::unexpected(invalid("lock poisoned"));
  return write_row(state);
}

std::expected<void, LocalStateError> LocalStateStore::confirm_download_state(
    const DownloadInstallationState& state) {
  if (!validate_download_state(state)) return std::unexpected(invalid("record invalid"));
  if (state.status != DownloadInstallationStatus::CONFIRMED) {
    return std::unexpected(invalid("confirming a record that is not CONFIRMED"));
  }
  if (!text::is_valid_utf8(state.destination)) {
    return std::unexpected(invalid("destination not UTF-8"));
  }
  Guard guard(*this);
  if (guard.poisoned()) return std::unexpected(invalid("lock poisoned"));
  if (sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_, "begin"));
  }
  auto result = write_row(state);
  if (result && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    result = std::unexpected(sqlite_error(db_, "commit"));
  }
  if (!result && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return result;
}

}  // namespace kestrune::local_state
