/*
 * Plain disk helpers and repeatable test content, kept apart from the file system layer under test
 * so that they can set up and inspect its results.
 */
#include "support/installation_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrune::testing {

std::vector<std::string> log_lines(const TestEnv& env) {
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "[KESTRUNE_DEBUG] ";
  for (std::string& line : env.lines()) {
    out.push_back(line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : std::move(line));
  }
  return out;
}

void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file inserts nothing and leaves the stream empty, so it yields an empty string; none
  // is kept for a file that cannot be opened.
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> list_names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string object_bytes(std::uint64_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The + 1 keeps seed 0 from starting at state 0. Its first step gives 1103527590, whose top byte
  // is 65. A shorter size with the same seed yields a prefix of the longer content.
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace kestrune::testing
