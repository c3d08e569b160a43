// The crash harness of every table that stops an operation part way: each
// case runs the operation over a disk cut short at its k-th mutating call,
// for k = 1, 2, ... until a run goes through without being cut; the table
// then runs the operation again without faults and checks where it ended.
//
//   const auto total = testing::every_interruption({testing::kDies}, [&](testing::InterruptedDisk& disk) {
//     ... a fresh case, made on the real disk ...
//     (void)operation(disk.env);               // cut short
//     ASSERT_TRUE(operation(quiet));           // run again
//     EXPECT_EQ(..., what an uninterrupted run leaves);
//   });
//   EXPECT_GT(total, 20u);  // the uninterrupted run's mutating calls
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "support/fault_injecting_file_system.h"
#include "support/test_env.h"

namespace kestrune::testing {

// How the k-th mutating call cuts a run short: the process dies after it
// (every later call fails, reads included), or that one call fails with
// `error` and the operation goes on as it will.
struct Cut {
  enum Kind : std::uint8_t { Dies, Fails } kind = Dies;
  int error = EIO;
};

inline constexpr Cut kDies{Cut::Dies};
inline constexpr Cut kFails{Cut::Fails};

// The disk of one case: the real disk behind a fault-injecting one armed
// with the case's cut, and an Env over it.
class InterruptedDisk {
 public:
  InterruptedDisk(std::uint64_t mutation, Cut cut) : mutation_(mutation), cut_(cut) {
    if (cut.kind == Cut::Dies) {
      files.crash_after(mutation);
    } else {
      files.fail_mutation(mutation, cut.error);
    }
  }
  InterruptedDisk(const InterruptedDisk&) = delete;
  InterruptedDisk& operator=(const InterruptedDisk&) = delete;

  FaultInjectingFileSystem files;
  TestEnv env{files};

  // Whether the run reached the mutating call it was to be cut at.
  bool cut() const { return files.mutations() >= mutation_; }
  // Whether that call failed and the run went on, as a live process does.
  bool failed_not_died() const { return cut() && cut_.kind == Cut::Fails; }

  std::string describe() const {
    const std::string k = std::to_string(mutation_);
    return cut_.kind == Cut::Dies ? "died after mutation " + k : "mutation " + k + " failed";
  }

 private:
  std::uint64_t mutation_;
  Cut cut_;
};

// Runs `one_case` on a fresh disk for each of `cuts` at mutation k = 1, 2,
// ..., through the first k at which no run was cut: that last round is the
// uninterrupted operation. Each case is traced by its cut; the first case
// that fails a check ends the table (one is enough to read). Returns the
// number of mutating calls of the last run.
inline std::uint64_t every_interruption(std::initializer_list<Cut> cuts,
                                        const std::function<void(InterruptedDisk&)>& one_case) {
  const bool failed_before = ::testing::Test::HasFailure();
  for (std::uint64_t k = 1;; ++k) {
    bool any_cut = false;
    std::uint64_t mutations = 0;
    for (const Cut cut : cuts) {
      InterruptedDisk disk(k, cut);
      {
        SCOPED_TRACE(disk.describe());
        one_case(disk);
      }
      mutations = disk.files.mutations();
      any_cut = any_cut || disk.cut();
      if (!failed_before && ::testing::Test::HasFailure()) return mutations;
    }
    if (!any_cut) return mutations;
  }
}

}  // namespace kestrune::testing
