/*
 * Widens a download run's error into the job's variant and turns the error a job holds into its
 * code text, both by visiting the variant.
 */
#include "lib/job_error.h"

namespace kestrune::lib {

JobError job_error(const DownloadSessionError& error) {
  return std::visit([](auto e) { return JobError(e); }, error);
}

std::string_view job_error_code(const JobError& error) {
  return std::visit(
      [](auto e) -> std::string_view {
        // Wrapped first, so that its code comes from DownloadSessionError's own table.
        if constexpr (std::is_same_v<decltype(e), SessionStateInvalid>) {
          return kestrune::error_code(DownloadSessionError(e));
        } else {
          return kestrune::error_code(e);
        }
      },
      error);
}

}  // namespace kestrune::lib
