// A small release planned into a real directory, for tests of the commit:
// its layout and identity, the bytes of every storage object, a stand-in for
// the download engine that fills the payload, and the tree the destination
// must hold once the installation is committed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "installation/layout.h"
#include "platform/file_system.h"

namespace kestrune::testing {

struct ScenarioFile {
  std::string path;
  int object;  // files with the same number share one storage object
  std::uint64_t size;
};

// bin/app, two paths sharing one object, a text file, two paths sharing an
// empty object and a file in a capitalised directory.
std::vector<ScenarioFile> default_scenario_files();

class InstallScenario {
 public:
  // Plans `destination` (under `parent`) for the files.
  InstallScenario(std::string parent, std::vector<ScenarioFile> files = default_scenario_files());

  const std::string& parent() const { return parent_; }
  const std::string& destination() const { return layout_.root.path(); }
  const installation::InstallationLayout& layout() const { return layout_; }
  const ReleaseIdentity& identity() const { return identity_; }
  const SessionId& session_id() const { return layout_.sessionId; }
  std::string object_id(int object) const;
  const std::string& object_bytes(const std::string& object_id) const;

  // What the download engine leaves behind: every distinct object's target
  // in the payload, written through its part file. Targets that exist are
  // kept. False when the file system refused a step.
  bool download(platform::FileSystem& fs) const;

  // Relative path -> bytes of every file the committed installation holds,
  // the installed manifest included.
  std::map<std::string, std::string> expected_tree() const;

 private:
  std::string parent_;
  installation::InstallationLayout layout_;
  ReleaseIdentity identity_;
  std::map<std::string, std::string> objects_;
};

// Relative path -> bytes of every regular file below `root`; links and other
// entries appear as "<link>" / "<other>". Names in `skip_top_level` directly
// under `root` are left out.
std::map<std::string, std::string> tree_of(const std::string& root,
                                           const std::vector<std::string>& skip_top_level = {});

}  // namespace kestrune::testing
