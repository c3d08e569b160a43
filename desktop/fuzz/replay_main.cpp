// The driver of a fuzz harness. Under afl-fuzz the program reads one input
// from standard input (or from the one file afl names) and runs it; in the
// test suite it replays a corpus: every argument is a file, or a directory
// whose regular files are run in name order.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace kestrune::fuzz {

namespace {

void run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path.string() << '\n';
    return false;
  }
  run(std::string(std::istreambuf_iterator<char>(in), {}));
  return true;
}

}  // namespace
}  // namespace kestrune::fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using kestrune::fuzz::run_file;
  if (argc < 2) {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    kestrune::fuzz::run(input);
    return 0;
  }
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& file : files) {
      if (!run_file(file)) return 1;
      ++count;
    }
  }
  std::cout << "ran " << count << " inputs\n";
  return count == 0 ? 1 : 0;  // an empty corpus proves nothing
}
