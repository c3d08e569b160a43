// HTTP/1.1 as the program's curl clients see it: the header fields a
// request may carry and the lines curl sends for them, the lines of an
// answer's head as curl hands them to a header callback, and the two waits
// curl does not bound by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::net {

// A header name is an RFC 9110 token.
bool is_valid_header_name(std::string_view name);
// A header value holds no control character other than horizontal tab (so
// neither CR nor LF, which curl would send as they stand).
bool is_valid_header_value(std::string_view value);

// The request line curl sends for a header: "name: value", or "name;" for
// an empty value (curl drops a header written "name:" with nothing after it).
std::string request_header_line(std::string_view name, std::string_view value);

// One line of an answer's head, as a header callback receives it (line end
// included).
struct HeadLine {
  enum class Kind : std::uint8_t {
    Status,  // "HTTP/...": a new answer begins (an interim 1xx one, too)
    End,     // the empty line that ends a head
    Field,   // "name: value"
    Other,   // anything else
  };
  Kind kind = Kind::Other;
  int status = 0;          // Status: the three-digit code; 0 when it is not one
  std::string_view name;   // Field: as sent
  std::string_view value;  // Field: without surrounding blanks and line end
};
HeadLine read_head_line(std::string_view line);

// The wait for an answer's head, counted from the start of the request, and
// the wait for its body, counted from the end of the head and, where the
// body's limit is on a pause rather than its whole length, again from each
// piece of it.
class PhaseDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Overdue : std::uint8_t { None, Head, Body };

  PhaseDeadlines(std::chrono::milliseconds head, std::chrono::milliseconds body) : head_(head), body_(body) {}

  void start() { mark_ = Clock::now(); }
  void head_arrived() {
    head_done_ = true;
    mark_ = Clock::now();
  }
  // For a limit on a pause in the body: a piece arrived.
  void body_moved() { mark_ = Clock::now(); }

  bool head_done() const { return head_done_; }
  Overdue overdue() const {
    const auto waited = Clock::now() - mark_;
    if (!head_done_) return waited > head_ ? Overdue::Head : Overdue::None;
    return waited > body_ ? Overdue::Body : Overdue::None;
  }

 private:
  std::chrono::milliseconds head_;
  std::chrono::milliseconds body_;
  Clock::time_point mark_{};
  bool head_done_ = false;
};

}  // namespace kestrune::net
