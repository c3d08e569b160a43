// The download engine against the object server over real TLS on loopback:
// every fault ends the way the engine promises, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "common/sha256.h"
#include "download_engine/download_run.h"
#include "download_engine/engine_files.h"
#include "download_engine/transfer_progress.h"
#include "installation/layout.h"
#include "support/fake_download_api.h"
#include "support/fault_injecting_file_system.h"
#include "support/object_server.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "support/test_time.h"
#include "support/typed_values.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::FaultKind;
using testing::ObjectFault;

// The seed fixes the content: the same size and seed give the same bytes on each run, so a failure
// can be reproduced. A size of 0 gives an empty string.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are made first because opening a stream does not create them. An existing
// file is truncated, so a planted part file holds just the given bytes.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One CA and one object server for the whole suite: building them costs more
// than the tests that use them.
class EngineTest : public ::testing::Test {
 protected:
  // The clock and the sleep log go into the environment before a test builds its client, so the
  // engine's pauses are recorded instead of taking real time.
  EngineTest() {
    env.use_clock(clock);
    env.use_sleep_log(sleeps);
  }

  // Runs before the first fixture is constructed. That order matters because the initializer of
  // the api member dereferences server_. The authority is made first, since the server is built
  // from it, and TearDownTestSuite deletes the two in reverse order.
  static void SetUpTestSuite() {
    ca_ = new testing::TestCertificateAuthority();
    server_ = new testing::ObjectServer(*ca_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }

  testing::ObjectServer& server() { return *server_; }

  // An object of the session, kept for comparisons.
  std::string add(std::size_t size) {
    // The seed moves on with each object, so two objects of equal size in one test still differ in
    // content and a mix-up between them shows. The bytes go to the fake store before they are
    // moved into content_.
    std::string bytes = bytes_of(size, ++seed_);
    const std::string id = api->add_object(bytes);
    content_[id] = std::move(bytes);
    return id;
  }

  // The target depends on the id alone, so a test can find or plant the file before and after a
  // run. The part path comes from the engine's own part_file_of, which keeps planted part files
  // where the engine looks for them.
  fs::path target(const std::string& id) const { return dir.path() / "payload" / "data" / (id + ".bin"); }
  fs::path part(const std::string& id) const { return download_engine::part_file_of(target(id).string()); }

  download_engine::DownloadTargets targets_of(const std::vector<std::string>& ids) const {
    download_engine::DownloadTargets out;
    for (const auto& id : ids) out[testing::object_id(id)] = target(id).string();
    return out;
  }

  download_engine::DownloadTargets all_targets() const {
    std::vector<std::string> ids;
    for (const auto& o : api->resolution().objects) ids.push_back(o.storageObjectId.str());
    return targets_of(ids);
  }

  // Builds a client that accepts one object host and wraps it with progress reporting.
  // trust_test_ca and timeouts are read here, so a test must set them before it calls run(). The
  // callback captures this, so the client must not outlive the fixture.
  download_engine::StorageClient storage(std::uint64_t totalBytes, std::uint64_t totalObjects,
                                         std::uint64_t start) {
    download_engine::StorageClientOptions options;
    options.transport = server().transport_options();
    // Without the extra root, the server's certificate chains to nothing the client trusts, and
    // the TLS handshake fails.
    if (!trust_test_ca) options.transport.extra_roots_pem.clear();
    options.timeouts = timeouts;
    auto client = download_engine::build_storage_client({"objects-1.kestrune.test"}, env, options);
    EXPECT_TRUE(client.has_value());
    return download_engine::start_transfer_progress(
        std::move(*client),
        [this](download_engine::TransferProgress p) {
          // The engine's workers report from their own threads, so the append takes the lock that
          // readers of records also take.
          std::lock_guard lock(records_mutex);
          records.push_back(std::move(p));
        },
        totalBytes, totalObjects, start);
  }

  // A run over the session's objects (or only `ids`), as a transfer job
  // would start it.
  std::expected<download_api::DownloadProgress, DownloadSessionError> run(
      const std::vector<std::string>& ids = {}) {
    // Taken anew for each run, so a second run in the same test starts from what the store holds
    // by then. It is a local copy, and the filter below leaves the session itself untouched.
    download_api::ResolvedDownload resolution = api->resolution();
    download_engine::DownloadTargets targets = all_targets();
    if (!ids.empty()) {
      // Just the object list shrinks; totalBytes and totalObjects still describe the whole
      // session. Targets are narrowed to the same ids, so the two stay in step.
      std::erase_if(resolution.objects, [&](const download_api::ResolvedObject& o) {
        return std::find(ids.begin(), ids.end(), o.storageObjectId) == ids.end();
      });
      targets = targets_of(ids);
    }
    // Measured before the run starts, because the run itself changes the part files. The result is
    // the count that progress begins from: a 1000-byte part file makes the first record say 1000.
    const std::uint64_t start = download_engine::resume_bytes_on_disk(files, resolution, targets);
    auto client = storage(resolution.totalBytes, resolution.totalObjects, start);
    download_engine::DownloadWorkerContext context{std::move(client),
                                                   std::make_shared<download_api::StoreSession>(provider, api)};
    return download_engine::run_download(context, resolution, targets);
  }

  // Returns the highest count reported, or 0 with no records. It locks records_mutex, which is not
  // recursive, so a caller must not hold that lock already.
  std::uint64_t max_received() {
    std::lock_guard lock(records_mutex);
    std::uint64_t most = 0;
    for (const auto& r : records) most = std::max(most, r.receivedBytes);
    return most;
  }

  // Success means both things: the target has the exact bytes and the part file is gone, because
  // it was renamed onto the target rather than copied.
  void expect_downloaded(const std::string& id) {
    EXPECT_EQ(read_file(target(id)), content_.at(id)) << id;
    EXPECT_FALSE(fs::exists(part(id))) << id;
  }

  static inline testing::TestCertificateAuthority* ca_ = nullptr;
  static inline testing::ObjectServer* server_ = nullptr;

  testing::TempDir dir;
  // Members are built in the order they are declared, and the later ones need the earlier: api
  // takes the clock, provider takes *api, and env takes files. Moving one above what it uses would
  // hand it an object that is not yet constructed.
  testing::ManualClock clock;
  std::shared_ptr<testing::FakeDownloadApi> api = std::make_shared<testing::FakeDownloadApi>(*server_, clock);
  std::shared_ptr<testing::FakeSessionProvider> provider = std::make_shared<testing::FakeSessionProvider>(*api);
  std::shared_ptr<testing::SleepLog> sleeps = std::make_shared<testing::SleepLog>();
  testing::FaultInjectingFileSystem files;
  // The engine's disk, clock and pauses.
  testing::TestEnv env{files};
  // Long enough that an ordinary loopback transfer does not reach them. A test about a timeout
  // changes the one field it needs before calling run().
  download_engine::HttpTimeouts timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000),
                                         std::chrono::milliseconds(10000)};
  // Guards records, which the progress callback fills from the engine's threads.
  std::mutex records_mutex;
  std::vector<download_engine::TransferProgress> records;
  // The expected bytes by object id, compared with the disk in expect_downloaded and used to plant
  // true prefixes as part files.
  std::map<std::string, std::string> content_;
  unsigned seed_ = 0;
  bool trust_test_ca = true;
};

