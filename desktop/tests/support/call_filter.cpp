/*
 * Builds a classic BPF program from a text of calls and their answers and installs it as a seccomp
 * filter. The program checks the architecture first, then loads the call's number, which stays
 * loaded while one compare-and-answer pair per item looks at it; what matches no pair is allowed.
 * The whole text is parsed before the first prctl, so an unknown item returns an error and leaves
 * the process as it was.
 */
#include "support/call_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace kestrune::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArchitecture = 0;  // none: no filter is made
#endif

struct Named {
  std::string_view name;
  long value;
};

// The rmdir entry depends on the kernel headers: arm64 has no such call, so naming it there is an
// error.
constexpr Named kCalls[] = {
    {"statx", SYS_statx},
    {"copy_file_range", SYS_copy_file_range},
    {"ioctl", SYS_ioctl},
#ifdef SYS_rmdir
    {"rmdir", SYS_rmdir},
#endif
};
constexpr Named kAnswers[] = {{"EPERM", EPERM}, {"ENOSYS", ENOSYS}};

const Named* find(std::span<const Named> table, std::string_view name) {
  for (const Named& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter{code, 0, 0, k}; }
// Skips `if_true` or `if_false` instructions.
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

}  // namespace

std::expected<void, std::string> filter_calls(std::string_view calls) {
  if (kArchitecture == 0) return std::unexpected("no call filter is made for this architecture");
  // The calls of another architecture (a 32-bit one on a 64-bit kernel)
  // have other numbers: they pass.
  std::vector<sock_filter> program{
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // For "statx:EPERM,ioctl:ENOSYS" the first turn takes "statx:EPERM" and leaves "ioctl:ENOSYS". A
  // comma at the very end is accepted, while an empty item before another one is an error.
  while (!calls.empty()) {
    const std::size_t comma = calls.find(',');
    const std::string_view item = calls.substr(0, comma);
    calls = comma == std::string_view::npos ? std::string_view{} : calls.substr(comma + 1);
    const std::size_t colon = item.find(':');
    const Named* call = find(kCalls, item.substr(0, colon));
    const Named* answer = colon == std::string_view::npos ? nullptr : find(kAnswers, item.substr(colon + 1));
    if (call == nullptr || answer == nullptr) {
      return std::unexpected("not a filtered call with its answer: \"" + std::string(item) + "\"");
    }
    // A match falls through to the answer below; any other number skips that one instruction. If a
    // call is named twice, its first answer holds.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call->value), 0, 1));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(answer->value)));
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  // This only points into the vector, which must stay alive and unchanged until the kernel has
  // copied it. Two items make 4 + 2 * 2 + 1 = 9 instructions.
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without the privilege to install a filter, a process may install one
  // only once it has given up gaining privileges by running a program.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return std::unexpected(std::string("the call filter could not be installed: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace kestrune::testing
