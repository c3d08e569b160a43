// The one failure type of the job layer: whatever error a step of a
// transfer job (or a command body) meets, kept with its type until the
// command answers, where its code text is taken once.
#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include "common/errors.h"

namespace kestrune::lib {

using JobError = std::variant<ApiError, TransferError, SessionStateInvalid, InstallationError, StateError,
                              UpdateError, DownloaderError, CommandError>;

template <typename T>
using JobResult = std::expected<T, JobError>;

// The download run's error, as the job's.
JobError job_error(const DownloadSessionError& error);

// The code text of the error that the job met: the catalogue's code of
// whichever error the job holds.
std::string_view job_error_code(const JobError& error);

}  // namespace kestrune::lib