TEST_F(EngineTest, DownloadsInGroupsOfFourAndReportsEachGroup) {
  // Nine objects make groups of 4, 4 and 1. The sizes cover an empty object, a single byte,
  // exactly 1 MiB, a little over it, and several MiB.
  const std::vector<std::size_t> sizes = {0, 1, 1 << 20, (1 << 20) + 7, 3 << 20, 100, 65536, 5, 777};
  std::vector<std::string> ids;
  for (auto size : sizes) ids.push_back(add(size));

  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  EXPECT_EQ(result->status, download_api::DownloadStatus::Transferred);
  EXPECT_EQ(result->verifiedObjects, 9u);
  for (const auto& id : ids) expect_downloaded(id);

  // The empty object's target was made on disk first, so it needs no grant.
  const auto authorize = api->authorize_calls();
  // The nine objects ask for 3, 4 and 1 grants: the first group has four members, but its empty
  // object is left out of the request.
  ASSERT_EQ(authorize.size(), 3u);
  EXPECT_EQ(authorize[0].size(), 3u);
  EXPECT_EQ(authorize[1].size(), 4u);
  EXPECT_EQ(authorize[2].size(), 1u);
  const auto verify = api->verify_calls();
  // Verification counts 4, 4 and 1, since the empty object is reported to the store with its group
  // although it had no grant.
  ASSERT_EQ(verify.size(), 3u);
  EXPECT_EQ(verify[0].size(), 4u);
  EXPECT_EQ(verify[1].size(), 4u);
  EXPECT_EQ(verify[2].size(), 1u);
  EXPECT_EQ(verify[2][0].storageObjectId, ids[8]);

  // Starts at 1 because object 0 is the empty one. An empty string in ranges stands for a request
  // without a Range header, so each of these objects was fetched whole in a single request.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const auto stats = server().stats(ids[i]);
    EXPECT_EQ(stats.requests, 1);
    EXPECT_EQ(stats.ranges, std::vector<std::string>{""});
  }
  // Every byte received was counted once, and nothing else was.
  const std::uint64_t total = api->resolution().totalBytes;
  // Comes before the lock below, because max_received takes the same mutex and would deadlock
  // under it.
  EXPECT_EQ(max_received(), total);
  std::lock_guard lock(records_mutex);
  EXPECT_EQ(records.front(),
            download_engine::new_transfer_progress(download_engine::TransferStep::Authorize, 0, total, 9));
  // Four workers report their chunks, yet the count never goes down.
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].stage, download_engine::TransferStage::Downloading);
    EXPECT_EQ(records[i].totalObjects, 9u);
    EXPECT_GE(records[i].receivedBytes, records[i - 1].receivedBytes) << i;
  }
  // With no fault there is no retry, and so no pause.
  EXPECT_TRUE(sleeps->taken().empty());
}

TEST_F(EngineTest, ResumesAPartFileWithARangeRequest) {
  const std::string id = add((3 << 20) + 5);
  // The planted part is a true prefix of the object. The resumed file can match its hash only if
  // the engine appends after these 1000 bytes.
  write_file(part(id), std::string_view(content_[id]).substr(0, 1000));

  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  expect_downloaded(id);
  // The range starts at the size of the part file: 1000 bytes on disk cover offsets 0 to 999, so
  // the next one needed is 1000.
  EXPECT_EQ(server().stats(id).ranges, std::vector<std::string>{"bytes=1000-"});
  // The bytes already on disk count towards progress once, so the highest value is the object's
  // size and not the size minus 1000.
  EXPECT_EQ(max_received(), content_[id].size());
  std::lock_guard lock(records_mutex);
  EXPECT_EQ(records.front().receivedBytes, 1000u);
  // The second record must already be above the resumed count. at() throws if there is just one
  // record, instead of reading past the end.
  EXPECT_GT(records.at(1).receivedBytes, 1000u);
}

