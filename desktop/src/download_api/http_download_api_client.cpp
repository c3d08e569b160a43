/*
 * Carries out the download calls as blocking POST requests and turns each answer into checked
 * records or one ApiError. Arguments are checked before sending, and answers are checked against
 * them before they are returned. The first resolution drives the exchange itself to log each step;
 * the other calls share one road that maps failures. Update and upgrade resolutions also go
 * through that road, but on a second thread, which fills a block stream while the calling thread
 * parses it.
 */
#include "download_api/http_download_api_client.h"

#include <future>
#include <system_error>

#include "common/text.h"
#include "download_api/api_common.h"
#include "download_api/grants.h"
#include "download_api/resolution.h"
#include "download_api/update_resolution.h"

namespace kestrune::download_api {

// Checks nothing itself: the factory below passes in parts that have already been parsed. `env` is
// kept as a pointer, so it must outlive the client.
HttpDownloadApiClient::HttpDownloadApiClient(url::Url baseUrl, std::unique_ptr<net::HttpClient> http,
                                             ManifestPublicKey manifestKey, platform::Env& env)
    : base_url_(std::move(baseUrl)), http_(std::move(http)), manifest_key_(manifestKey), env_(&env) {}

std::expected<std::unique_ptr<HttpDownloadApiClient>, ApiError> new_download_api_client(
    std::string_view baseUrlText, std::string_view publicKeyText, net::HttpClientConfig http, platform::Env& env) {
  auto base = parse_download_api_base_url(baseUrlText);
  if (!base) return std::unexpected(base.error());
  // Set after the caller's settings arrive, so a configuration cannot turn it off.
  http.https_only = true;
  auto client = net::HttpClient::create(std::move(http));
  if (!client) return std::unexpected(ApiError::Unavailable);
  auto key = parse_manifest_public_key(publicKeyText);
  if (!key) return std::unexpected(key.error());
  return std::make_unique<HttpDownloadApiClient>(std::move(*base), std::move(*client), *key, env);
}

// Both checks come before any sending. A bad endpoint is reported ahead of a bad token, since the
// URL is joined first.
std::expected<std::string, ApiError> HttpDownloadApiClient::prepare(std::string_view relative,
                                                                    std::string_view token) const {
  auto url = join_download_endpoint(base_url_, relative);
  if (!url) return std::unexpected(url.error());
  if (!is_sendable_token(token)) return std::unexpected(ApiError::Authentication);
  return url->href();
}

// The transport error is handed back unmapped, because the first resolution logs its message while
// the shared road reduces it to Unavailable.
HttpDownloadApiClient::Exchange HttpDownloadApiClient::post(const std::string& url, std::string_view token,
                                                            std::optional<std::string> body, bool read_error_body,
                                                            BlockStream* body_stream) const {
  net::HttpRequest request = api_request("POST", url, token, std::move(body));
  request.read_error_body = read_error_body;
  request.body_stream = body_stream;
  return http_->send(request);
}

// Failures are tested in a fixed order: endpoint, token, unwritable body, transport, status, then
// a broken body. Here a missing `body` means that writing it failed; a request meant to have no
// body, as in the first resolution, must call post directly.
std::expected<net::HttpResponse, ApiError> HttpDownloadApiClient::post_expecting_answer(
    std::string_view relative, std::string_view token, std::optional<std::string> body, bool read_error_envelope,
    BlockStream* body_stream) const {
  auto url = prepare(relative, token);
  if (!url) return std::unexpected(url.error());
  // A text that is not UTF-8 cannot be sent as JSON: the request cannot be built.
  if (!body) return std::unexpected(ApiError::Unavailable);
  auto response = post(*url, token, std::move(body), read_error_envelope, body_stream);
  if (!response) return std::unexpected(ApiError::Unavailable);
  if (!net::is_success_status(response->status)) {
    // The same flag asked for the error body in the request, so the envelope is consulted only
    // when its body was requested.
    return std::unexpected(read_error_envelope ? map_error_response(*response) : map_status(response->status));
  }
  // The status can be 2xx and the body still break off while being received; such a partial body
  // is not handed on.
  if (response->body_error) return std::unexpected(ApiError::InvalidResponse);
  return std::move(*response);
}

// Passes no stream, so the body is in the response and can be moved out whole.
std::expected<std::string, ApiError> HttpDownloadApiClient::post_expecting_body(std::string_view relative,
                                                                                std::string_view token,
                                                                                std::optional<std::string> body,
                                                                                bool read_error_envelope) const {
  auto answer = post_expecting_answer(relative, token, std::move(body), read_error_envelope, nullptr);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

// Works in stages: prepare, send, status, body, parse, validate. Each failure returns at once, so
// the last diagnostic line written shows how far the call came.
std::expected<ResolvedDownload, ApiError> HttpDownloadApiClient::resolve_download(
    std::string_view accessToken) const {
  auto url = prepare("downloads/resolve", accessToken);
  if (!url) return std::unexpected(url.error());
  // No body is passed, and the error body is requested because a refusal is mapped from the whole
  // response below.
  auto response = post(*url, accessToken, std::nullopt, /*read_error_body=*/true);
  if (!response) {
    env_->diagnostic("DEBUG_RESOLVE_SEND_ERROR: " + text::escape_controls(response.error().message));
    return std::unexpected(ApiError::Unavailable);
  }
  env_->diagnostic("DEBUG_RESOLVE_STATUS: " + net::status_with_reason(response->status));
  if (!net::is_success_status(response->status)) return std::unexpected(map_error_response(*response));
  if (response->body_error) {
    env_->diagnostic("DEBUG_RESOLVE_TEXT_READ_ERROR: " + text::escape_controls(*response->body_error));
    return std::unexpected(ApiError::InvalidResponse);
  }
  // The body is taken over, not copied (a large release's answer is held
  // once), and decoded again only when it is not UTF-8.
  std::string body = std::move(response->body);
  if (!text::is_valid_utf8(body)) body = text::utf8_lossy(body);
  // This is the length of the text about to be parsed; after a lossy decoding it can differ from
  // the number of bytes received.
  env_->diagnostic("DEBUG_RESOLVE_BODY_LENGTH: " + std::to_string(body.size()));
  auto wire = json::read<ResolveWire>(body, kResolveAnswerOptions);
  if (!wire) {
    log_resolve_json_error(wire.error(), *env_);
    return std::unexpected(ApiError::InvalidResponse);
  }
  // Logged here because the next step moves the wire record away.
  env_->diagnostic("DEBUG_RESOLVE_WIRE_PARSED: session_id=" + text::escape_controls(wire->session.id) +
                   " objects_len=" + std::to_string(wire->objects.size()));
  return validate_resolution(manifest_key_, std::move(*wire), "INITIAL", true, *env_);
}

// Shared by updates and upgrades: `Wire` selects the reader and the meaning of an answer without a
// release to fetch, and `expectedKind` goes to the check of an available one. The reading runs on
// the calling thread and the exchange on another, and both have ended before the result is judged.
template <typename Wire, typename Result>
std::expected<Result, ApiError> HttpDownloadApiClient::resolve_change(std::string_view relative,
                                                                      std::string_view token,
                                                                      std::string_view installedReleaseId,
                                                                      std::string_view installedManifestSha256,
                                                                      std::string_view expectedKind) const {
  // Comes first, so bad arguments cost neither a thread nor a request.
  if (auto ok = check_installed_release_arguments(installedReleaseId, installedManifestSha256); !ok) {
    return std::unexpected(ok.error());
  }
  // Declared outside the block so that the parsed records outlive the stream they were read from.
  std::expected<Wire, json::Error> wire;
  {
    // The answer (two manifests of megabytes each for a large release) is
    // read here while another thread receives it, block by block, each
    // block let go once read: the reading ends soon after the last byte
    // instead of starting then, and the answer and the manifests' texts
    // taken out of it are not held whole together. (The records read stay
    // on this thread's heap; the blocks are pages of their own.) What the
    // exchange says comes first: the reading counts only for a whole 2xx
    // answer.
    BlockStream blocks;
    std::optional<std::string> request_body = json::write(
        UpdateResolutionRequest{std::string(installedReleaseId), std::string(installedManifestSha256)});
    // Captures by reference and moves `request_body` away, so it can run only once. The locals it
    // uses must live until it has finished.
    const auto exchange = [&] {
      // The stream ends however the exchange ends, so the reading always
      // ends too.
      struct EndsStream {
        BlockStream& blocks;
        // Also covers the returns that come before anything is sent, such as a token that cannot
        // be sent. Without it the reader would wait for blocks that never come.
        ~EndsStream() { blocks.end(); }
      } const ends{blocks};
      return post_expecting_answer(relative, token, std::move(request_body), /*read_error_envelope=*/false,
                                   &blocks);
    };
    std::optional<std::expected<net::HttpResponse, ApiError>> answer;
    // Declared after the stream and the request body, hence destroyed before them. The destructor
    // of a std::async future waits for its thread, so even an exception during the reading cannot
    // leave that thread using dead locals.
    std::future<std::expected<net::HttpResponse, ApiError>> exchanging;
    try {
      // The launch policy matters: a deferred task would start only at get(), after a reading that
      // itself waits for the task's blocks.
      exchanging = std::async(std::launch::async, exchange);
    } catch (const std::system_error&) {
      // No thread to be had: the whole answer first, then its reading.
      answer = exchange();
    }
    if constexpr (std::is_same_v<Wire, UpdateResolutionWire>) {
      wire = read_update_resolution_wire(blocks);
    } else {
      wire = read_upgrade_resolution_wire(blocks);
    }
    // `answer` is already set when the exchange ran on this thread; otherwise get() waits for the
    // other thread and takes its result.
    if (!answer) answer = exchanging.get();
    // A refused exchange leaves the stream without a whole answer, so `wire` would usually hold a
    // parse error. Returning the exchange's error first keeps the real cause from turning into
    // InvalidResponse.
    if (!*answer) return std::unexpected(answer->error());
  }
  if (!wire) return std::unexpected(ApiError::InvalidResponse);

  // An answer offering a release takes the same road for both kinds; the two differ only when none
  // is offered.
  if (auto* available = std::get_if<AvailableWire>(&*wire)) {
    auto checked = check_available_resolution(manifest_key_, std::move(*available), installedReleaseId,
                                              installedManifestSha256, expectedKind, *env_);
    if (!checked) return std::unexpected(checked.error());
    return Result{std::move(*checked)};
  }
  if constexpr (std::is_same_v<Wire, UpdateResolutionWire>) {
    auto& up_to_date = std::get<UpToDateWire>(*wire);
    // Even without a download the release record is checked, since it is handed to the caller.
    if (auto ok = check_up_to_date_release(up_to_date.release); !ok) return std::unexpected(ok.error());
    return Result{UpToDate{std::move(up_to_date.release)}};
  } else {
    // For upgrades, an answer that parsed but offers no release means Pending, and nothing more of
    // it is passed on.
    return Result{Pending{}};
  }
}

std::expected<UpdateResolution, ApiError> HttpDownloadApiClient::resolve_update_download(
    std::string_view accessToken, std::string_view installedReleaseId,
    std::string_view installedManifestSha256) const {
  return resolve_change<UpdateResolutionWire, UpdateResolution>(
      "downloads/updates/resolve", accessToken, installedReleaseId, installedManifestSha256, "UPDATE");
}

std::expected<UpgradeResolution, ApiError> HttpDownloadApiClient::resolve_upgrade_download(
    std::string_view accessToken, std::string_view installedReleaseId,
    std::string_view installedManifestSha256) const {
  return resolve_change<UpgradeResolutionWire, UpgradeResolution>(
      "upgrades/download/resolve", accessToken, installedReleaseId, installedManifestSha256, "UPGRADE");
}

std::expected<std::vector<DownloadGrant>, ApiError> HttpDownloadApiClient::authorize_objects(
    std::string_view accessToken, std::string_view sessionId,
    const std::vector<std::string>& storageObjectIds) const {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  // The session id goes into the request path as it stands, so its form is checked before the path
  // is built.
  if (!require_uuid_v4(sessionId)) return invalid;
  if (storageObjectIds.empty() || storageObjectIds.size() > 25) return invalid;
  for (const auto& id : storageObjectIds) {
    if (!require_uuid_v4(id)) return invalid;
  }
  auto text = post_expecting_body("downloads/" + std::string(sessionId) + "/authorizations", accessToken,
                                  json::write(AuthorizationRequest{storageObjectIds}),
                                  /*read_error_envelope=*/true);
  if (!text) return std::unexpected(text.error());
  auto answer = json::read<AuthorizationResponse>(*text);
  if (!answer) return invalid;
  // Together with the refusal of unknown and repeated ids in the conversion, equal counts mean
  // that each requested id is answered exactly once. For a request of A and B, the answer A fails
  // here and A, A fails there. The requested ids must therefore be distinct.
  if (answer->transfers.size() != storageObjectIds.size()) return invalid;
  return grants_from_transfers(std::move(answer->transfers), storageObjectIds, env_->clock());
}

// Accepts 1 to 25 objects. A refusal is mapped by status alone, as the error envelope is not asked
// for.
std::expected<DownloadProgress, ApiError> HttpDownloadApiClient::verify_objects(
    std::string_view accessToken, std::string_view sessionId, const std::vector<ObjectRef>& objects) const {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  if (!require_uuid_v4(sessionId) || objects.empty() || objects.size() > 25) return invalid;
  auto text = post_expecting_body("downloads/" + std::string(sessionId) + "/verifications", accessToken,
                                  json::write(VerificationRequest{objects}));
  if (!text) return std::unexpected(text.error());
  auto progress = json::read<DownloadProgress>(*text);
  if (!progress) return invalid;
  // An answer about another session is refused, so its progress cannot be credited to this one.
  if (progress->sessionId.text() != sessionId) return invalid;
  if (progress->status != DownloadStatus::Transferred && progress->status != DownloadStatus::Active) {
    return invalid;
  }
  // Equality is allowed: 10 of 10 verified passes, 11 of 10 does not. The byte counts follow the
  // same rule.
  if (progress->verifiedObjects > progress->totalObjects) return invalid;
  if (progress->verifiedBytes > progress->totalBytes) return invalid;
  return std::move(*progress);
}

std::expected<InstallationCompletion, ApiError> HttpDownloadApiClient::complete_installation(
    std::string_view accessToken, std::string_view sessionId, std::string_view manifestSha256) const {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  // The digest is parsed only to test its form; the caller's text is what gets sent.
  if (!require_uuid_v4(sessionId) || !Sha256Digest::from_hex(manifestSha256)) return invalid;
  auto text = post_expecting_body("downloads/" + std::string(sessionId) + "/installations/complete", accessToken,
                                  json::write(InstallationCompletionRequest{std::string(manifestSha256)}));
  if (!text) return std::unexpected(text.error());
  // A status other than "COMPLETED" does not read.
  auto completion = json::read<InstallationCompletion>(*text);
  if (!completion) return invalid;
  if (completion->sessionId.text() != sessionId) return invalid;
  // Only the length is checked, 1 to 40 bytes; the text is not parsed as a time, so users of the
  // field cannot rely on its format.
  if (completion->installedAt.empty() || completion->installedAt.size() > 40) return invalid;
  return std::move(*completion);
}

}  // namespace kestrune::download_api
