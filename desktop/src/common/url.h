// URLs as the WHATWG URL Standard parses them, for the two schemes the
// program speaks (https, and http where a local checkout page allows it).
//
// curl's own parser differs from the standard exactly where our rules
// decide (host letter case, a default port, surrounding blanks, which
// characters a path encodes, short and hexadecimal IPv4 forms), so the
// store's base URL, endpoint joining, the checkout URL and every grant URL go
// through this one parser, and curl is only ever handed its serialisation.
//
// Supported: the special schemes "http" and "https" with their full host
// rules (domains, IPv4 in every form the standard accepts, IPv6). Not
// supported, and refused: other schemes, and hosts with non-ASCII letters
// (which would need IDNA processing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::url {

struct Url {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::string host;                     // serialised: lower-case domain, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  std::string path;                     // serialised, always begins with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };
  HostKind host_kind = HostKind::Domain;

  // The serialisation ("href").
  std::string href() const;
  // The port a connection uses: the explicit one or the scheme's default.
  std::uint16_t effective_port() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` as an absolute URL, or as a reference relative to `base`
// when one is given.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// Resolves a relative reference against a base URL (the standard's
// relative resolution). None when the result is not a supported URL.
std::optional<Url> join(const Url& base, std::string_view relative);

}  // namespace kestrune::url