TEST_F(EngineTest, RetryableFaultsRetryWithAFreshGrantAfterAPause) {
  // second_range is the Range header expected on the retry, empty when nothing of the object was
  // kept.
  struct Case {
    ObjectFault fault;
    std::string second_range;
  };
  // A fault that cuts the body keeps what arrived: dropping after 100,000 of 300,000 bytes leaves
  // a part file of 100,000, so the retry asks for bytes=100000-. An error status brings no object
  // bytes, so its retry asks for the whole object.
  const std::vector<Case> cases = {
      {{FaultKind::DropAfter, 1, 0, 100'000}, "bytes=100000-"},
      {{FaultKind::ShortBody, 1, 0, 70'000}, "bytes=70000-"},
      {{FaultKind::Status, 1, 503, 0}, ""},
      {{FaultKind::Status, 1, 408, 0}, ""},
      {{FaultKind::Status, 1, 429, 0}, ""},
      {{FaultKind::Status, 1, 500, 0}, ""},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(add(300'000));
    server().add_fault(ids.back(), c.fault);
  }
  // A grant that arrives expired is not even tried.
  const std::string expired = add(1000);
  api->expire_next_grants(expired, 1);

  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expect_downloaded(ids[i]);
    const auto stats = server().stats(ids[i]);
    // Exactly two requests: the faulty one without a range, then the retry. The fault is set for
    // one request, so the second is answered normally.
    EXPECT_EQ(stats.ranges, (std::vector<std::string>{"", cases[i].second_range})) << i;
    // One grant came with the group's request and one was fetched for the retry, so the first
    // grant is not used again.
    EXPECT_EQ(api->authorizations(ids[i]), 2) << i;
  }
  expect_downloaded(expired);
  // One request against two grants shows that the expired grant was dropped before the storage was
  // contacted.
  EXPECT_EQ(server().stats(expired).requests, 1);
  EXPECT_EQ(api->authorizations(expired), 2);

  const auto pauses = sleeps->taken();
  // Six faulty objects and the one with the expired grant pause once each, which makes seven.
  EXPECT_EQ(pauses.size(), cases.size() + 1);
  // A first pause is drawn between one and two seconds, so the bounds are a range.
  // FiftyAttemptsAtMost checks how the range grows.
  for (auto pause : pauses) {
    EXPECT_GE(pause.count(), 1000);
    EXPECT_LE(pause.count(), 2000);
  }
  // Bytes kept from a cut transfer are not counted again by its retry: six objects of 300,000 and
  // one of 1000 end at 1,801,000.
  EXPECT_EQ(max_received(), api->resolution().totalBytes);
}

TEST_F(EngineTest, AStalledBodyIsAbandonedAndResumed) {
  // Short, so the test does not wait out the default of ten seconds or less; storage() reads it
  // when run() builds the client.
  timeouts.bodyStall = std::chrono::milliseconds(300);
  const std::string id = add(200'000);
  server().add_fault(id, {FaultKind::Stall, 1, 0, 20'000});

  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  expect_downloaded(id);
  // The 20,000 bytes that came before the stall stay in the part file, and the second request goes
  // on from there.
  EXPECT_EQ(server().stats(id).ranges, (std::vector<std::string>{"", "bytes=20000-"}));
  // The server is shared by the suite, so the held answer is let go before the next test uses it.
  server().release_stalls();
}

TEST_F(EngineTest, AServerOutsideTheTrustedRootsIsNeverSentARequest) {
  // Must be set before run(), where storage() decides which roots the client gets.
  trust_test_ca = false;
  const std::string id = add(1000);
  auto result = run();
  ASSERT_FALSE(result.has_value());
  // A failed handshake is retried like a lost connection, so the object ends with the same error
  // as one that used up its attempts.
  EXPECT_EQ(result.error(), DownloadSessionError(TransferError::GrantRenewalLimit));
  // The handshake comes before the HTTP request, so the server counts none however often the
  // client tried.
  EXPECT_EQ(server().stats(id).requests, 0);
  EXPECT_FALSE(fs::exists(part(id)));
}

TEST_F(EngineTest, AnAnswerThatNeverStartsIsAbandonedAndRetried) {
  // The retry opens a fresh connection whose handshake must fit in this
  // too, under the sanitizer on a loaded machine; the held answer waits it
  // out once.
  timeouts.head = std::chrono::milliseconds(1500);
  const std::string id = add(10'000);
  server().add_fault(id, {FaultKind::HoldHead, 1, 0, 0});

  auto result = run();
  // Done before the assertions, since a failing ASSERT leaves the test at once and the shared
  // server would keep holding the answer.
  server().release_stalls();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  expect_downloaded(id);
  EXPECT_EQ(api->authorizations(id), 2);
  EXPECT_EQ(sleeps->taken().size(), 1u);
}

TEST_F(EngineTest, TerminalAnswersEndTheObject) {
  struct Case {
    const char* name;
    ObjectFault fault;
    std::size_t part_before;  // bytes already in the part file
    TransferError error;
    std::optional<std::size_t> part_after;  // none: deleted or never made
  };
  // A refused answer leaves the part file as it was, so 1000 bytes stay 1000 and a later run can
  // resume. A wrong size or hash deletes it, because the bytes on disk can no longer be trusted as
  // a prefix. In the last case the hash covers the 1000 bytes from disk as well as the rest.
  const std::vector<Case> cases = {
      {"403", {FaultKind::Status, 1, 403, 0}, 0, TransferError::ObjectForbidden, std::nullopt},
      {"404", {FaultKind::Status, 1, 404, 0}, 1000, TransferError::ObjectNotFound, 1000},
      {"redirect not followed", {FaultKind::Status, 1, 302, 0}, 0, TransferError::RangeRejected, std::nullopt},
      {"206 without a range", {FaultKind::Status, 1, 206, 0}, 0, TransferError::RangeRejected, std::nullopt},
      {"200 to a range", {FaultKind::IgnoreRange, 1, 0, 0}, 1000, TransferError::RangeRejected, 1000},
      {"range from 0", {FaultKind::WrongContentRange, 1, 0, 0}, 1000, TransferError::RangeRejected, 1000},
      {"overlong body", {FaultKind::OverlongBody, 1, 0, 10}, 0, TransferError::SizeMismatch, std::nullopt},
      {"corrupt byte", {FaultKind::CorruptByte, 1, 0, 4242}, 0, TransferError::HashMismatch, std::nullopt},
      {"corrupt after resume",
       {FaultKind::CorruptByte, 1, 0, 4242},
       1000,
       TransferError::HashMismatch,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add(100'000);
    // With part_before at 0 no file is written at all, so an absent part file afterwards really
    // means deleted or never made, not an empty one left from here.
    if (c.part_before > 0) write_file(part(id), std::string_view(content_[id]).substr(0, c.part_before));
    server().add_fault(id, c.fault);
    // Limited to this object: those of the earlier cases failed and are still pending in the same
    // session, so a full run would take them up again.
    auto result = run({id});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DownloadSessionError(c.error));
    EXPECT_FALSE(fs::exists(target(id)));
    if (c.part_after) {
      EXPECT_EQ(fs::file_size(part(id)), *c.part_after);
    } else {
      EXPECT_FALSE(fs::exists(part(id)));
    }
    // One request per object: these answers are final, unlike the 408, 429, 500 and 503 of the
    // retry test.
    EXPECT_EQ(server().stats(id).requests, 1);
    // The calls of the whole test add up here, so an empty list means that no failed object so far
    // was reported to the store.
    EXPECT_TRUE(api->verify_calls().empty());
  }
  // A grant the storage finds expired is refused there, not retried.
  const std::string id = add(1000);
  // Set on the server and not on the api: the grant looks valid to the engine, so the request is
  // sent and the storage refuses it.
  server().expire_next_grants(id, 1);
  auto result = run({id});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DownloadSessionError(TransferError::ObjectForbidden));
  EXPECT_EQ(server().stats(id).refused, 1);
}

TEST_F(EngineTest, AnObjectThatFailedVerificationIsFetchedAfreshNextRun) {
  const std::string id = add(150'000);
  server().add_fault(id, {FaultKind::CorruptByte, 1, 0, 10});
  auto first = run();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), DownloadSessionError(TransferError::HashMismatch));

  auto second = run();
  ASSERT_TRUE(second.has_value()) << error_code(second.error());
  expect_downloaded(id);
  // Both requests are without a range. The first run deleted its part file after the hash
  // mismatch, so the second had nothing to resume.
  EXPECT_EQ(server().stats(id).ranges, (std::vector<std::string>{"", ""}));
}

TEST_F(EngineTest, FiftyAttemptsAtMost) {
  const std::string id = add(5000);
  // A count of -1 makes the fault apply to every request, so the object cannot succeed.
  server().add_fault(id, {FaultKind::Status, -1, 503, 0});

  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DownloadSessionError(TransferError::GrantRenewalLimit));
  EXPECT_EQ(server().stats(id).requests, 50);
  EXPECT_EQ(api->authorizations(id), 50);
  // A pause after each of the first 49 attempts, none after the fiftieth;
  // the doubling stops at a minute.
  const auto pauses = sleeps->taken();
  ASSERT_EQ(pauses.size(), 49u);
  // The pause for i lies between 1000 << i and twice that, both capped at 60,000: 1000 to 2000 for
  // i = 0, and 32,000 to 60,000 for i = 5. From i = 6 both bounds are 60,000, so ending the shift
  // at 16 changes no expectation.
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    const std::int64_t base = i < 16 ? std::int64_t{1000} << i : 60'000;
    EXPECT_GE(pauses[i].count(), std::min<std::int64_t>(base, 60'000)) << i;
    EXPECT_LE(pauses[i].count(), std::min<std::int64_t>(2 * base, 60'000)) << i;
  }
  EXPECT_EQ(pauses.back().count(), 60'000);
}

TEST_F(EngineTest, ARefusedTokenIsRenewedOnceForAllWorkers) {
  // Four objects fill one group, so four workers run side by side. Each gets a 503 and needs a
  // second grant.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(add(50'000));
    server().add_fault(ids.back(), {FaultKind::Status, 1, 503, 0});
  }
  // The token expires right after the group's grants were primed, so every
  // worker's renewal meets the refusal.
  api->revoke_token_after_authorizations(1);
  // Read before the run, because the renewal replaces the token the store accepts.
  const std::string first_token = api->accepted_token();

  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  for (const auto& id : ids) expect_downloaded(id);
  // The workers share one session, so the token renewed for one of them serves the others too.
  EXPECT_EQ(provider->renewals(), 1);
  // Just a lower bound: how many workers ask with the old token before the new one is there
  // depends on timing.
  EXPECT_GE(api->refusals(), 1);
  EXPECT_NE(api->accepted_token(), first_token);
  EXPECT_EQ(result->status, download_api::DownloadStatus::Transferred);
}

TEST_F(EngineTest, TokenRefusalsEndAsTheirCodes) {
  {
    SCOPED_TRACE("priming refused after the renewal");
    add(1000);
    api->refuse_every_token(true);
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_code(result.error()), "DOWNLOADER_AUTH_REQUIRED");
    EXPECT_EQ(provider->renewals(), 1);
    // One request with the old token and one with the renewed token. The second refusal is final
    // and no further renewal is tried.
    EXPECT_EQ(api->authorize_calls().size(), 2u);
    api->refuse_every_token(false);
  }
  {
    SCOPED_TRACE("a renewal during the transfer that the store refuses");
    const std::string id = add(1000);
    server().add_fault(id, {FaultKind::Status, 1, 503, 0});
    api->revoke_token_after_authorizations(1);
    provider->fail_renewals(ApiError::Authentication);
    // Limited to the new object, since the one from the first block is still pending. The refusal
    // now meets a worker in mid-transfer, and the code differs from the one for a refusal while
    // the group's grants are requested.
    auto result = run({id});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_code(result.error()), "DOWNLOAD_CONTROL_PLANE_REJECTED");
  }
}

TEST_F(EngineTest, StoreRefusalsOfGrantsAndVerification) {
  const std::string id = add(1000);
  // Nothing resets the failure between runs: it is spent on the first run, so the second gets as
  // far as verification.
  api->fail_authorizations(ApiError::Unavailable);
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_code(result.error()), "DOWNLOAD_API_UNAVAILABLE");

  api->fail_verifications(ApiError::Entitlement);
  result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_code(result.error()), "DOWNLOAD_ENTITLEMENT_UNAVAILABLE");
  expect_downloaded(id);  // the file stays for the next run

  result = run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(server().stats(id).requests, 1);  // verified on disk, not fetched again
}

TEST_F(EngineTest, AGrantForAnotherObjectEndsTheRun) {
  add(1000);
  // The grant says 1001 bytes where the session says 1000. Such a disagreement ends the run with a
  // session error and not with an object's transfer error.
  api->rewrite_grants([](download_api::DownloadGrant& g) { g.sizeBytes += 1; });
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_code(result.error()), "DOWNLOAD_SESSION_STATE_INVALID");
}

TEST_F(EngineTest, GrantUrlsAndHeadersAreChecked) {
  struct Case {
    const char* name;
    std::function<void(download_api::DownloadGrant&)> rewrite;
    // No value means that the rewritten grant is accepted and the object downloads.
    std::optional<TransferError> error;
  };
  // The replacement is captured by value, since the returned function outlives this call. It swaps
  // the first from.size() characters, so it relies on the URL starting with exactly that scheme
  // and host.
  auto replace_host = [](std::string replacement) {
    return [replacement](download_api::DownloadGrant& g) {
      const std::string from = "https://objects-1.kestrune.test";
      g.url.replace(0, from.size(), replacement);
    };
  };
  // The host is compared after parsing, so upper case and an explicit :443 are accepted, while
  // :8443 is not. Header names are matched without regard to case, and an empty value is allowed.
  const std::vector<Case> cases = {
      {"http", replace_host("http://objects-1.kestrune.test"), TransferError::UrlForbidden},
      {"user info", replace_host("https://u:p@objects-1.kestrune.test"), TransferError::UrlForbidden},
      {"explicit port", replace_host("https://objects-1.kestrune.test:8443"), TransferError::UrlForbidden},
      {"ip host", replace_host("https://127.0.0.1"), TransferError::UrlForbidden},
      {"hex ip host", replace_host("https://0x7f.1"), TransferError::UrlForbidden},
      {"other host", replace_host("https://objects-2.kestrune.test"), TransferError::UrlForbidden},
      {"default port", replace_host("https://OBJECTS-1.kestrune.test:443"), std::nullopt},
      // The parser reads the backslash as a path separator; the host it
      // checked is the host contacted, so the request lands on our server
      // under an unknown path.
      {"backslash", replace_host("https://objects-1.kestrune.test\\@objects-2.kestrune.test"),
       TransferError::ObjectNotFound},
      {"header outside x-amz-", [](download_api::DownloadGrant& g) { g.headers.emplace_back("Content-Type", "x"); },
       TransferError::HeaderForbidden},
      {"header value with a line end",
       [](download_api::DownloadGrant& g) { g.headers.emplace_back("x-amz-meta", "a\r\nHost: evil"); },
       TransferError::HeaderForbidden},
      {"upper-case signed header",
       [](download_api::DownloadGrant& g) { g.headers.emplace_back("X-AMZ-Date", "20260101T000000Z"); },
       std::nullopt},
      {"empty header value", [](download_api::DownloadGrant& g) { g.headers.emplace_back("x-amz-empty", ""); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add(1000);
    // Takes the place of the previous case's rewrite. If rewrites added up, the later cases that
    // expect success would fail.
    api->rewrite_grants(c.rewrite);
    auto result = run({id});
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), DownloadSessionError(*c.error));
      // The backslash case does send a request, to the checked host, and gets a 404. The others
      // must be refused before the server sees anything.
      if (*c.error != TransferError::ObjectNotFound) {
        EXPECT_EQ(server().stats(id).requests, 0);
      }
    } else {
      ASSERT_TRUE(result.has_value()) << error_code(result.error());
      expect_downloaded(id);
    }
  }
}

TEST_F(EngineTest, LocalFailuresEndAsLocalIoFailed) {
  struct Case {
    testing::FsOp op;
    bool on_part;  // the fault hits the part file (else the target's directory)
    bool part_kept;
  };
  // Making the folder and opening the part file come before the part file exists, so nothing is
  // left. From the first append on the file is there and is kept for the next run.
  const std::vector<Case> cases = {
      {testing::FsOp::CreateDirectory, false, false},
      {testing::FsOp::OpenWritable, true, false},
      {testing::FsOp::Append, true, true},
      {testing::FsOp::Sync, true, true},
      {testing::FsOp::Rename, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const std::string id = add(2 << 20);
    const std::string part_file = part(id).string();
    const std::string dir_path = target(id).parent_path().string();
    // A rule returns 0 to let the operation through or an errno to fail it. It refers to this
    // iteration's variables, so it is cleared before the iteration ends.
    files.add_rule([&](testing::FsOp op, std::string_view path) -> int {
      if (op != c.op) return 0;
      // A rename is seen as "from -> to".
      const bool on_part = path == part_file || path.starts_with(part_file + " -> ");
      return (c.on_part ? on_part : path == dir_path) ? EIO : 0;
    });
    // verify_calls adds up over the cases, and the second run of each case adds to it, so the
    // count is compared with the one before this run.
    const std::size_t verified_before = api->verify_calls().size();
    auto result = run({id});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DownloadSessionError(TransferError::LocalIoFailed));
    EXPECT_EQ(api->verify_calls().size(), verified_before);  // never reported unflushed
    EXPECT_EQ(fs::exists(part(id)), c.part_kept);
    files.clear_rules();

    // Whatever was left, the next run finishes the object.
    auto again = run({id});
    ASSERT_TRUE(again.has_value()) << error_code(again.error());
    expect_downloaded(id);
  }
}

// Small objects' flushes are gathered over many groups, yet no part file is
// renamed onto its target before it was flushed, and the groups never
// overlap: the store hears of each group, in order, before the next one is
// authorised.
TEST_F(EngineTest, SmallObjectsAreFlushedBeforeTheirRenameAndGroupsNeverOverlap) {
  std::vector<std::string> ids;
  // Seventy objects make 17 groups of four and one of two, hence the 18 verify calls below.
  for (std::size_t i = 0; i < 70; ++i) ids.push_back(add(100 + i));
  std::mutex mutex;
  std::set<std::string> flushed;
  std::set<std::string> renamed;
  std::vector<std::string> problems;
  // This rule just observes and returns 0 throughout. It can be called from several threads, so
  // its sets are guarded by the mutex.
  files.add_rule([&](testing::FsOp op, std::string_view path) -> int {
    std::lock_guard lock(mutex);
    if (op == testing::FsOp::Sync) flushed.insert(std::string(path));
    if (op != testing::FsOp::Rename) return 0;
    // A rename is seen as "from -> to", and the part before the arrow is the path that the flush
    // was recorded under.
    const std::string from(path.substr(0, path.find(" -> ")));
    if (!flushed.contains(from)) problems.push_back("renamed before its flush: " + from);
    renamed.insert(from);
    return 0;
  });

  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  EXPECT_EQ(result->verifiedObjects, 70u);
  for (const auto& id : ids) expect_downloaded(id);
  std::lock_guard lock(mutex);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(renamed.size(), 70u);

  const auto verify = api->verify_calls();
  ASSERT_EQ(verify.size(), 18u);
  std::vector<std::string> reported;
  for (const auto& call : verify) {
    EXPECT_LE(call.size(), 4u);
    for (const auto& object : call) reported.push_back(object.storageObjectId.str());
  }
  // Joined together, the calls list the ids in the order they were added: the groups follow the
  // session's order and skip or repeat nothing.
  EXPECT_EQ(reported, ids);
  std::vector<std::string> alternating;
  for (std::size_t i = 0; i < 18; ++i) alternating.insert(alternating.end(), {"authorize", "verify"});
  EXPECT_EQ(api->call_order(), alternating);
}

// A batch of small objects is flushed behind the run's back; a flush that
// fails there still ends the run with LocalIoFailed, renames nothing of its
// batch, and the next run finishes every object.
TEST_F(EngineTest, AFailedFlushOfABatchEndsTheRunAndTheNextRunFinishesIt) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 70; ++i) ids.push_back(add(100 + i));
  // Object 10 is in the third group of four, so there are objects before and after it when its
  // flush fails.
  const std::string failing = part(ids[10]).string();
  files.add_rule([&](testing::FsOp op, std::string_view path) -> int {
    return op == testing::FsOp::Sync && path == failing ? EIO : 0;
  });

  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DownloadSessionError(TransferError::LocalIoFailed));
  // The bytes had arrived, but without a flush they stay under the part name, where the next run
  // finds them.
  EXPECT_FALSE(fs::exists(target(ids[10])));
  EXPECT_TRUE(fs::exists(part(ids[10])));
  files.clear_rules();

  auto again = run();
  ASSERT_TRUE(again.has_value()) << error_code(again.error());
  // The count covers the whole session, so it is 70 whichever objects the second run had to finish
  // itself.
  EXPECT_EQ(again->verifiedObjects, 70u);
  for (const auto& id : ids) expect_downloaded(id);
}

TEST_F(EngineTest, ACompletePartFileIsPromotedWithoutAnotherTransfer) {
  const std::string id = add(1 << 20);
  const std::string part_file = part(id).string();
  files.add_rule([&](testing::FsOp op, std::string_view path) -> int {
    // Failing just the rename leaves a part file with all the bytes and no target, the state that
    // the second run has to recognise.
    return op == testing::FsOp::Rename && path.starts_with(part_file + " -> ") ? EIO : 0;
  });
  ASSERT_FALSE(run().has_value());
  ASSERT_EQ(fs::file_size(part(id)), 1u << 20);
  files.clear_rules();

  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  expect_downloaded(id);
  // The count spans both runs, so the second run sent no request for the object.
  EXPECT_EQ(server().stats(id).requests, 1);
  // Found complete before the run: no grant was needed for it.
  EXPECT_EQ(api->authorizations(id), 1);
}

TEST_F(EngineTest, ACompletePartFileThatFailsTheCheckIsDeletedAndFetchedAgain) {
  const std::string id = add(4096);
  // The size is right and the content wrong, so only the hash can reveal it.
  write_file(part(id), std::string(4096, 'z'));
  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  expect_downloaded(id);
  // A single request without a range, in the same run: the bad part file is deleted and the object
  // fetched whole, and the run does not fail.
  EXPECT_EQ(server().stats(id).ranges, std::vector<std::string>{""});
}

TEST_F(EngineTest, AnExistingTargetIsCheckedAndABadOneDeleted) {
  const std::string good = add(3000);
  const std::string bad = add(3000);
  write_file(target(good), content_[good]);
  // Has the right size too, so the hash must decide. Unlike a bad part file, a bad target ends the
  // run with an error, and the following run fetches the object.
  write_file(target(bad), std::string(3000, 'q'));
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DownloadSessionError(TransferError::HashMismatch));
  EXPECT_FALSE(fs::exists(target(bad)));
  EXPECT_EQ(server().stats(good).requests, 0);

  result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  expect_downloaded(bad);
}

