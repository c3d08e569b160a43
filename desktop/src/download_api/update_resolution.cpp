#include "download_api/update_resolution.h"

#include <array>
#include <functional>
#include <optional>
#include <span>

#include "common/text.h"
#include "download_api/api_common.h"
#include "download_api/manifest.h"
#include "download_api/resolution.h"

namespace kestrune {
namespace {

struct VariantSpec {
  std::string_view status;
  std::span<const std::string_view> members;
};

struct TaggedValue {
  std::size_t variant = 0;
  std::vector<std::size_t> member_indices;  // one per member of the variant, in spec order
};

constexpr std::array<std::string_view, 1> kUpToDateMembers = {"release"};
constexpr std::array<std::string_view, 2> kAvailableMembers = {"source", "download"};
constexpr std::array<VariantSpec, 2> kUpdateVariants = {
    VariantSpec{"UP_TO_DATE", kUpToDateMembers}, VariantSpec{"AVAILABLE", kAvailableMembers}};
constexpr std::array<VariantSpec, 2> kUpgradeVariants = {
    VariantSpec{"PENDING", {}}, VariantSpec{"AVAILABLE", kAvailableMembers}};

std::string expected_tags(std::span<const VariantSpec> variants) {
  std::string out;
  for (const auto& v : variants) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(v.status) + "`";
  }
  return out;
}

std::expected<std::size_t, json::Error> match_tag(const json::Document& doc, std::size_t index,
                                                  std::span<const VariantSpec> variants) {
  const json::Token& t = doc.token(index);
  if (t.kind != json::TokenKind::String) {
    return std::unexpected(json::detail::type_error(doc, index, "variant identifier"));
  }
  const std::string_view tag = doc.text(t);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].status == tag) return i;
  }
  return std::unexpected(json::Error{"unknown variant " + text::quote_for_diagnostic(tag) +
                                     ", expected one of " + expected_tags(variants)});
}

