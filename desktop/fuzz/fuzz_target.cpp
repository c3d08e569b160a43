/*
 * Prints the failed condition and its place to stderr, then ends through abort.
 */
#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune::fuzz {

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace kestrune::fuzz