TEST_F(EngineTest, ProgressNeverPassesTheTotalWhenAVerifiedObjectIsFetchedAgain) {
  // Verified by the store, yet its target is gone: it is downloaded again.
  const std::string gone = add(3000);
  const std::string pending = add(2000);
  api->mark_verified(gone);
  auto result = run();
  ASSERT_TRUE(result.has_value()) << error_code(result.error());
  expect_downloaded(gone);
  expect_downloaded(pending);
  std::lock_guard lock(records_mutex);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().receivedBytes, 0u);  // nothing of either is on disk yet
  std::uint64_t most = 0;
  for (const auto& r : records) {
    EXPECT_LE(r.receivedBytes, r.totalBytes) << json::enum_text(r.step);
    most = std::max(most, r.receivedBytes);
  }
  // 3000 and 2000 bytes: the object fetched again counts like the pending one, and the total is
  // reached without being passed.
  EXPECT_EQ(most, 5000u);
}

TEST_F(EngineTest, NothingLeftToDoAnswersWithoutTheStore) {
  const std::string id = add(2000);
  api->mark_verified(id);
  write_file(target(id), content_[id]);
  auto result = run();
  ASSERT_TRUE(result.has_value());
  // The answer is made from the session's own figures: one object of one and 2000 bytes of 2000,
  // both verified.
  EXPECT_EQ(*result, (download_api::DownloadProgress{testing::session_id(api->session_id()),
                                                     download_api::DownloadStatus::Transferred, 1, 2000, 1, 2000}));
  EXPECT_TRUE(api->authorize_calls().empty());
  EXPECT_TRUE(api->verify_calls().empty());

  // A verified object with a complete part file but no target: promoted by
  // the tidy-up, after its check, and again nothing to ask the store.
  fs::rename(target(id), part(id));
  result = run();
  ASSERT_TRUE(result.has_value());
  expect_downloaded(id);
  EXPECT_TRUE(api->authorize_calls().empty());

  // Complete on disk while the store's byte count disagrees.
  download_api::ResolvedDownload odd = api->resolution();
  // One less than the 2000 bytes that are on disk and verified, so with nothing left to transfer
  // the figures cannot add up.
  odd.verifiedBytes -= 1;
  // run_download is called directly because run() would take a fresh resolution. The zero totals
  // just feed progress records, which this part does not examine.
  download_engine::DownloadWorkerContext context{storage(0, 0, 0),
                                                 std::make_shared<download_api::StoreSession>(provider, api)};
  auto invalid = download_engine::run_download(context, odd, all_targets());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(error_code(invalid.error()), "DOWNLOAD_SESSION_STATE_INVALID");
  auto empty = download_engine::run_download(context, odd, {});
  ASSERT_FALSE(empty.has_value());
}

