/*
 * Reads the tagged update and upgrade answers into variants and checks an answer's releases and
 * manifests against the installed one. The text and the block readers both run through
 * read_tagged, where put_tagged picks the object or array callbacks and these fill one shared
 * TaggedAnswer. Faults of the tag and the members are stored while reading and judged by the end
 * callback. The variant's index in its table then chooses the wire type handed back. The semantic
 * checks are separate calls on that wire value: check_available_resolution examines both manifests
 * and refuses a download that offers content already installed.
 */
#include "download_api/update_resolution.h"

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <span>

#include "common/text.h"
#include "download_api/api_common.h"
#include "download_api/manifest.h"
#include "download_api/resolution.h"

namespace kestrune::download_api {
namespace {

// The order of the members counts twice: the array form takes its elements by it, and the value
// faults are judged by it.
struct VariantSpec {
  std::string_view status;
  std::span<const std::string_view> members;
};

constexpr std::array<std::string_view, 1> kUpToDateMembers = {"release"};
constexpr std::array<std::string_view, 2> kAvailableMembers = {"source", "download"};
// The index in this table is the result of match_tag, and read_update_answer takes 0 for
// UP_TO_DATE, so the rows cannot be reordered alone.
constexpr std::array<VariantSpec, 2> kUpdateVariants = {VariantSpec{"UP_TO_DATE", kUpToDateMembers},
                                                        VariantSpec{"AVAILABLE", kAvailableMembers}};
// PENDING carries no member, so its array form is just the tag. No upgrade variant lists
// `release`, so an upgrade object that has one gets it skipped unread.
constexpr std::array<VariantSpec, 2> kUpgradeVariants = {VariantSpec{"PENDING", {}},
                                                         VariantSpec{"AVAILABLE", kAvailableMembers}};

// Every member a variant may carry, by its place here.
constexpr std::array<std::string_view, 3> kMemberNames = {"release", "source", "download"};
// One past the last member place, here 3. It marks the tag in frame.member, and member_place also
// gives it for a name it does not know; object_key tells the two apart by testing for `status`
// first.
constexpr std::size_t kTag = kMemberNames.size();

std::size_t member_place(std::string_view name) {
  std::size_t place = 0;
  while (place < kMemberNames.size() && kMemberNames[place] != name) ++place;
  return place;
}

std::string expected_tags(std::span<const VariantSpec> variants) {
  std::string out;
  for (const auto& v : variants) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(v.status) + "`";
  }
  return out;
}

// Gives the matching variant's index. The comparison is exact, so a tag in another letter case is
// an unknown variant.
std::expected<std::size_t, json::Error> match_tag(const json::detail::Value& value,
                                                  std::span<const VariantSpec> variants) {
  if (value.kind != json::detail::ValueKind::String) {
    return std::unexpected(json::detail::type_error(value, "variant identifier"));
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].status == value.text) return i;
  }
  return std::unexpected(json::Error{"unknown variant " + text::quote_for_diagnostic(value.text) +
                                     ", expected one of " + expected_tags(variants)});
}

// A tagged answer, read as it comes: an object with the tag anywhere among
// its members, or an array of the tag and the variant's members in order.
// In the object form the tag may come last, so every member that some
// variant carries is read, each keeping its own failure, and the tag then
// decides which count; the faults are judged in the order of the rules:
// the tag, repeated and missing members, then the members' values.
struct TaggedAnswer {
  // Set by read_tagged before reading starts, since match_tag and carried() work from it.
  std::span<const VariantSpec> variants;
  std::size_t tags = 0;
  // Empty until the tag's value was read; then the variant's index or the fault, which waits here
  // for the end callback.
  std::optional<std::expected<std::size_t, json::Error>> tag;
  // Counted in the object form for carried members; the array form leaves it at zero and relies on
  // the element count.
  std::array<std::size_t, kMemberNames.size()> occurrences{};
  std::array<std::size_t, kMemberNames.size()> second_at{};  // among the object's members
  std::array<std::optional<json::Error>, kMemberNames.size()> failures;
  // Counts every key of the object, the tag and unknown ones too, so the places in second_at
  // compare as places in the text.
  std::size_t position = 0;
  ReleaseWire release;
  UpdateSourceWire source;
  ResolveWire download;

