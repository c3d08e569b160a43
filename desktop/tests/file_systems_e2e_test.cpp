// What the check promises before a change, on the file systems of a real
// machine: every rename the apply will make is one the kernel allows (the
// check answers AVAILABLE, and the apply goes through), or the check refuses
// up front (INSTALLATION_FILESYSTEM_UNAVAILABLE) with a diagnostic line that
// says why, before anything has changed.
//
// Each row arranges an installed release on file systems of its own: a
// volume of a kind (ext4, xfs, btrfs, tmpfs), btrfs subvolumes and
// snapshots, mounts in and under the installation, overlays as containers
// and live systems hold them. Through the headless driver and the fake
// store it then checks, prepares and applies an update of files, and then
// an upgrade that turns a folder into a file. Beside each change it makes
// the same renames itself on a copy of the installation arranged the same
// way; what the kernel answers there is what the check must have answered.
// Every row also runs behind a filter of system calls that refuses statx,
// as some sandboxes do (the unprivileged driver installs a real one).
//
// The mounts are made as root in a mount namespace of the test process's
// own, which the driver shares and which goes with the process (with it its
// loop devices); a row whose file systems this machine cannot make or mount
// is skipped with the reason.
//
// Deadlines only keep a broken run from hanging; no test measures time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/call_filter.h"
#include "support/driver_fixture.h"
#include "support/prepared_session.h"
#include "support/private_mounts.h"
#include "support/update_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::deadline_in;
using testing::DriverProcess;
using testing::files_below;
using testing::read_file_bytes;

constexpr auto kPatience = testing::kDriverPatience;
using Files = std::map<std::string, std::string>;
using Made = std::expected<void, std::string>;

// The installed release, an update of files alone (which changes, adds and
// deletes files, some in the folder data/dirf) and an upgrade to another
// edition that turns that folder into a file.
struct Releases {
  Files base{{"game.exe", "the game, 1.0"},
             {"data/keep.bin", "in every release"},
             {"data/change.bin", "change of 1.0"},
             {"data/gone.bin", "gone from 1.1"},
             {"data/dirf/a.bin", "in the folder the upgrade makes a file"},
             {"data/dirf/deeper/b.bin", "below it"}};
  Files files_only{{"game.exe", "the game, 1.1"},
                   {"data/keep.bin", "in every release"},
                   {"data/change.bin", "change of 1.1"},
                   {"data/new.bin", "new in 1.1"},
                   {"data/dirf/a.bin", "changed in 1.1"},
                   {"data/dirf/deeper/b.bin", "below it"},
                   {"data/dirf/deeper/c.bin", "new in 1.1, below it"}};
  Files folder_to_file{{"game.exe", "the game, deluxe"},
                       {"data/keep.bin", "in every release"},
                       {"data/change.bin", "change of 1.1"},
                       {"data/new.bin", "new in 1.1"},
                       {"data/dirf", "a file of the other edition where a folder stood"}};
};

// ------------------------------------------------------------ the kernel

// The renames an apply makes from the release `installed` to `target`, by
// path below the installation's root: each entry it sets aside into the
// session's backups (a file the target changes or deletes, a folder the
// target makes a file, whole), then each file of the target it places from
// the prepared tree.
struct Renames {
  std::vector<std::string> set_aside;
  std::vector<std::string> placed;
};

Renames renames_of(const Files& installed, const Files& target) {
  Renames out;
  const auto a_folder_in = [](const Files& files, const std::string& path) {
    const auto next = files.lower_bound(path + "/");
    return next != files.end() && next->first.starts_with(path + "/");
  };
  const auto below_set_aside = [&out](const std::string& path) {
    for (const std::string& aside : out.set_aside) {
      if (path.starts_with(aside + "/")) return true;
    }
    return false;
  };
  for (const auto& [path, bytes] : target) {
    const auto was = installed.find(path);
    if (was != installed.end() && was->second == bytes) continue;
    if (was != installed.end() || a_folder_in(installed, path)) out.set_aside.push_back(path);
    out.placed.push_back(path);
  }
  for (const auto& [path, bytes] : installed) {
    if (!target.contains(path) && !below_set_aside(path)) out.set_aside.push_back(path);
  }
  return out;
}

