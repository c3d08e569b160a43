// Paths as lists of components. std::filesystem gives "/a/b/" an empty file
// name and a parent of "/a/b", which would put a sibling of the destination
// inside it; these helpers split at '/' and drop empty and "." pieces, so
// "/a/b/" and "/a/./b" both name the component list a, b.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform {

struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> components;  // views into the split path
};

PathParts split_path(std::string_view path);

// A path that begins with '/'.
bool is_absolute_path(std::string_view path);

// `base`, one '/', then `relative` (one name or several '/'-separated ones).
// An empty base gives `relative` unchanged.
std::string join_path(std::string_view base, std::string_view relative);

// The path without its last component: "/a/b/" gives "/a", "/a" gives "/",
// "a" gives "" (the working directory). None for "/" and "" (no component).
std::optional<std::string> parent_path(std::string_view path);

// The directory that holds the entry of a path: its parent, or "." for a
// bare name.
std::string containing_directory(std::string_view path);

// The last component, or none when the path has no component.
std::optional<std::string_view> last_component(std::string_view path);

// The entry beside `path`, in the directory that holds it, that bears the
// last component of `named`: "/a/b" and "/x/C" give "/a/C".
std::string sibling_path(std::string_view path, std::string_view named);

// The same absolute-ness and the same components, byte for byte.
bool same_components(std::string_view a, std::string_view b);

// The components of `path` that follow those of `root`, compared component
// by component, so that "/a/./b/c" lies below "/a//b/"; none when `path`
// does not lie below `root` (or is `root` itself).
std::optional<std::vector<std::string_view>> components_below(std::string_view root, std::string_view path);

// `path` relative to `root`: the components that follow those of `root`,
// joined by single '/'; none as for components_below.
std::optional<std::string> relative_path(std::string_view root, std::string_view path);

// The one spelling of a path: its components joined by single '/', after
// one '/' when it is absolute ("/a//b/./c/" gives "/a/b/c"). None when a
// component is "..": which folder that names depends on links, so it is
// never taken apart by text.
std::optional<std::string> normalized_path(std::string_view path);

}  // namespace kestrune::platform
