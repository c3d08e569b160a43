// What one start of a first installation makes beside the destination
// before its first object arrives: the missing folders on the way to the
// destination's parent, and the staging root with its journal. A start that
// fails before any object is written takes them away again, so that it
// leaves the folder as it found it: a staging root is named after the
// download session alone, and one left behind would refuse every other
// destination in that folder. A staging root that an earlier run left is
// never taken away here; the journal's rules keep it.
//
//   StartFootprint made;
//   if (auto ok = made.make_parent(layout, env); !ok) { made.undo(layout, env); ... }
//   if (auto ok = made.write_journal(layout, env); !ok) { made.undo(layout, env); ... }
//   ... a failure before the commit: made.undo(layout, env);
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "common/errors.h"
#include "installation/layout.h"
#include "platform/env.h"

namespace kestrune::installation {

class StartFootprint {
 public:
  // Creates the destination's parent with every missing folder, noting the
  // ones made. A failure is FilesystemUnavailable.
  std::expected<void, InstallationError> make_parent(const InstallationLayout& layout, platform::Env& env);

  // write_install_journal, noting whether it found the staging root of an
  // earlier run or made a new one.
  std::expected<void, InstallationError> write_journal(const InstallationLayout& layout, platform::Env& env);

  // The staging root was there before this start: what it holds was left by
  // an earlier run.
  bool resumed() const { return resumed_; }

  // Takes away the staging root this start made, when no file in it holds a
  // byte of the release yet and its journal is still the plan's, then the
  // folders it made, innermost first, as far as they are empty. Failures
  // are ignored: the start's own error is what counts.
  void undo(const InstallationLayout& layout, platform::Env& env) const;

 private:
  std::vector<std::string> made_folders_;  // outermost first
  bool made_staging_root_ = false;
  bool resumed_ = false;
};

}  // namespace kestrune::installation