// Makes those renames at the installation `root` as the apply makes them,
// for a session named `session`: the prepared files are written under the
// session's staging folder, each entry set aside goes into its backups
// (the installed manifest too), each prepared file into place, and a new
// manifest is written. None when the kernel makes every rename; else the
// one it refused and why.
std::optional<std::string> kernel_refusal(const fs::path& root, const Renames& renames, const Files& target,
                                          const std::string& session) {
  const fs::path metadata = root / ".kestrune";
  const fs::path backups = metadata / "update-backups" / session;
  const fs::path prepared = metadata / "update-staging" / session / "prepared";
  for (const std::string& path : renames.placed) testing::write_file_bytes(prepared / path, target.at(path));
  const auto move = [](const fs::path& from, const fs::path& to) -> std::optional<std::string> {
    fs::create_directories(to.parent_path());
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    const int error = errno;
    return "rename " + from.string() + " to " + to.string() + ": " + std::strerror(error);
  };
  for (const std::string& path : renames.set_aside) {
    if (auto refused = move(root / path, backups / path)) return refused;
  }
  if (auto refused = move(metadata / "installed-manifest.json", backups / "installed-manifest.previous.json")) {
    return refused;
  }
  for (const std::string& path : renames.placed) {
    if (auto refused = move(prepared / path, root / path)) return refused;
  }
  testing::write_file_bytes(metadata / "installed-manifest.update.tmp", "the new manifest");
  return move(metadata / "installed-manifest.update.tmp", metadata / "installed-manifest.json");
}

// -------------------------------------------------------------- the rows

// The volume the installation's folder lies on.
enum class Volume : std::uint8_t { Temporary, Ext4, Xfs, Btrfs, Tmpfs };

// An installation to arrange: its root, holding the installed tree, and a
// folder of its own beside it on the same volume, for layers and such.
struct Place {
  testing::PrivateMounts& mounts;
  fs::path root;
  fs::path scratch;
  int overlays = 0;
};

struct Arrangement {
  std::string name;
  Volume volume;
  // Turns the installed tree at the place's root into the row's
  // arrangement; the reason when this machine cannot mount what it needs.
  std::function<Made(Place&)> arrange;
};

std::ostream& operator<<(std::ostream& out, const Arrangement& a) { return out << a.name; }

// The driver's calls as they are, or behind a filter (support/call_filter.h).
struct Filter {
  std::string name;
  std::string calls;
};

std::ostream& operator<<(std::ostream& out, const Filter& f) { return out << f.name; }

// The entries of the folder `from` copied into the folder `into`, made
// when missing.
void copy_into(const fs::path& from, const fs::path& into) {
  fs::create_directories(into);
  fs::copy(from, into, fs::copy_options::recursive);
}

// The folder `folder` renamed to `to` (on the same volume), and made again
// empty.
void move_aside(const fs::path& folder, const fs::path& to) {
  fs::rename(folder, to);
  fs::create_directory(folder);
}

// An overlay at `at` over the folders `lowers` (the topmost first), with
// `more` options, named `source` in the mount table; its upper layer and
// work folder in the place's scratch folder.
Made overlay(Place& place, const fs::path& at, const std::vector<fs::path>& lowers, const std::string& more = "",
             const std::string& source = "overlay") {
  const std::string n = std::to_string(++place.overlays);
  const fs::path upper = place.scratch / ("upper-" + n);
  const fs::path work = place.scratch / ("work-" + n);
  fs::create_directories(upper);
  fs::create_directories(work);
  std::string options = "lowerdir=";
  for (std::size_t i = 0; i < lowers.size(); ++i) options += (i == 0 ? "" : ":") + lowers[i].string();
  options += ",upperdir=" + upper.string() + ",workdir=" + work.string() + more;
  return place.mounts.keep(testing::PrivateMount::overlay(at.string(), options, source));
}

// The installed tree made the lower layer of an overlay mounted at the
// root, on the root's volume or (`tmpfs`) on a file system of its own.
Made image_overlay(Place& place, bool tmpfs, const std::string& more = "", const std::string& source = "overlay") {
  const fs::path lower = place.scratch / "image";
  if (tmpfs) {
    fs::create_directories(lower);
    if (auto mounted = place.mounts.keep(testing::PrivateMount::tmpfs(lower.string())); !mounted) return mounted;
    copy_into(place.root, lower);
    fs::remove_all(place.root);
    fs::create_directory(place.root);
  } else {
    move_aside(place.root, lower);
  }
  return overlay(place, place.root, {lower}, more, source);
}

// The folder `folder` removed and made again with the same files, through
// the overlay: it stands in the overlay's upper layer alone, which hides
// what the lower layers hold at its place (an opaque folder), and so do
// the folders made in it.
void remake(Place& place, const fs::path& folder) {
  const fs::path kept = place.scratch / "kept";
  copy_into(folder, kept);
  fs::remove_all(folder);
  copy_into(kept, folder);
  fs::remove_all(kept);
}