TEST_F(EngineTest, APendingObjectWithoutATargetEndsTheRunAfterEarlierGroups) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(add(100 + i));
  download_api::ResolvedDownload resolution = api->resolution();
  download_engine::DownloadTargets targets = all_targets();
  // The ninth object is alone in the third group. Without its target that group fails before its
  // grants are requested, hence two authorize and two verify calls.
  targets.erase(testing::object_id(ids[8]));
  download_engine::DownloadWorkerContext context{storage(0, 0, 0),
                                                 std::make_shared<download_api::StoreSession>(provider, api)};
  auto result = download_engine::run_download(context, resolution, targets);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_code(result.error()), "DOWNLOAD_SESSION_STATE_INVALID");
  EXPECT_EQ(api->verify_calls().size(), 2u);
  EXPECT_EQ(api->authorize_calls().size(), 2u);
  for (int i = 0; i < 8; ++i) expect_downloaded(ids[i]);
}

// The first failure stops the run: a worker in its pause is woken and ends,
// and the run returns the failure, not the interruption, once every worker
// has been joined.
TEST_F(EngineTest, AFailureEndsPausesInProgress) {
  // Makes pauses block until they are cancelled, so the waiting worker stays in its pause until
  // the failure wakes it.
  sleeps->block = true;
  const std::string waiting = add(10'000);
  server().add_fault(waiting, {FaultKind::Status, -1, 503, 0});
  const std::string failing = add(10'000);
  const std::string failing_part = part(failing).string();
  files.add_rule([&](testing::FsOp op, std::string_view path) -> int {
    // Both objects are in one group and have their own workers. Holding this append until the
    // other worker pauses fixes the order, so the failure surely meets a pause in progress.
    if (op != testing::FsOp::Append || path != failing_part) return 0;
    sleeps->wait_for_active();  // the other worker is pausing now
    return ENOSPC;
  });

  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DownloadSessionError(TransferError::LocalIoFailed));
  std::lock_guard lock(sleeps->mutex);
  // No pause is left once run() has returned, and the single one was ended by cancellation. The
  // waiting object therefore had no second request.
  EXPECT_EQ(sleeps->active, 0);
  EXPECT_EQ(sleeps->cancellations, 1);
  EXPECT_EQ(server().stats(waiting).requests, 1);
}

TEST_F(EngineTest, AFailureCancelsTransfersInFlight) {
  timeouts.bodyStall = std::chrono::milliseconds(120'000);  // only the cancel can end it
  const std::string stalled = add(500'000);
  server().add_fault(stalled, {FaultKind::Stall, 1, 0, 30'000});
  const std::string failing = add(10'000);
  const std::string failing_part = part(failing).string();
  const fs::path stalled_part = part(stalled);
  files.add_rule([&](testing::FsOp op, std::string_view path) -> int {
    if (op != testing::FsOp::Append || path != failing_part) return 0;
    // The failure comes once the stalled transfer is under way on both
    // ends: the server stalls and the client has opened its part file.
    while (server().stalled() == 0 || !fs::exists(stalled_part)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ENOSPC;
  });

  auto result = run();
  // Before the assertions, so that a failing one does not leave the shared server stalled.
  server().release_stalls();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DownloadSessionError(TransferError::LocalIoFailed));
  // What arrived before the cancel is kept for the next run, and counted.
  ASSERT_TRUE(fs::exists(part(stalled)));
  const auto kept = fs::file_size(part(stalled));
  // An upper bound, since the cancel may come before all 30,000 bytes sent by the server were
  // written.
  EXPECT_LE(kept, 30'000u);
  // The failing object's append wrote nothing, so the whole count belongs to the stalled one and
  // equals its part file.
  EXPECT_EQ(max_received(), kept);
  EXPECT_EQ(read_file(part(stalled)), content_[stalled].substr(0, kept));
  files.clear_rules();

  auto again = run();
  ASSERT_TRUE(again.has_value()) << error_code(again.error());
  expect_downloaded(stalled);
  expect_downloaded(failing);
}

// The engine finds a target's part file from the target alone; the
// installation's layout names it from the payload and the manifest path. A
// resumed or committed installation relies on both naming the same file,
// for a file at the top, one in folders, and one whose name is too long to
// take ".part".
TEST(PartFiles, TheEngineWritesWhereTheLayoutLooks) {
  const Sha256Digest hash = testing::digest(std::string(64, 'a'));
  // The last name has 252 characters; with ".part" it would have 257, over the usual limit of 255
  // for a file name.
  const std::vector<FileRecord> files{
      {"top.bin", "00000000-0000-4000-8000-000000000001", hash, 1},
      {"dir/sub/x.pak", "00000000-0000-4000-8000-000000000002", hash, 1},
      {"dir/" + std::string(252, 'n'), "00000000-0000-4000-8000-000000000003", hash, 1},
  };
  const auto layout = installation::build_installation_layout(installation::InstallationRoot("/games/Title"),
                                                              "3f1c2b7a-9d4e-4f10-8a2b-6c7d8e9f0a1b", files);
  ASSERT_TRUE(layout);
  // Compares the full paths as strings, so a difference in separators or in the shortened name
  // would fail here too.
  for (const installation::PlanEntry& e : layout->entries) {
    EXPECT_EQ(download_engine::part_file_of(installation::entry_target(*layout, e)),
              installation::entry_part(*layout, e))
        << e.path;
  }
  const std::string long_part = installation::entry_part(*layout, layout->entries[2]);
  EXPECT_TRUE(long_part.ends_with(".part"));
  // The long name is not found whole in the part path, which shows that the shortened form was
  // used and not the plain name with a suffix.
  EXPECT_EQ(long_part.find(std::string(252, 'n')), std::string::npos);
}

}  // namespace
}  // namespace kestrune
