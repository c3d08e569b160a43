// The URL parser: absolute URLs, references against a base, and joining.
#include "common/url.h"
#include "fuzz_target.h"

namespace {

// A serialised URL parses back to the same URL.
void check_reparses(const kestrune::url::Url& url) {
  const std::string href = url.href();
  const auto again = kestrune::url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == url);
  FUZZ_CHECK(again->href() == href);
  (void)url.effective_port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrune::fuzz::as_text(data, size);
  static const auto base = kestrune::url::parse("https://api.kestrune.test:8443/api/v1/?q=1#f");
  FUZZ_CHECK(base.has_value());

  if (const auto absolute = kestrune::url::parse(text)) check_reparses(*absolute);
  if (const auto relative = kestrune::url::parse(text, &*base)) check_reparses(*relative);
  if (const auto joined = kestrune::url::join(*base, text)) check_reparses(*joined);
  return 0;
}