// The folder `folder` replaced by a new btrfs subvolume with the same files.
Made subvolume(Place& place, const fs::path& folder) {
  const fs::path kept = place.scratch / "kept";
  fs::rename(folder, kept);
  if (auto made = testing::make_subvolume(folder.string()); !made) return made;
  copy_into(kept, folder);
  fs::remove_all(kept);
  return {};
}

// The folder `folder` replaced by a snapshot of a btrfs subvolume that
// holds the same files.
Made snapshot(Place& place, const fs::path& folder) {
  const fs::path source = place.scratch / "source";
  if (auto made = testing::make_subvolume(source.string()); !made) return made;
  copy_into(folder, source);
  fs::remove_all(folder);
  return testing::snapshot_subvolume(source.string(), folder.string());
}

// The folder `folder` on a file system of its own mounted there (by
// `mount`, given the folder), holding the same files.
Made mounted_in(Place& place, const fs::path& folder,
                const std::function<std::expected<testing::PrivateMount, std::string>(const fs::path&)>& mount) {
  const fs::path kept = place.scratch / "kept";
  move_aside(folder, kept);
  if (auto mounted = place.mounts.keep(mount(folder)); !mounted) return mounted;
  copy_into(kept, folder);
  return {};
}

const Made kArranged{};
constexpr std::uint64_t kVolumeBytes = 512 << 20;

std::vector<Arrangement> arrangements() {
  using testing::PrivateMount;
  const auto as_installed = [](Place&) { return kArranged; };
  const auto bound_onto_itself = [](const fs::path& folder) { return PrivateMount::bind(folder, folder); };
  return {
      {"Ext4", Volume::Ext4, as_installed},
      {"Xfs", Volume::Xfs, as_installed},
      {"Tmpfs", Volume::Tmpfs, as_installed},
      {"Btrfs", Volume::Btrfs, as_installed},
      {"BtrfsFolderASubvolume", Volume::Btrfs, [](Place& p) { return subvolume(p, p.root / "data"); }},
      {"BtrfsFolderASnapshot", Volume::Btrfs, [](Place& p) { return snapshot(p, p.root / "data"); }},
      {"BtrfsRootASnapshot", Volume::Btrfs, [](Place& p) { return snapshot(p, p.root); }},
      {"RootABindMount", Volume::Temporary,
       [](Place& p) {
         const fs::path real = p.scratch / "real";
         move_aside(p.root, real);
         return p.mounts.keep(PrivateMount::bind(real.string(), p.root.string()));
       }},
      {"BindMountInside", Volume::Temporary,
       [=](Place& p) { return p.mounts.keep(bound_onto_itself(p.root / "data/dirf")); }},
      {"TmpfsInside", Volume::Temporary,
       [](Place& p) {
         return mounted_in(p, p.root / "data/dirf", [](const fs::path& at) { return PrivateMount::tmpfs(at); });
       }},
      {"ImageInside", Volume::Temporary,
       [](Place& p) {
         return mounted_in(p, p.root / "data/dirf", [&p](const fs::path& at) {
           return PrivateMount::image((p.scratch / "dirf.img").string(), "ext4", 64 << 20, at);
         });
       }},
      {"MetadataFolderOnItsOwnMount", Volume::Temporary,
       [=](Place& p) { return p.mounts.keep(bound_onto_itself(p.root / ".kestrune")); }},
      {"OverlayOneFileSystem", Volume::Temporary, [](Place& p) { return image_overlay(p, false); }},
      {"OverlayTwoFileSystems", Volume::Temporary, [](Place& p) { return image_overlay(p, true); }},
      // The mount table writes the empty source as two blanks in a row.
      {"OverlayWithoutASource", Volume::Temporary, [](Place& p) { return image_overlay(p, false, "", ""); }},
      {"OverlayFolderRemade", Volume::Temporary,
       [](Place& p) {
         if (auto mounted = image_overlay(p, false); !mounted) return mounted;
         remake(p, p.root / "data/dirf");
         return kArranged;
       }},
      {"OverlayFolderRemadeTwoFileSystems", Volume::Temporary,
       [](Place& p) {
         if (auto mounted = image_overlay(p, true); !mounted) return mounted;
         remake(p, p.root / "data/dirf");
         return kArranged;
       }},
      {"OverlayParentRemade", Volume::Temporary,
       [](Place& p) {
         if (auto mounted = image_overlay(p, false); !mounted) return mounted;
         remake(p, p.root / "data");
         return kArranged;
       }},
      {"OverlayRedirectDir", Volume::Temporary,
       [](Place& p) { return image_overlay(p, false, ",redirect_dir=on"); }},
      {"OverlayMetacopy", Volume::Temporary, [](Place& p) { return image_overlay(p, false, ",metacopy=on"); }},
      {"OverlaySeveralLowerLayers", Volume::Temporary,
       [](Place& p) {
         // The folder the upgrade makes a file stands in both lower layers.
         const fs::path bottom = p.scratch / "bottom";
         const fs::path top = p.scratch / "top";
         move_aside(p.root, bottom);
         copy_into(bottom / "data/dirf", top / "data/dirf");
         return overlay(p, p.root, {top, bottom});
       }},
      {"OverlayOverAnOverlay", Volume::Temporary,
       [](Place& p) {
         const fs::path bottom = p.scratch / "bottom";
         const fs::path inner = p.scratch / "inner";
         move_aside(p.root, bottom);
         fs::create_directories(inner);
         if (auto mounted = overlay(p, inner, {bottom}); !mounted) return mounted;
         return overlay(p, p.root, {inner});
       }},
      {"OverlayOverItsOwnLowerFolder", Volume::Temporary, [](Place& p) { return overlay(p, p.root, {p.root}); }},
      {"OverlayInstallationMadeInside", Volume::Temporary,
       [](Place& p) {
         // The overlay's lower layer, a tmpfs, holds nothing of it.
         const fs::path installed = p.scratch / "installed";
         const fs::path lower = p.scratch / "lower";
         move_aside(p.root, installed);
         fs::create_directories(lower / "elsewhere");
         if (auto mounted = p.mounts.keep(PrivateMount::tmpfs(lower.string())); !mounted) return mounted;
         if (auto mounted = overlay(p, p.root, {lower}); !mounted) return mounted;
         copy_into(installed, p.root);
         return kArranged;
       }},
  };
}

