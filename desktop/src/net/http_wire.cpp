/*
 * Checks and writes the header lines a request carries, and sorts the lines of an answer's head
 * one at a time. Nothing is kept between calls: the views in a HeadLine point into the line passed
 * in, so they last only as long as its bytes. The line writer checks nothing itself, so a name and
 * value have to pass the two validity checks first.
 */
#include "net/http_wire.h"

namespace kestrune::net {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_field_value(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Compared unsigned: as a signed char, a byte from 0x80 up would be negative and be refused as
    // a control character.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string request_header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

HeadLine read_head_line(std::string_view line) {
  HeadLine out;
  if (line.starts_with("HTTP/")) {
    out.kind = HeadLine::Kind::Status;
    const std::size_t space = line.find(' ');
    // Three characters must follow the first space. In "HTTP/1.1 20\r\n" it is at 8 and the size
    // is 13, so '2', '0' and '\r' are read; the last is no digit and the status stays 0.
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      int status = 0;
      bool digits = true;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') digits = false;
        status = status * 10 + (line[i] - '0');
      }
      if (digits) out.status = status;
    }
    return out;
  }
  if (line == "\r\n" || line == "\n") {
    out.kind = HeadLine::Kind::End;
    return out;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    out.kind = HeadLine::Kind::Field;
    out.name = line.substr(0, colon);
    out.value = trim_field_value(line.substr(colon + 1));
  }
  return out;
}

}  // namespace kestrune::net
