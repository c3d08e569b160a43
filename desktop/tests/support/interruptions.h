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
//
// A cut of the undo (kFailsThenFails, kFailsThenDies) cuts a run twice: the
// k-th mutating call fails, the process alive, so that the operation puts
// back what it changed; then the j-th mutating call after it fails too, or
// the process dies after it. Each k is run with j = 1, 2, ... until a run
// makes no j-th mutating call after the k-th.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/fault_injecting_file_system.h"
#include "support/test_env.h"

namespace kestrune::testing {

// How the k-th mutating call cuts a run short: the process dies after it
// (every later call fails, reads included), or that one call fails with
// `error` and the operation goes on as it will. A call that fails may be
// followed by a second cut, `then`, at the j-th mutating call after it.
struct Cut {
  enum Kind : std::uint8_t { Dies, Fails };
  constexpr Cut(Kind how, int code = EIO, std::optional<Kind> second = std::nullopt)
      : kind(how), error(code), then(second) {}

  Kind kind;
  int error;
  std::optional<Kind> then;
};

inline constexpr Cut kDies{Cut::Dies};
inline constexpr Cut kFails{Cut::Fails};
inline constexpr Cut kFailsThenFails{Cut::Fails, EIO, Cut::Fails};
inline constexpr Cut kFailsThenDies{Cut::Fails, EIO, Cut::Dies};

// The disk of one case: the real disk behind a fault-injecting one armed
// with the case's cut (and, for a cut followed by another, the second cut
// `after` mutating calls after the first), and an Env over it.
class InterruptedDisk {
 public:
  InterruptedDisk(std::uint64_t mutation, Cut cut, std::uint64_t after = 0)
      : mutation_(mutation), cut_(cut), after_(cut.then ? after : 0) {
    if (cut.kind == Cut::Dies) {
      files.crash_after(mutation);
    } else {
      files.fail_mutation(mutation, cut.error);
    }
    if (cut.then == Cut::Fails) files.fail_mutation(mutation + after_, cut.error);
    if (cut.then == Cut::Dies) files.crash_after(mutation + after_);
  }
  InterruptedDisk(const InterruptedDisk&) = delete;
  InterruptedDisk& operator=(const InterruptedDisk&) = delete;

  FaultInjectingFileSystem files;
  TestEnv env{files};

  // The case's k, and its j (0 for a cut that is not followed by another).
  std::uint64_t k() const { return mutation_; }
  std::uint64_t j() const { return after_; }

  // Whether the run reached the mutating call it was to be cut at.
  bool cut() const { return files.mutations() >= mutation_; }
  // Whether it reached the second cut too: its second call failed, or the
  // process died after it.
  bool cut_again() const { return cut_.then && files.mutations() >= mutation_ + after_; }
  // Whether a call failed and the run went on to its end, as a live
  // process does.
  bool failed_not_died() const {
    return cut() && cut_.kind == Cut::Fails && !(cut_again() && cut_.then == Cut::Dies);
  }

  std::string describe() const {
    const std::string k = std::to_string(mutation_);
    std::string first = cut_.kind == Cut::Dies ? "died after mutation " + k : "mutation " + k + " failed";
    if (!cut_.then) return first;
    const std::string second = std::to_string(mutation_ + after_);
    return first + (*cut_.then == Cut::Dies ? ", then died after mutation " : ", then mutation ") + second +
           (*cut_.then == Cut::Dies ? "" : " failed") + " (j = " + std::to_string(after_) + ")";
  }

 private:
  std::uint64_t mutation_;
  Cut cut_;
  std::uint64_t after_;
};

// Which k a table runs: first, first + step, first + 2 * step... A table
// split into `step` tests, one for each `first` from 1 to `step`, covers
// every k, and ctest runs its parts side by side.
struct Rounds {
  std::uint64_t first = 1;
  std::uint64_t step = 1;
};

// One part of a table split for ctest to run side by side: its cut and the
// k it runs.
struct TablePart {
  Cut cut;
  Rounds rounds;
};

// The table of each of `cuts`, each split into `parts` parts.
inline std::vector<TablePart> table_parts(std::initializer_list<Cut> cuts, std::uint64_t parts) {
  std::vector<TablePart> out;
  for (const Cut cut : cuts) {
    for (std::uint64_t first = 1; first <= parts; ++first) out.push_back({cut, {first, parts}});
  }
  return out;
}

inline std::string cut_name(const Cut& cut) {
  std::string name = cut.kind == Cut::Dies ? "Dies" : "Fails";
  if (cut.then) name += *cut.then == Cut::Dies ? "ThenDies" : "ThenFails";
  return name;
}

// A part's name for the test it runs in: "FailsThenDies_2of4".
inline std::string table_part_name(const ::testing::TestParamInfo<TablePart>& info) {
  return cut_name(info.param.cut) + "_" + std::to_string(info.param.rounds.first) + "of" +
         std::to_string(info.param.rounds.step);
}

inline void PrintTo(const TablePart& part, std::ostream* out) {
  *out << cut_name(part.cut) << ", k = " << part.rounds.first << " + n * " << part.rounds.step;
}

// Runs `one_case` on a fresh disk for each of `cuts` at mutation k = 1, 2,
// ..., through the first k at which no run was cut: that last round is the
// uninterrupted operation. A cut followed by another runs each k with
// j = 1, 2, ... through the first j that its run does not reach. Each case
// is traced by its cut; the first case that fails a check ends the table
// (one is enough to read). Returns the number of mutating calls of the last
// run.
inline std::uint64_t every_interruption(std::initializer_list<Cut> cuts,
                                        const std::function<void(InterruptedDisk&)>& one_case, Rounds rounds = {}) {
  const bool failed_before = ::testing::Test::HasFailure();
  for (std::uint64_t k = rounds.first;; k += rounds.step) {
    bool any_cut = false;
    std::uint64_t mutations = 0;
    for (const Cut cut : cuts) {
      for (std::uint64_t j = 1;; ++j) {
        InterruptedDisk disk(k, cut, j);
        {
          SCOPED_TRACE(disk.describe());
          one_case(disk);
        }
        mutations = disk.files.mutations();
        any_cut = any_cut || disk.cut();
        if (!failed_before && ::testing::Test::HasFailure()) return mutations;
        if (!disk.cut_again()) break;
      }
    }
    if (!any_cut) return mutations;
  }
}

}  // namespace kestrune::testing