class FileSystems : public testing::DriverFixture,
                    public ::testing::WithParamInterface<std::tuple<Arrangement, Filter>> {
 protected:
  const Arrangement& arrangement() const { return std::get<0>(GetParam()); }
  const Filter& filter() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    if (auto entered = testing::enter_private_mounts(); !entered) {
      GTEST_SKIP() << "no mount namespace of the test's own can be made here: " << entered.error();
    }
    fs::create_directories(volume);
    if (auto made = make_volume(); !made) {
      GTEST_SKIP() << "this machine cannot make and mount the row's volume: " << made.error();
    }
  }

  // The mounts go before the temporary folder.
  void TearDown() override { mounts.clear(); }

  Made make_volume() {
    using testing::PrivateMount;
    const std::string image = (tmp / "volume.img").string();
    switch (arrangement().volume) {
      case Volume::Temporary: return {};
      case Volume::Tmpfs: return mounts.keep(PrivateMount::tmpfs(volume.string()));
      // Room for the margin an installation keeps free, in a sparse file.
      case Volume::Ext4: return mounts.keep(PrivateMount::image(image, "ext4", kVolumeBytes, volume.string()));
      case Volume::Xfs: return mounts.keep(PrivateMount::image(image, "xfs", kVolumeBytes, volume.string()));
      case Volume::Btrfs: return mounts.keep(PrivateMount::image(image, "btrfs", kVolumeBytes, volume.string()));
    }
    return std::unexpected("no such volume");
  }

  // The base release installed at `dest` by a driver that is then stopped,
  // with the store serving the update and the upgrade; the installed tree
  // is kept aside as it was.
  void install() {
    start_store_on(releases.base, releases.files_only, releases.folder_to_file, 71, {"--purchase", "complete"});
    DriverProcess driver = start_driver();
    const json done = call(driver, "downloader_start_download", {{"destination", dest.string()}});
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
    driver.finish(deadline_in(kPatience));
    copy_into(dest, pristine);
  }

  // The row's driver: as it is, or behind its filter.
  DriverProcess start_row_driver() {
    if (filter().calls.empty()) return start_driver();
    return start_unprivileged_driver(tmp / "obstacles.json", {{testing::kFilteredCallsVariable, filter().calls}});
  }

  // A copy of the installed tree, arranged as the installation is, for the
  // kernel to be asked.
  std::optional<Place> copy(const std::string& name) {
    const fs::path folder = volume / ("copy-" + name);
    Place place{mounts, folder / "game", folder / "scratch"};
    fs::create_directories(place.scratch);
    copy_into(pristine, place.root);
    if (auto arranged = arrangement().arrange(place); !arranged) {
      ADD_FAILURE() << "the copy cannot be arranged as the installation was: " << arranged.error();
      return std::nullopt;
    }
    return place;
  }

  // Every entry below the installation's root but its metadata folder,
  // which a check writes its session into (in an overlay that changes the
  // root, copied up). An overlay over several file systems numbers its
  // folders anew whenever it meets them again, so a folder's number is
  // left out.
  std::map<std::string, testing::EntryState> installation_state() const {
    auto state = testing::tree_state(dest.string());
    std::erase_if(state,
                  [](const auto& entry) { return entry.first.empty() || entry.first.starts_with(".kestrune"); });
    for (auto& [path, entry] : state) {
      if (entry.kind == 'd') entry.inode = 0;
    }
    return state;
  }

  // A release's files as installed, with the first installation's log.
  Files release_tree(const Files& release) const {
    Files out = release;
    out["kestrune-install.log"] = read_file_bytes(pristine / "kestrune-install.log");
    return out;
  }

  // The change of `kind` from the release `installed` to `target`: the
  // kernel asked first on the copy `kernel`, then the check, and, where it
  // answers AVAILABLE, the preparation and the apply. They agree when the
  // kernel made every rename and the change was applied and confirmed, or
  // when the kernel refused one and the check refused up front, with a
  // line that says why, and nothing changed. Whether the kernel made every
  // rename, and whether the change was applied.
  std::pair<bool, bool> change(DriverProcess& driver, const std::string& kind, const Files& installed,
                               const Files& target, Place& kernel) {
    SCOPED_TRACE(kind);
    const auto refused = kernel_refusal(kernel.root, renames_of(installed, target), target, "kernel-" + kind);
    const auto before = installation_state();
    const json record = state(driver);
    const std::size_t logged = read_file_bytes(driver_log()).size();
    const auto lines = [&] { return read_file_bytes(driver_log()).substr(logged); };

    const json checked = call(driver, "downloader_check_" + kind);
    if (refused) {
      EXPECT_EQ(checked.value("error", ""), "INSTALLATION_FILESYSTEM_UNAVAILABLE")
          << "the kernel refused to " << *refused << ", and the check answered " << checked.dump();
      EXPECT_TRUE(says_why(lines())) << "no line says why the check refused:\n" << lines();
      EXPECT_EQ(installation_state(), before);
      EXPECT_EQ(state(driver), record);
      return {false, false};
    }
    EXPECT_EQ(checked.contains("ok") ? checked["ok"].value("status", "") : checked.dump(), "AVAILABLE")
        << "the kernel made every rename\n"
        << lines();
    if (!checked.contains("ok")) return {true, false};
    const std::string session = checked["ok"].value("sessionId", "");
    const json prepared = call(driver, "downloader_prepare_" + kind);
    EXPECT_EQ(prepared.contains("ok") ? prepared["ok"].value("status", "") : prepared.dump(), "PREPARED_LOCAL");
    const json applied = call(driver, "downloader_apply_" + kind, {{"sessionId", session}});
    EXPECT_EQ(applied.contains("ok") ? applied["ok"].value("status", "") : applied.dump(), "CONFIRMED")
        << "the kernel made every rename\n"
        << lines();
    const bool done = files_below(dest.string()) == release_tree(target);
    EXPECT_TRUE(done);
    return {true, done};
  }

  // A diagnostic line that says why an entry cannot be moved.
  static bool says_why(const std::string& lines) {
    std::size_t pos = 0;
    while (pos < lines.size()) {
      const std::size_t end = std::min(lines.find('\n', pos), lines.size());
      const std::string_view line(lines.data() + pos, end - pos);
      if (line.starts_with("downloader: ") && line.find(" cannot be moved") != std::string_view::npos) return true;
      pos = end + 1;
    }
    return false;
  }

  Releases releases;
  const fs::path volume = tmp / "volume";
  const fs::path dest = volume / "game";
  const fs::path pristine = volume / "pristine";
  testing::PrivateMounts mounts;  // taken away before the temporary folder goes
};

