/*
 * Splits paths at '/' into views of their components and builds most of the other helpers on that
 * list, so comparing and shortening work on whole names. It is all done on text: the file system
 * is not asked, links are not resolved, and ".." stays a component. The views last only as long as
 * the text passed in, while joined results are strings of their own.
 */
#include "platform/path_components.h"

#include <algorithm>

namespace kestrune::platform {
namespace {

// Components joined by single '/'.
std::string joined(const std::vector<std::string_view>& components) {
  std::string out;
  for (const std::string_view component : components) {
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

}  // namespace

PathParts split_path(std::string_view path) {
  PathParts parts;
  parts.absolute = is_absolute_path(path);
  std::size_t start = 0;
  // The start may equal the size: after the last '/' of "/a/" it is 3, and the empty piece found
  // there is dropped.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") parts.components.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  parts.components.pop_back();
  // For "/a" no component is left, and the "/" alone remains.
  return (parts.absolute ? "/" : "") + joined(parts.components);
}

std::string containing_directory(std::string_view path) {
  auto parent = parent_path(path);
  // An empty parent means the working directory, spelt "." so that a system call can take it.
  return parent && !parent->empty() ? std::move(*parent) : std::string(".");
}

std::optional<std::string_view> last_component(std::string_view path) {
  const PathParts parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  return parts.components.back();
}

std::string sibling_path(std::string_view path, std::string_view named) {
  return join_path(containing_directory(path), last_component(named).value_or(""));
}

bool same_components(std::string_view a, std::string_view b) {
  const PathParts pa = split_path(a);
  const PathParts pb = split_path(b);
  return pa.absolute == pb.absolute && pa.components == pb.components;
}

std::optional<std::vector<std::string_view>> components_below(std::string_view root, std::string_view path) {
  const PathParts r = split_path(root);
  PathParts p = split_path(path);
  // The size check comes before std::equal, which would otherwise read past the end of a shorter
  // path; its "<=" also turns away the root itself.
  if (r.absolute != p.absolute || p.components.size() <= r.components.size() ||
      !std::equal(r.components.begin(), r.components.end(), p.components.begin())) {
    return std::nullopt;
  }
  p.components.erase(p.components.begin(), p.components.begin() + static_cast<std::ptrdiff_t>(r.components.size()));
  return std::move(p.components);
}

std::optional<std::string> relative_path(std::string_view root, std::string_view path) {
  const auto below = components_below(root, path);
  if (!below) return std::nullopt;
  return joined(*below);
}

std::optional<std::string> normalized_path(std::string_view path) {
  const PathParts parts = split_path(path);
  // Whole components are compared, so "..x" passes.
  if (std::ranges::find(parts.components, "..") != parts.components.end()) return std::nullopt;
  return (parts.absolute ? "/" : "") + joined(parts.components);
}

}  // namespace kestrune::platform
