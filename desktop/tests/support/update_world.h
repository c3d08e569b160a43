// An installation ready for an update, in this process: the fake store and
// its object server with an installed release and later ones, the
// installation of the first on the real disk with its confirmed record, and
// a runtime from the real setup hook whose disk a test can switch (to a
// fault-injecting one, say) between runs. Ids follow from a seed, so a store
// that forgets its sessions gives them the same ids again.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime.h"
#include "lib/transfer_job.h"
#include "platform/env.h"
#include "platform/environment.h"
#include "support/fake_store.h"
#include "support/object_server.h"
#include "support/scripted_volumes.h"
#include "support/store_fixture.h"
#include "support/test_env.h"

namespace kestrune::testing {

// An Env whose disk can be switched; its volume behaves as the file system
// it is given.
class SwitchedDiskEnv final : public platform::EnvWrapper {
 public:
  SwitchedDiskEnv(platform::Env& base, const std::string& filesystem);
  platform::FileSystem& files() override { return *disk_; }
  const platform::VolumeProbe& volumes() override { return volumes_; }
  void use(platform::FileSystem& disk) { disk_ = &disk; }
  // The diagnostic lines are kept, for a test that reads where a step left
  // something.
  void diagnostic(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  platform::FileSystem* disk_ = &platform::posix_file_system();
  ScriptedVolumes volumes_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class UpdateWorld {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;

  // `installed` is published first (what a first download resolves to) and
  // installed; `update` becomes its edition's current release.
  UpdateWorld(const std::filesystem::path& root, Files installed, Files update,
              const std::string& filesystem = "NTFS");

  QuietEnv quiet;  // below the switched disk
  const std::filesystem::path root;
  const std::filesystem::path dest;
  ObjectServer objects{shared_test_ca()};
  FakeStore store;
  const Release& base;
  const Release& update;
  std::shared_ptr<SwitchedDiskEnv> env;
  // The settings the runtime reads at each command (upgrade market...).
  std::shared_ptr<platform::MapEnvironment> variables = std::make_shared<platform::MapEnvironment>();
  std::shared_ptr<lib::DownloaderRuntime> runtime;

  // The installation as the first installation left it, with no update
  // session in it, its record CONFIRMED, and a store that has forgotten
  // every session.
  void reset();
  // A release of another edition, published as the upgrade target with its
  // purchase complete.
  const Release& offer_upgrade(const Files& files);

  // The update or upgrade preparation on `disk` (the real one by default).
  lib::TransferJobResult prepare_update(platform::FileSystem& disk = platform::posix_file_system());
  lib::TransferJobResult prepare_upgrade(platform::FileSystem& disk = platform::posix_file_system());

  std::filesystem::path session_dir(const std::string& session) const;
  // Every entry below the session's directory (snapshot()).
  std::map<std::string, std::string> session_files(const std::string& session) const;
  // The installation without its update sessions.
  std::map<std::string, std::string> live_files() const;
  // The update's objects that the installed release lacks.
  std::vector<std::string> lacking_objects() const;

 private:
  FakeStoreOptions store_options();

  Files installed_files_;
};

}  // namespace kestrune::testing
