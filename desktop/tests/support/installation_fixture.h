// Helpers for tests of the installation code: the lines of a test Env as
// the installation log wrote them, and plain file helpers over the real
// disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kestrune::testing {

// The lines the Env received, with the "[KESTRUNE_DEBUG] " that the
// installation log puts before its own taken off.
std::vector<std::string> log_lines(const TestEnv& env);

void write_file(const std::string& path, std::string_view content);
// The file's bytes, or none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> list_names(const std::string& directory);

// Deterministic content of `size` bytes for a seed.
std::string object_bytes(std::uint64_t size, std::uint32_t seed);

}  // namespace kestrune::testing
