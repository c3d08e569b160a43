/*
 * Runs a table of raw head lines through read_head_line and compares the kind, status, name and
 * value of each result.
 */
#include "net/http_wire.h"

#include <gtest/gtest.h>

namespace kestrune::net {
namespace {

TEST(ReadHeadLine, TellsStatusLinesFieldsAndTheEnd) {
  using K = HeadLine::Kind;
  struct Case {
    std::string line;
    K kind;
    int status;
    std::string name;
    std::string value;
  };
  // The malformed codes still count as status lines, with status 0: "2x6" holds a letter, "20" has
  // the '\r' in its third place, and "HTTP/1.1" has no space to look behind.
  const std::vector<Case> cases = {
      {"HTTP/1.1 206 Partial Content\r\n", K::Status, 206, "", ""},
      {"HTTP/1.1 100 Continue\r\n", K::Status, 100, "", ""},
      {"HTTP/1.1 2x6 Odd\r\n", K::Status, 0, "", ""},
      {"HTTP/1.1 20\r\n", K::Status, 0, "", ""},
      {"HTTP/1.1\r\n", K::Status, 0, "", ""},
      {"\r\n", K::End, 0, "", ""},
      {"\n", K::End, 0, "", ""},
      {"Content-Range: \t bytes 0-9/10 \t\r\n", K::Field, 0, "Content-Range", "bytes 0-9/10"},
      {"X-Empty:\r\n", K::Field, 0, "X-Empty", ""},
      {"X-Colon: a:b\r\n", K::Field, 0, "X-Colon", "a:b"},
      {"no colon here\r\n", K::Other, 0, "", ""},
  };
  for (const auto& c : cases) {
    // The views in `line` point into c.line, which the table keeps alive through the comparisons.
    const HeadLine line = read_head_line(c.line);
    EXPECT_EQ(line.kind, c.kind) << c.line;
    EXPECT_EQ(line.status, c.status) << c.line;
    EXPECT_EQ(line.name, c.name) << c.line;
    EXPECT_EQ(line.value, c.value) << c.line;
  }
}

}  // namespace
}  // namespace kestrune::net