  // Needs a tag that was read and matched: the first dereference opens the optional, the second
  // the expected.
  const VariantSpec& spec() const { return variants[**tag]; }
  bool carried(std::size_t place) const {
    for (const auto& v : variants) {
      for (const auto name : v.members) {
        if (name == kMemberNames[place]) return true;
      }
    }
    return false;
  }
  // Any place other than 0 and 1 goes to download, so callers must keep kTag away from here.
  std::optional<json::Error> put(std::size_t place, json::detail::Value& value, json::detail::Reader& reader) {
    if (place == 0) return json::detail::put(release, value, reader);
    if (place == 1) return json::detail::put(source, value, reader);
    return json::detail::put(download, value, reader);
  }
  bool any_failure() const {
    for (const auto& failure : failures) {
      if (failure) return true;
    }
    return false;
  }
  // The first failure of the variant's members, in the variant's order.
  std::optional<json::Error> member_failure() {
    // Moves the failure out, so it is asked once, as the last step of an end callback.
    for (const auto name : spec().members) {
      if (auto& failure = failures[member_place(name)]) return std::move(*failure);
    }
    return std::nullopt;
  }
};

TaggedAnswer& answer_of(json::detail::Frame& frame) { return *static_cast<TaggedAnswer*>(frame.target); }

// Stores the first failure of the member being read, so a member of a variant that the tag does
// not choose cannot spoil the answer. The place must be below kTag, which lies past the array.
void keep_failure(json::detail::Frame& frame, json::Error error) {
  auto& failure = answer_of(frame).failures[frame.member];
  if (!failure) failure = std::move(error);
}

// Leaves the text as it is, so a member's message gains no location from the answer's own level.
void nowhere(const json::detail::Frame&, std::string&) {}

// Decides from the key what becomes of the value after it: the tag and the first occurrence of a
// carried member go on to object_value, everything else is skipped.
std::optional<json::Error> object_key(json::detail::Frame& frame, std::string_view key,
                                      json::detail::Reader& reader) {
  TaggedAnswer& answer = answer_of(frame);
  const std::size_t position = answer.position++;
  if (key == "status") {
    ++answer.tags;
    frame.member = kTag;
    return std::nullopt;
  }
  const std::size_t place = member_place(key);
  // The order of the tests matters: kTag would index past the arrays, and the count rises just for
  // carried members. A repeated member is skipped, so its first value stays.
  if (place == kTag || !answer.carried(place) || ++answer.occurrences[place] > 1) {
    if (place != kTag && answer.occurrences[place] == 2) answer.second_at[place] = position;
    reader.skip_next();
    return std::nullopt;
  }
  frame.member = place;
  return std::nullopt;
}

std::optional<json::Error> object_value(json::detail::Frame& frame, json::detail::Value& value,
                                        json::detail::Reader& reader) {
  TaggedAnswer& answer = answer_of(frame);
  if (frame.member != kTag) return answer.put(frame.member, value, reader);
  // A bad tag is stored and not returned, so that reading goes on and a later fault of the text
  // can still win.
  answer.tag = match_tag(value, answer.variants);
  // The tag's value may itself be an object or an array, which has to be passed over before the
  // next key.
  reader.skip(value);
  return std::nullopt;
}

std::optional<json::Error> object_end(json::detail::Frame& frame) {
  TaggedAnswer& answer = answer_of(frame);
  if (answer.tags > 1) return json::Error{"duplicate field `status`"};
  if (answer.tags == 0) return json::Error{"missing field `status`"};
  // Exactly one tag was seen here, so the optional is filled; spec() may be used below this line.
  if (!*answer.tag) return std::move(answer.tag->error());
  std::optional<std::string_view> repeated;
  std::size_t repeated_at = 0;
  for (const auto name : answer.spec().members) {
    const std::size_t place = member_place(name);
    // Picks the member whose second occurrence comes first in the text. With the keys status,
    // download, source, download, source the second places are 3 for download and 4 for source:
    // source is taken first, then download replaces it because 3 is not greater than 4.
    if (answer.occurrences[place] < 2 || (repeated && answer.second_at[place] > repeated_at)) continue;
    repeated = name;
    repeated_at = answer.second_at[place];
  }
  if (repeated) return json::Error{"duplicate field `" + std::string(*repeated) + "`"};
  for (const auto name : answer.spec().members) {
    if (answer.occurrences[member_place(name)] == 0) {
      return json::Error{"missing field `" + std::string(name) + "`"};
    }
  }
  return answer.member_failure();
}

