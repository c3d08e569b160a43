/*
 * Parses http and https URLs, alone or against a base, and writes them back as text. parse cleans
 * the input and reads the scheme, then leaves the rest to parse_relative, which borrows parts of
 * the base, or to parse_authority_and_rest, which reads credentials, host and port. Both use
 * parse_path_query_fragment for what follows. The parts are stored already normalised and
 * percent-encoded, so href only joins them. A refused input gives no Url at all.
 */
#include "common/url.h"

#include <array>
#include <cstdio>
#include <vector>

#include "common/text.h"

namespace kestrune::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return (text::hex_digit(c) & text::kNotHexDigit) == 0; }
// Meaningful only after is_hex: the mask drops the upper-case mark, so 'A' (0x1A) gives 10, but a
// byte that is no digit would give 0.
int hex_value(char c) { return text::hex_digit(c) & 0x0F; }
constexpr auto lower = text::ascii_lower;

// Also serves as the list of accepted schemes, since parse refuses one without a default port. The
// scheme must be in lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// ------------------------------------------------------ percent-encoding

enum class EncodeSet : std::uint8_t { Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so an escape already in the input is kept: "a%20b" does not become
// "a%2520b".
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything above '~'
  switch (set) {
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hexadecimal digits after it is copied as it is, so "100%" and "%zz" come
    // out unchanged. Decoding is done once: "%2541" gives "%41".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// ------------------------------------------------------------------ hosts

bool is_forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;  // C0 controls, space, DEL
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    // "010" is therefore 8, and "08" is refused. A lone "0" is too short for this branch and stays
    // decimal.
    radix = 8;
  }
  // Reached by "0x" with no digits after it, which counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap lies above 2^32, the largest limit parse_ipv4 tests against, and is small enough
    // that the next multiplication cannot overflow 64 bits.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: only "too large" matters
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back(). Empty parts are kept,
// and the views point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Whether the host's last label looks like a number, in which case the whole
// host must parse as IPv4.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One trailing dot is allowed: "1.2.3.4." is still an IPv4 address.
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // The last number fills all the bytes that the others leave. "127.1" has n = 2, so the limit is
  // 2^24, and the address is 127 << 24 plus 1, or 127.0.0.1. With four numbers the limit is 256.
  // As n is 1 to 4, the shift stays between 8 and 32.
  const std::uint64_t limit = 1ull << (8 * (5 - n));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xFF),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return std::string(buf);
}

// Takes the text between the brackets and returns the canonical form with brackets. Pieces are
// filled from the left, and `compress` remembers the index just after the "::". Once the input
// ends, the pieces from there on are moved to the right end, leaving zeros in the gap.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end give '\0', which is no digit, colon or dot, so looking ahead needs no
  // length test.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of the two gaps undecided.
      if (compress) return std::nullopt;
      ++p;
      // The "::" takes up a piece of its own, so it stands for at least one zero.
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are the first decimal number of an embedded IPv4
      // address, so go back and read them again.
      p -= length;
      // The IPv4 tail fills two pieces, so it must begin at piece 6 or before.
      if (piece > 6) return std::nullopt;
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const std::uint32_t digit = static_cast<std::uint32_t>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" cannot be taken for octal.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers make one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address: "1:" is refused, while "1::" still has its second
      // colon here.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // For "1::2" the pieces are 1, 0, 2 with piece = 3 and compress = 2, so one swap moves the 2
    // from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out.
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8;
  // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison below
  // keeps the first of equal runs. A best_start of 8 means none.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already written its ':', so one more completes the "::"; only a run
      // at the start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(address[i]));
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// IPv6 text keeps its brackets, so that a port can follow it without being ambiguous.
struct ParsedHost {
  std::string text;
  Url::HostKind kind;
};