std::expected<TaggedValue, json::Error> read_tagged(const json::Document& doc,
                                                    std::span<const VariantSpec> variants) {
  const json::Token& root = doc.token(0);
  TaggedValue out;
  if (root.kind == json::TokenKind::BeginArray) {
    const std::size_t n = doc.element_count(0);
    if (n == 0) return std::unexpected(json::Error{"invalid length 0, expected a tagged variant"});
    auto variant = match_tag(doc, 1, variants);
    if (!variant) return std::unexpected(std::move(variant.error()));
    out.variant = *variant;
    const auto& spec = variants[*variant];
    if (n != spec.members.size() + 1) {
      return std::unexpected(json::Error{"invalid length " + std::to_string(n) + ", expected variant `" +
                                         std::string(spec.status) + "` with " +
                                         std::to_string(spec.members.size() + 1) + " elements"});
    }
    std::size_t i = doc.skip(1);
    for (std::size_t m = 0; m < spec.members.size(); ++m) {
      out.member_indices.push_back(i);
      i = doc.skip(i);
    }
    return out;
  }
  if (root.kind != json::TokenKind::BeginObject) {
    return std::unexpected(json::detail::type_error(doc, 0, "internally tagged enum"));
  }
  std::optional<std::size_t> tag_index;
  bool repeated_tag = false;
  doc.for_each_member(0, [&](std::string_view key, std::size_t value) {
    if (key != "status") return;
    if (tag_index) repeated_tag = true;
    tag_index = value;
  });
  if (repeated_tag) return std::unexpected(json::Error{"duplicate field `status`"});
  if (!tag_index) return std::unexpected(json::Error{"missing field `status`"});
  auto variant = match_tag(doc, *tag_index, variants);
  if (!variant) return std::unexpected(std::move(variant.error()));
  out.variant = *variant;
  const auto& spec = variants[*variant];
  std::vector<std::optional<std::size_t>> found(spec.members.size());
  std::optional<json::Error> failure;
  doc.for_each_member(0, [&](std::string_view key, std::size_t value) {
    for (std::size_t m = 0; m < spec.members.size(); ++m) {
      if (failure || spec.members[m] != key) continue;
      if (found[m]) failure = json::Error{"duplicate field `" + std::string(key) + "`"};
      found[m] = value;
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  for (std::size_t m = 0; m < spec.members.size(); ++m) {
    if (!found[m]) {
      return std::unexpected(json::Error{"missing field `" + std::string(spec.members[m]) + "`"});
    }
    out.member_indices.push_back(*found[m]);
  }
  return out;
}

std::expected<AvailableWire, json::Error> read_available(const json::Document& doc,
                                                         const TaggedValue& tagged) {
  auto source = json::read_at<UpdateSourceWire>(doc, tagged.member_indices[0]);
  if (!source) return std::unexpected(std::move(source.error()));
  auto download = json::read_at<ResolveWire>(doc, tagged.member_indices[1]);
  if (!download) return std::unexpected(std::move(download.error()));
  return AvailableWire{std::move(*source), std::move(*download)};
}

std::expected<json::Document, json::Error> parse_buffered(std::string_view body) {
  return json::Document::parse(body, {.max_depth = 128});
}

}  // namespace

std::expected<UpdateResolutionWire, json::Error> read_update_resolution_wire(std::string_view body) {
  auto doc = parse_buffered(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto tagged = read_tagged(*doc, kUpdateVariants);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) {
    auto release = json::read_at<ReleaseWire>(*doc, tagged->member_indices[0]);
    if (!release) return std::unexpected(std::move(release.error()));
    return UpToDateWire{std::move(*release)};
  }
  auto available = read_available(*doc, *tagged);
  if (!available) return std::unexpected(std::move(available.error()));
  return std::move(*available);
}

std::expected<UpgradeResolutionWire, json::Error> read_upgrade_resolution_wire(std::string_view body) {
  auto doc = parse_buffered(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto tagged = read_tagged(*doc, kUpgradeVariants);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->variant == 0) return PendingWire{};
  auto available = read_available(*doc, *tagged);
  if (!available) return std::unexpected(std::move(available.error()));
  return std::move(*available);
}

std::size_t ContentKeyHash::operator()(const ContentKey& key) const {
  return std::hash<std::string_view>{}(key.sha256) ^ (std::hash<std::uint64_t>{}(key.sizeBytes) * 31);
}

InstalledContentSet collect_installed_content_keys(const std::vector<FileRecord>& files) {
  InstalledContentSet set;
  set.reserve(files.size());
  for (const auto& file : files) set.insert(ContentKey{file.sha256, file.sizeBytes});
  return set;
}

bool any_object_in_installed_content(const std::vector<ResolvedObject>& objects,
                                     const InstalledContentSet& set) {
  for (const auto& object : objects) {
    if (set.contains(ContentKey{object.sha256, object.sizeBytes})) return true;
  }
  return false;
}

std::expected<void, ApiError> check_installed_release_arguments(std::string_view installedReleaseId,
                                                                std::string_view installedManifestSha256) {
  if (!require_uuid_v4(installedReleaseId) || !text::is_lower_hex_sha256(installedManifestSha256)) {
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

std::expected<AvailableResolution, ApiError> check_available_resolution(
    const ManifestPublicKey& key, AvailableWire wire, std::string_view installedReleaseId,
    std::string_view installedManifestSha256, std::string_view expectedKind, platform::Env& env) {
  const auto invalid = std::unexpected(ApiError::InvalidResponse);
  if (!require_uuid_v4(wire.source.releaseId)) return invalid;
  if (wire.source.releaseId != installedReleaseId) return invalid;
  if (wire.source.manifest.sha256.size() != 64 ||
      wire.source.manifest.sha256 != installedManifestSha256) {
    return invalid;
  }
  auto source_manifest = verify_release_manifest(key, wire.source.manifest, env);
  if (!source_manifest) return std::unexpected(source_manifest.error());
  auto download = validate_resolution(key, std::move(wire.download), expectedKind, false, env);
  if (!download) return std::unexpected(download.error());
  {
    const InstalledContentSet installed = collect_installed_content_keys(source_manifest->files);
    if (any_object_in_installed_content(download->objects, installed)) return invalid;
  }
  AvailableResolution out;
  out.sourceReleaseId = std::move(wire.source.releaseId);
  out.sourceManifestSha256 = std::move(wire.source.manifest.sha256);
  out.sourceFiles = std::move(source_manifest->files);
  out.download = std::move(*download);
  return out;
}

}  // namespace kestrune