// Element 0 is the tag and element i the variant's member i - 1. Surplus elements, and all those
// after an unmatched tag, are skipped but still counted for the length check.
std::optional<json::Error> array_value(json::detail::Frame& frame, json::detail::Value& value,
                                       json::detail::Reader& reader) {
  TaggedAnswer& answer = answer_of(frame);
  const std::size_t index = frame.count++;
  if (index == 0) {
    answer.tag = match_tag(value, answer.variants);
  } else if (*answer.tag && index <= answer.spec().members.size()) {
    frame.member = member_place(answer.spec().members[index - 1]);
    // Past a failing member the others are not read.
    if (!answer.any_failure()) return answer.put(frame.member, value, reader);
  }
  reader.skip(value);
  return std::nullopt;
}

std::optional<json::Error> array_end(json::detail::Frame& frame) {
  TaggedAnswer& answer = answer_of(frame);
  // Must come first: in an empty array no tag was read, and the next line would open an empty
  // optional.
  if (frame.count == 0) return json::Error{"invalid length 0, expected a tagged variant"};
  if (!*answer.tag) return std::move(answer.tag->error());
  const auto& spec = answer.spec();
  // One more than the members, for the tag. The length is judged before the values, so
  // ["AVAILABLE",1] is refused for its length 2 and not for the integer.
  if (frame.count != spec.members.size() + 1) {
    return json::Error{"invalid length " + std::to_string(frame.count) + ", expected variant `" +
                       std::string(spec.status) + "` with " + std::to_string(spec.members.size() + 1) +
                       " elements"};
  }
  return answer.member_failure();
}

constexpr json::detail::FrameOps kObjectForm{&object_key, &object_value, &object_end,
                                             &nowhere,    false,         &keep_failure};
constexpr json::detail::FrameOps kArrayForm{nullptr, &array_value, &array_end, &nowhere, false, &keep_failure};

std::optional<json::Error> put_tagged(void* target, json::detail::Value& value, json::detail::Reader& reader) {
  if (value.kind == json::detail::ValueKind::Object) {
    reader.open(kObjectForm, target);
  } else if (value.kind == json::detail::ValueKind::Array) {
    reader.open(kArrayForm, target);
  } else {
    return json::detail::type_error(value, "internally tagged enum");
  }
  return std::nullopt;
}

// Shared by both overloads below, so a text and its blocks are read under the same limits.
constexpr json::ParseOptions kAnswerOptions{.max_depth = 128, .long_texts = true};

std::optional<json::Error> read_answer(std::string_view body, TaggedAnswer& answer) {
  return json::detail::read_text(body, kAnswerOptions, &put_tagged, &answer);
}
std::optional<json::Error> read_answer(BlockStream& blocks, TaggedAnswer& answer) {
  return json::detail::read_blocks(blocks, kAnswerOptions, &put_tagged, &answer);
}

// On success the tag holds a valid index, because both end callbacks turn a missing or unmatched
// tag into an error; the callers dereference it on that ground.
template <typename Body>
std::expected<TaggedAnswer, json::Error> read_tagged(Body& body, std::span<const VariantSpec> variants) {
  TaggedAnswer answer;
  answer.variants = variants;
  if (auto failure = read_answer(body, answer)) return std::unexpected(std::move(*failure));
  return answer;
}

AvailableWire available_of(TaggedAnswer& answer) {
  return AvailableWire{std::move(answer.source), std::move(answer.download)};
}

template <typename Body>
std::expected<UpdateResolutionWire, json::Error> read_update_answer(Body& body) {
  auto answer = read_tagged(body, kUpdateVariants);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (**answer->tag == 0) return UpToDateWire{std::move(answer->release)};
  return available_of(*answer);
}

template <typename Body>
std::expected<UpgradeResolutionWire, json::Error> read_upgrade_answer(Body& body) {
  auto answer = read_tagged(body, kUpgradeVariants);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (**answer->tag == 0) return PendingWire{};
  return available_of(*answer);
}

}  // namespace

