// The identifiers the store hands out (sessions, storage objects, releases,
// editions): version-4 UUID texts, checked once where they enter and kept
// exactly as they came (the store may spell a UUID several ways, and the
// text it sent is the identifier). A value held in one of these types has
// passed the check; the text lives inline, so an id costs no allocation.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.h"
#include "common/uuid.h"

namespace kestrune {

template <typename Tag>
class V4Id {
 public:
  // The longest spelling: "urn:uuid:" and the hyphenated form.
  static constexpr std::size_t kMaxSize = 45;

  // The empty id: what a record holds before it is filled. It is never a
  // valid id and is written back as an empty text.
  constexpr V4Id() = default;

  // A literal checked when the program is compiled (constants and test
  // fixtures); a text that is not a version-4 UUID does not compile.
  template <std::size_t N>
  consteval V4Id(const char (&literal)[N]) {
    const std::string_view text(literal, N - 1);
    if (!uuid::is_v4_text(text)) throw "not a version-4 UUID";
    assign(text);
  }

  // The one check of an id's text.
  static constexpr std::optional<V4Id> from_text(std::string_view text) {
    if (!uuid::is_v4_text(text)) return std::nullopt;
    V4Id id;
    id.assign(text);
    return id;
  }

  constexpr std::string_view text() const { return {text_, size_}; }
  // An id reads as its text wherever text is taken (a request, a path, a
  // line); text never becomes an id but through from_text.
  constexpr operator std::string_view() const { return text(); }
  std::string str() const { return std::string(text()); }
  constexpr bool empty() const { return size_ == 0; }

  friend constexpr bool operator==(const V4Id& a, const V4Id& b) { return a.text() == b.text(); }
  // The same text, byte for byte.
  friend constexpr bool operator==(const V4Id& a, std::string_view b) { return a.text() == b; }
  friend bool operator==(const V4Id& a, const std::string& b) { return a.text() == b; }
  friend constexpr bool operator==(const V4Id& a, const char* b) { return a.text() == b; }
  friend constexpr auto operator<=>(const V4Id& a, const V4Id& b) { return a.text() <=> b.text(); }

 private:
  constexpr void assign(std::string_view text) {
    std::copy(text.begin(), text.end(), text_);
    size_ = static_cast<std::uint8_t>(text.size());
  }

  char text_[kMaxSize] = {};
  std::uint8_t size_ = 0;
};

struct SessionIdTag;
struct ObjectIdTag;
struct ReleaseIdTag;
struct EditionIdTag;

// A download or change session of the store, and the folders named by it.
using SessionId = V4Id<SessionIdTag>;
// A storage object: the bytes of one or more files of a release.
using ObjectId = V4Id<ObjectIdTag>;
using ReleaseId = V4Id<ReleaseIdTag>;
using EditionId = V4Id<EditionIdTag>;

}  // namespace kestrune

template <typename Tag>
struct kestrune::json::TextValue<kestrune::V4Id<Tag>> {
  static constexpr std::string_view expected = "a version-4 UUID";
  static std::optional<V4Id<Tag>> from_text(std::string_view text) { return V4Id<Tag>::from_text(text); }
  static std::string_view text(const V4Id<Tag>& value) { return value.text(); }
};

template <typename Tag>
struct std::hash<kestrune::V4Id<Tag>> {
  std::size_t operator()(const kestrune::V4Id<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.text());
  }
};
