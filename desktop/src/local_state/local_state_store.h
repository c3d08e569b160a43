// The local state store: one SQLite connection to `state.sqlite` in the data
// directory, holding the single DownloadInstallationState row.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local_state/download_state.h"
#include "platform/env.h"

struct sqlite3;

namespace kestrune::local_state {

struct LocalStateError {
  enum class Kind : std::uint8_t {
    Sqlite,   // anything the database reports
    Io,       // the data directory cannot be created
    Invalid,  // a record or row that breaks the rules, an unknown schema, a poisoned lock
  };
  Kind kind;
  std::string detail;
};

inline constexpr std::int64_t kStateSchemaVersion = 2;

class LocalStateStore {
 public:
  ~LocalStateStore();
  LocalStateStore(const LocalStateStore&) = delete;
  LocalStateStore& operator=(const LocalStateStore&) = delete;

  // Creates the directory and its parents, opens (or creates) state.sqlite
  // and brings its schema to version 2. A newer or unreadable database, a
  // version-0 database holding another program's tables, and a state.sqlite
  // that is a symbolic link are refused and left exactly as they are.
  static std::expected<std::unique_ptr<LocalStateStore>, LocalStateError> open_state_db(
      const std::string& directory, platform::Env& env = platform::system_env());

  // The saved record, or none when no row is stored.
  std::expected<std::optional<DownloadInstallationState>, LocalStateError> load_download_state();

  // Inserts or replaces the single row with one statement.
  std::expected<void, LocalStateError> upsert_download_state(const DownloadInstallationState& state);

  // Saves a CONFIRMED record inside a transaction.
  std::expected<void, LocalStateError> confirm_download_state(const DownloadInstallationState& state);

  // PRAGMA user_version of the open connection.
  std::expected<std::int64_t, LocalStateError> read_state_schema_version();

 private:
  explicit LocalStateStore(sqlite3* db) : db_(db) {}

  // Holds the connection's lock for one statement or one transaction. A
  // failure that escapes while it is held poisons the store for good.
  class Guard;

  std::expected<void, LocalStateError> write_row(const DownloadInstallationState& state);

  sqlite3* db_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace kestrune::local_state