// The update of files, then the upgrade that turns a folder into a file,
// each as the kernel answers the same renames on a copy arranged as the
// installation is.
TEST_P(FileSystems, TheCheckAgreesWithTheKernel) {
  install();
  if (HasFatalFailure()) return;
  Place installation{mounts, dest, volume / "scratch"};
  fs::create_directories(installation.scratch);
  if (auto arranged = arrangement().arrange(installation); !arranged) {
    GTEST_SKIP() << "this machine cannot arrange the installation: " << arranged.error();
  }
  auto first_copy = copy("update");
  if (!first_copy) return;
  DriverProcess driver = start_row_driver();

  const auto [renamed, updated] = change(driver, "update", releases.base, releases.files_only, *first_copy);
  // The kernel is asked the upgrade's renames on a copy that stands where
  // the installation stands: the same copy once both have taken the
  // update, a new one where neither has.
  if (updated != renamed) return;
  std::optional<Place> second_copy = updated ? std::nullopt : copy("upgrade");
  if (!updated && !second_copy) return;
  (void)change(driver, "upgrade", updated ? releases.files_only : releases.base, releases.folder_to_file,
               updated ? *first_copy : *second_copy);
  driver.finish(deadline_in(kPatience));
}

const auto kRowName = [](const auto& param) {
  return std::get<0>(param.param).name + "_" + std::get<1>(param.param).name;
};

