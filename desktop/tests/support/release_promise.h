// The one promise every table of a step that changes an installation checks,
// whatever state the step left: where the saved record and the live
// installed manifest name one release, every file of that release stands at
// its path with its bytes (and mode, where the table knows it), but for the
// paths the game or the user wrote, which hold what was written; every byte
// the user or the game wrote is in its place, among the backups a step keeps
// for the user, or where a diagnostic line says; and no temporary is left.
//
// While a step stands begun (an apply that set files aside and has neither
// finished nor been put back, a rollback that has not ended), its record
// may name a release whose files are in the step's folders: the check then
// asks only that nothing is lost, every file of the release the
// installation holds found at its path or where that step keeps it. A
// settled installation has no step begun.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_state/download_state.h"
#include "support/interruptions.h"
#include "support/prepared_session.h"

namespace kestrune::testing {

// A release the installation may carry, as its installed manifest and the
// record name it (an id left empty is not compared), with its files.
struct PromisedRelease {
  std::string sessionId;
  std::string releaseId;
  std::string manifestSha256;
  std::map<std::string, std::string> files;  // manifest path -> bytes
  // Manifest path -> permission bits, for the files whose mode the table
  // knows; the others are not compared.
  std::map<std::string, unsigned> modes;
};

// The release of an installed manifest, with the content of its files.
PromisedRelease promised(const installation::InstalledManifest& manifest, const FileList& files);

// The saved installation record as the check sees it.
struct SavedRecord {
  std::string sessionId;
  std::string releaseId;
  std::string manifestSha256;
  std::string status;  // TRANSFERRING, INSTALLED_LOCAL or CONFIRMED

  static SavedRecord of(const local_state::DownloadInstallationState& record);
};

struct PromiseScene {
  std::string root;                            // the installation
  std::vector<PromisedRelease> releases;       // those it may carry
  std::optional<SavedRecord> record;           // none: the table has no record
  std::map<std::string, std::string> written;  // below the root: path -> what the user or the game wrote last
  std::vector<std::string> diagnostics;        // the lines the steps wrote
};

enum class Moment {
  AfterAKill,     // a step may stand begun and leave its temporaries, its record not yet saved
  AfterAFailure,  // a step may stand begun (a put-back that failed), no temporary is left but a begun step's
  Settled,        // no step stands begun, no temporary is left
};

// What a run over `disk` may leave: a death, or a failure whose putting
// back failed too, may leave a step begun and its temporaries; a failure
// alone, a step begun where a change could not go back.
inline Moment moment_after(const InterruptedDisk& disk) {
  if (!disk.cut()) return Moment::Settled;
  return disk.failed_not_died() && !disk.cut_again() ? Moment::AfterAFailure : Moment::AfterAKill;
}

// The promise, checked with gtest expectations; the release the
// installation carries (by the live manifest, or, while an apply stands
// begun with the manifest set aside, by the one it kept), or none.
std::optional<std::string> expect_promise_kept(const PromiseScene& scene, Moment moment);

// The session of `session` as the check sees its releases: the installed
// one and the target, with every file's mode as the files were written.
std::vector<PromisedRelease> releases_of(const PreparedSession& session, const SessionSpec& spec);

// The scene of a prepared session of `spec`: its two releases, and the
// user's files as written.
PromiseScene scene_of(const PreparedSession& session, const SessionSpec& spec);

// The scene as a test of the driver sees it: the installed release by the
// record `first` the driver answered once it was installed, the target by
// its release id alone, the record the driver answers now (null: none),
// and the lines of the driver's log at `log`.
PromiseScene driver_scene(const std::filesystem::path& root, const nlohmann::json& first,
                          const std::map<std::string, std::string>& installed, const std::string& target_release_id,
                          const std::map<std::string, std::string>& target, const nlohmann::json& record,
                          const std::filesystem::path& log);

}  // namespace kestrune::testing