std::expected<UpdateResolutionWire, json::Error> read_update_resolution_wire(std::string_view body) {
  return read_update_answer(body);
}
std::expected<UpdateResolutionWire, json::Error> read_update_resolution_wire(BlockStream& blocks) {
  return read_update_answer(blocks);
}

std::expected<UpgradeResolutionWire, json::Error> read_upgrade_resolution_wire(std::string_view body) {
  return read_upgrade_answer(body);
}
std::expected<UpgradeResolutionWire, json::Error> read_upgrade_resolution_wire(BlockStream& blocks) {
  return read_upgrade_answer(blocks);
}

// Files with the same digest and size fall together into one key, so the set may be smaller than
// the list.
InstalledContentSet collect_installed_content_keys(const std::vector<FileRecord>& files) {
  InstalledContentSet set;
  set.reserve(files.size());
  for (const auto& file : files) set.insert(content_key(file));
  return set;
}

bool any_object_in_installed_content(const std::vector<ResolvedObject>& objects, const InstalledContentSet& set) {
  for (const auto& object : objects) {
    if (set.contains(content_key(object))) return true;
  }
  return false;
}

// Checks the form alone; the parsed digest is dropped. Empty arguments are refused.
std::expected<void, ApiError> check_installed_release_arguments(std::string_view installedReleaseId,
                                                                std::string_view installedManifestSha256) {
  if (!require_uuid_v4(installedReleaseId) || !Sha256Digest::from_hex(installedManifestSha256)) {
    return std::unexpected(ApiError::InvalidResponse);
  }
  return {};
}

std::expected<void, ApiError> check_up_to_date_release(const ReleaseWire& release) {
  if (!require_uuid_v4(release.id) || !require_uuid_v4(release.editionId) ||
      !text::is_valid_utf8(release.version) || text::is_blank(release.version)) {
    return std::unexpected(ApiError::InvalidResponse);
  }
  return {};
}

// Expects arguments that passed check_installed_release_arguments. The cheap comparisons come
// before any signature work. The wire is taken by value because its texts are released or moved on
// the way.
std::expected<AvailableResolution, ApiError> check_available_resolution(
    const ManifestPublicKey& key, AvailableWire wire, std::string_view installedReleaseId,
    std::string_view installedManifestSha256, std::string_view expectedKind, platform::Env& env) {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  if (!require_uuid_v4(wire.source.releaseId)) return invalid;
  if (wire.source.releaseId != installedReleaseId) return invalid;
  // The length test keeps an empty digest from passing by equalling an empty argument.
  if (wire.source.manifest.sha256.size() != 64 || wire.source.manifest.sha256 != installedManifestSha256) {
    return invalid;
  }
  // The two manifests are most of the answer's work: the target's is
  // examined beside the source's (on a thread of its own when the library
  // can start one), and the outcomes judged in the order of the checks.
  std::future<ExaminedManifest> target = std::async(
      [&] { return examine_release_manifest(key, wire.download.manifest); });
  // The examination takes no env; the report does, and it runs on this thread, which fixes the
  // order of the lines. If the source fails, the future's destructor waits for a thread already
  // started, so the references it captured stay valid.
  auto source_manifest = report_release_manifest(examine_release_manifest(key, wire.source.manifest), env);
  // Swapping with a temporary gives the memory back, which clear() need not do. The other thread
  // reads wire.download alone, so it is not disturbed.
  std::string().swap(wire.source.manifest.canonicalJson);  // read into its records: the text is not kept
  if (!source_manifest) return std::unexpected(source_manifest.error());
  ExaminedManifest target_manifest = target.get();  // the download is not touched before
  auto download = validate_examined_resolution(std::move(wire.download), std::move(target_manifest), expectedKind,
                                               false, env);
  if (!download) return std::unexpected(download.error());
  {
    // The block ends the set before the files its keys point into are moved out below.
    const InstalledContentSet installed = collect_installed_content_keys(source_manifest->files);
    if (any_object_in_installed_content(download->objects, installed)) return invalid;
  }
  AvailableResolution out;
  // Both equal the installed release's, which were checked.
  out.sourceReleaseId = *ReleaseId::from_text(wire.source.releaseId);
  out.sourceManifestSha256 = *Sha256Digest::from_hex(wire.source.manifest.sha256);
  out.sourceFiles = std::move(source_manifest->files);
  out.download = std::move(*download);
  return out;
}

}  // namespace kestrune::download_api