INSTANTIATE_TEST_SUITE_P(Rows, FileSystems,
                         ::testing::Combine(::testing::ValuesIn(arrangements()),
                                            ::testing::Values(Filter{"AsItIs", ""},
                                                              Filter{"StatxRefused", "statx:EPERM"})),
                         kRowName);

// ------------------------------------------------- a rollback in an overlay

class OverlayInstallations : public testing::DriverFixture {
 protected:
  void SetUp() override {
    for (const char* folder : {"games", "layers/upper", "layers/work"}) fs::create_directories(tmp / folder);
    if (auto entered = testing::enter_private_mounts(); !entered) {
      GTEST_SKIP() << "no mount namespace of the test's own can be made here: " << entered.error();
    }
  }

  Releases releases;
  const fs::path dest = tmp / "games" / "game";
  testing::PrivateMounts mounts;  // taken away before the temporary folder goes
};

// An overlay mounted over its own folder, as a live system's image is, on
// another file system than its upper layer (a tmpfs): the overlay shows its
// files on a device of their own, and renames them all the same. An update
// of files alone is applied byte for byte, and rolled back so too.
TEST_F(OverlayInstallations, FilesOfAnImageOnAnotherFileSystemAreUpdatedAndRolledBack) {
  if (auto mounted = mounts.keep(testing::PrivateMount::tmpfs((tmp / "games").string())); !mounted) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.error();
  }
  start_store_on(releases.base, releases.files_only, releases.files_only, 67, {});
  DriverProcess installer = start_driver();
  const json done = call(installer, "downloader_start_download", {{"destination", dest.string()}});
  ASSERT_EQ(done["ok"]["status"], "COMPLETED") << done.dump();
  const json first = call(installer, "downloader_installation_state")["ok"];
  const Files original = files_below(dest.string());
  installer.finish(deadline_in(kPatience));
  const std::string options = "lowerdir=" + dest.string() + ",upperdir=" + (tmp / "layers/upper").string() +
                              ",workdir=" + (tmp / "layers/work").string();
  if (auto mounted = mounts.keep(testing::PrivateMount::overlay(dest.string(), options)); !mounted) {
    GTEST_SKIP() << "no overlay can be mounted here: " << mounted.error();
  }
  DriverProcess driver = start_driver();

  const json checked = call(driver, "downloader_check_update");
  ASSERT_EQ(checked["ok"]["status"], "AVAILABLE") << checked.dump();
  const std::string session = checked["ok"]["sessionId"];
  EXPECT_EQ(call(driver, "downloader_prepare_update")["ok"]["status"], "PREPARED_LOCAL");
  control_store("refuse-completion");
  EXPECT_EQ(call(driver, "downloader_apply_update", {{"sessionId", session}})["error"], "DOWNLOAD_API_UNAVAILABLE");
  EXPECT_EQ(call(driver, "downloader_installation_state")["ok"]["status"], "INSTALLED_LOCAL");
  Files updated = releases.files_only;
  updated["kestrune-install.log"] = original.at("kestrune-install.log");
  EXPECT_EQ(files_below(dest.string()), updated);

  const json rolled = call(driver, "downloader_rollback_update", {{"sessionId", session}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"], first);
  EXPECT_EQ(files_below(dest.string()), original);
  driver.finish(deadline_in(kPatience));
}

}  // namespace
}  // namespace kestrune
