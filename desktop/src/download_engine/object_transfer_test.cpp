/*
 * Checks the decisions around a transfer without a grant ever being handed out: how a response's
 * status and range are judged, how long a retry pause lasts, what download_object settles before
 * it needs a grant, and how a file on disk is checked against its task. The first two tests work
 * on values alone, the last two on real files in a temporary directory. In those two the order of
 * the steps counts, because each step relies on the file or the fault rule that earlier steps left
 * behind.
 */
#include "download_engine/object_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/sha256.h"
#include "support/fault_injecting_file_system.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace kestrune::download_engine {
namespace {

// Without a content_range the header is left out altogether, so head(206) stands for a partial
// answer that names no range.
ResponseHead head(long status, std::string content_range = {}) {
  ResponseHead out;
  out.status = status;
  if (!content_range.empty()) out.headers["content-range"] = std::move(content_range);
  return out;
}

TEST(CheckResponseStatus, JudgesStatusAndRange) {
  using V = StatusVerdict;
  struct Case {
    ResponseHead response;
    std::uint64_t offset;
    std::expected<V, TransferError> expected;
  };
  const std::uint64_t size = 5'000'000;
  // The offset 1'048'576 is one full transfer buffer. A resumed answer may stop before the
  // object's end (2097151 of 5000000) or give its end as "*", but its start and total must match
  // exactly: a total of 5000001 is refused. In the last row the slash ends the hex escape, so a
  // single control byte stands where the range's end belongs.
  const std::vector<Case> cases = {
      {head(200), 0, V::Continue},
      {head(403), 0, std::unexpected(TransferError::ObjectForbidden)},
      {head(404), 1, std::unexpected(TransferError::ObjectNotFound)},
      {head(408), 0, V::Retry},
      {head(429), 7, V::Retry},
      {head(500), 0, V::Retry},
      {head(599), 0, V::Retry},
      {head(302), 0, std::unexpected(TransferError::RangeRejected)},
      {head(206, "bytes 0-4999999/5000000"), 0, std::unexpected(TransferError::RangeRejected)},
      {head(200), 1'048'576, std::unexpected(TransferError::RangeRejected)},
      {head(206, "bytes 1048576-2097151/5000000"), 1'048'576, V::Continue},
      {head(206, "bytes 1048576-*/5000000"), 1'048'576, V::Continue},
      {head(206, "bytes 0-4999999/5000000"), 1'048'576, std::unexpected(TransferError::RangeRejected)},
      {head(206, "bytes 1048576-4999999/5000001"), 1'048'576, std::unexpected(TransferError::RangeRejected)},
      {head(206), 1'048'576, std::unexpected(TransferError::RangeRejected)},
      {head(206, "bytes 1048576-\x01/5000000"), 1'048'576, std::unexpected(TransferError::RangeRejected)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_response_status(c.response, c.offset, size), c.expected)
        << c.response.status << " at " << c.offset;
  }
}

// The expected jitter is the nanoseconds modulo one more than the base pause in milliseconds. For
// attempt 2 the base is 4000, so 4000 % 4001 adds the full 4000, while 4001 % 4001 adds nothing.
// Attempts count from 0, which makes 49 the last of the 50.
TEST(RetryPause, DoublesWithJitterBelowAMinute) {
  EXPECT_EQ(retry_pause(0, 0).count(), 1000);
  EXPECT_EQ(retry_pause(0, 999'999'999).count(), 1000 + 999'999'999 % 1001);
  EXPECT_EQ(retry_pause(2, 4000).count(), 4000 + 4000);
  EXPECT_EQ(retry_pause(2, 4001).count(), 4000);
  EXPECT_EQ(retry_pause(5, 0).count(), 32'000);
  EXPECT_EQ(retry_pause(5, 30'000).count(), 60'000);  // 62 s capped
  EXPECT_EQ(retry_pause(6, 0).count(), 60'000);
  EXPECT_EQ(retry_pause(49, 123).count(), 60'000);
}

// Refuses each request and counts it, so a test can tell that no grant was asked for, rather than
// infer it from the result.
class NoGrants final : public GrantSource {
 public:
  std::expected<download_api::DownloadGrant, TransferError> take_download_grant(const ObjectRef&) override {
    ++taken;
    return std::unexpected(TransferError::ControlPlaneRejected);
  }
  int taken = 0;
};

TEST(DownloadObject, NeedsNoGrantForPresentOrEmptyObjects) {
  testing::TestEnv env;
  testing::TempDir dir;
  auto storage = build_storage_client({"objects-1.kestrune.test"}, env);
  ASSERT_TRUE(storage.has_value());
  NoGrants grants;
  constexpr ObjectId id = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // Empty: any part file goes, an empty target comes, in a new directory.
  const std::string empty_target = dir.str() + "/a/b/empty.bin";
  const ObjectTask empty{id, Sha256::digest(""), 0, empty_target};
  ASSERT_TRUE(download_object(*storage, empty, grants).has_value());
  EXPECT_EQ(std::filesystem::file_size(empty_target), 0u);

  // Present and right: checked only. Present and wrong: deleted.
  const std::string bytes = "hello";
  const std::string target = dir.str() + "/obj.bin";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the next line reads it.
  std::ofstream(target) << bytes;
  EXPECT_TRUE(download_object(*storage, {id, Sha256::digest(bytes), 5, target}, grants).has_value());
  // The task keeps the true length of 5, so only the digest can fail here.
  EXPECT_EQ(download_object(*storage, {id, Sha256::digest("other"), 5, target}, grants),
            std::unexpected(TransferError::HashMismatch));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(grants.taken, 0);

  // A task the run could never have built: its id was never filled.
  EXPECT_EQ(download_object(*storage, {ObjectId{}, Sha256::digest(bytes), 5, target}, grants),
            std::unexpected(TransferError::SizeMismatch));
}

TEST(VerifyExistingObject, ChecksLengthThenDigest) {
  testing::TempDir dir;
  const std::string path = dir.str() + "/f";
  std::ofstream(path) << "abc";
  testing::FaultInjectingFileSystem fs;
  const ObjectTask task{ObjectId{}, Sha256::digest("abc"), 3, path};
  EXPECT_TRUE(verify_existing_object(fs, path, task).has_value());
  // The digest is right and only the length is wrong (3 bytes against 4), so the answer has to
  // come from the length check.
  EXPECT_EQ(verify_existing_object(fs, path, {ObjectId{}, Sha256::digest("abc"), 4, path}),
            std::unexpected(TransferError::SizeMismatch));
  EXPECT_EQ(verify_existing_object(fs, path, {ObjectId{}, Sha256::digest("abd"), 3, path}),
            std::unexpected(TransferError::HashMismatch));
  EXPECT_EQ(verify_existing_object(fs, dir.str() + "/missing", task),
            std::unexpected(TransferError::LocalIoFailed));
  // The rule comes last because it would also fail the reads of the checks above. A read error
  // must stay distinct from a mismatch, since download_object deletes a target whose digest is
  // wrong.
  fs.fail_on(testing::FsOp::Read, "", EIO);
  EXPECT_EQ(verify_existing_object(fs, path, task), std::unexpected(TransferError::LocalIoFailed));
}

}  // namespace
}  // namespace kestrune::download_engine
