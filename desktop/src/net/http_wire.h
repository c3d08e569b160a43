// HTTP/1.1 as the program's curl clients see it: the header fields a
// request may carry and the lines curl sends for them.
#pragma once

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

}  // namespace kestrune::net