std::optional<ParsedHost> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return ParsedHost{*v6, Url::HostKind::Ipv6};
  }
  const std::string decoded = percent_decode(input);
  std::string ascii;
  ascii.reserve(decoded.size());
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;  // would need IDNA: refused
    // Tested after decoding, so "a%2Fb" is refused: its slash would end the host when the URL is
    // written out.
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
    ascii += lower(ch);
  }
  if (ascii.empty()) return std::nullopt;
  if (ends_in_a_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{*v4, Url::HostKind::Ipv4};
  }
  return ParsedHost{ascii, Url::HostKind::Domain};
}

// ------------------------------------------------------------------ paths

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Escaped dots count as dots, in either letter case, so "%2E%2e" steps up a segment just as ".."
// does.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string lowered;
  for (const char c : s) lowered += lower(c);
  return lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Appends the segments of `input` (separated by '/' or '\') to `segments`,
// resolving "." and "..".
void push_path(std::vector<std::string>& segments, std::string_view input) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && input[end] != '\\') ++end;
    const bool last = end >= input.size();
    const std::string_view segment = input.substr(start, end - start);
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // Closing dots name a directory, so an empty last segment keeps the final slash: "a/b/.."
      // gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
}

std::vector<std::string> split_path(const std::string& serialized) {
  // serialized begins with "/"
  std::vector<std::string> segments;
  // Skips the leading slash, which makes this the inverse of join_path: "/a/b" gives "a" and "b",
  // and "/" gives one empty segment.
  std::size_t start = 1;
  for (;;) {
    const std::size_t at = serialized.find('/', start);
    segments.push_back(serialized.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return segments;
}

std::string join_path(const std::vector<std::string>& segments) {
  if (segments.empty()) return std::string(1, '/');
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Splits the tail of an input (after the authority or at the path) into
// path, query and fragment, and writes them into `url`. `segments` holds the
// path to continue from.
// What follows the first `mark` in `rest`, which is cut before the mark;
// none when `rest` has no mark.
std::optional<std::string_view> cut_at(std::string_view& rest, char mark) {
  const std::size_t at = rest.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(at + 1);
  rest = rest.substr(0, at);
  return tail;
}

void parse_path_query_fragment(Url& url, std::string_view rest, std::vector<std::string> segments,
                               bool replace_path) {
  // The fragment is cut first because a '?' after '#' belongs to it: "a#b?c" has the fragment
  // "b?c" and no query.
  const std::optional<std::string_view> fragment = cut_at(rest, '#');
  const std::optional<std::string_view> query = cut_at(rest, '?');
  if (replace_path) {
    // `rest` is the path; a leading separator is implied for special URLs.
    std::string_view path = rest;
    // join_path puts a slash before each segment, so keeping this one would turn "/a" into "//a".
    // An empty path becomes "/".
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.remove_prefix(1);
    push_path(segments, path);
    url.path = join_path(segments);
  }
  // "?" with nothing after it sets an empty query, which href still writes. With no '?' at all,
  // the caller's value stays.
  if (query) {
    url.query = std::string();
    percent_encode(*url.query, *query, EncodeSet::SpecialQuery);
  }
  if (fragment) {
    url.fragment = std::string();
    percent_encode(*url.fragment, *fragment, EncodeSet::Fragment);
  }
}

// `url` must already hold its scheme, which decides the default port.
std::optional<Url> parse_authority_and_rest(Url url, std::string_view rest) {
  // Skip every leading slash or backslash.
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') {
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  rest = rest.substr(end);

  // The last '@' ends the credentials, so in "a@b@host" the user name is "a@b", stored as "a%40b".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = credentials.find(':');
    // Without a colon the count is npos, and all the credentials become the user name.
    percent_encode(url.username, credentials.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      percent_encode(url.password, credentials.substr(colon + 1), EncodeSet::Userinfo);
    }
  }

  // The port begins at the last ':' outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address. The scan stops at the first one outside
    // them, so "h:1:2" has the port text "1:2", which the digit test refuses.
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(host->text);
  url.host_kind = host->kind;

  // "host:" with nothing after the colon is accepted as having no port.
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (const char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long row of digits cannot overflow `port`.
      if (port > 65535) return std::nullopt;
    }
    if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  parse_path_query_fragment(url, rest, {}, /*replace_path=*/true);
  return url;
}

// Removes leading and trailing C0 controls and spaces, and every tab and
// newline anywhere.
std::string clean_input(std::string_view input) {
  // The bytes are compared as unsigned below: a signed 0xC3 would be negative and be trimmed like
  // a control character.
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

std::optional<Url> parse_relative(const Url& base, std::string_view rest) {
  Url url;
  url.scheme = base.scheme;
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
    if (rest.size() >= 2 && (rest[1] == '/' || rest[1] == '\\')) {
      // "//host/x" takes only the scheme from the base; credentials and port are not carried to
      // another host.
      return parse_authority_and_rest(std::move(url), rest);
    }
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.host_kind = base.host_kind;
    url.port = base.port;
    // "/x" keeps the base's authority but neither its path nor its query.
    parse_path_query_fragment(url, rest, {}, /*replace_path=*/true);
    return url;
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
  url.path = base.path;
  if (rest.empty()) {
    // An empty reference gives the base without its fragment.
    url.query = base.query;
    return url;
  }
  if (rest[0] == '?') {
    parse_path_query_fragment(url, rest, {}, /*replace_path=*/false);
    return url;
  }
  if (rest[0] == '#') {
    // The text begins with '#', so the call below finds no query and leaves this one in place.
    url.query = base.query;
    parse_path_query_fragment(url, rest, {}, /*replace_path=*/false);
    return url;
  }
  std::vector<std::string> segments = split_path(base.path);
  // The base's last segment is replaced, not extended: "c" against "/a/b" gives "/a/c", and
  // against "/a/b/" gives "/a/b/c".
  if (!segments.empty()) segments.pop_back();
  parse_path_query_fragment(url, rest, std::move(segments), /*replace_path=*/true);
  return url;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + "://";
  // A password without a user name is still written, as ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  // 0 stands for a scheme with no default port, such as that of an empty Url.
  return default_port(scheme).value_or(0);
}

std::optional<Url> parse(std::string_view raw_input, const Url* base) {
  // `rest` and the views cut from it point into this string, so it must live until the parts have
  // been copied into the Url.
  const std::string input = clean_input(raw_input);
  std::string_view rest = input;

  // A scheme: an ASCII letter, then letters, digits, '+', '-' or '.', then ':'.
  std::optional<std::string> scheme;
  if (!rest.empty() && is_alpha(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() &&
           (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without the colon `rest` is left whole, and "img/a.png" is read as a relative path.
    // "localhost:8080" does have one, so "localhost" is taken as its scheme and refused below.
    if (i < rest.size() && rest[i] == ':') {
      scheme = std::string();
      // Lower-cased because default_port and the comparison with the base match exactly.
      for (std::size_t k = 0; k < i; ++k) *scheme += lower(rest[k]);
      rest.remove_prefix(i + 1);
    }
  }

  if (!scheme) {
    if (base == nullptr) return std::nullopt;
    return parse_relative(*base, rest);
  }
  if (!default_port(*scheme)) return std::nullopt;  // not http or https

  // Same scheme as the base and no "//": a reference relative to the base.
  if (base != nullptr && base->scheme == *scheme &&
      !(rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\'))) {
    // Against an http base "http:a" means the same as "a", while "https:a" goes on below and names
    // the host "a".
    return parse_relative(*base, rest);
  }
  Url url;
  url.scheme = *scheme;
  return parse_authority_and_rest(std::move(url), rest);
}

// An absolute URL in `relative` replaces the base altogether.
std::optional<Url> join(const Url& base, std::string_view relative) { return parse(relative, &base); }

}  // namespace kestrune::url
