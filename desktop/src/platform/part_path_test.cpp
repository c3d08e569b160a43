/*
 * Checks part names through part_path: the plain suffix, both sides of the length limit, and a
 * fallback that is stable and differs between two names.
 */
#include "platform/part_path.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(PartPath, AppendsPartOrFallsBackToAShortStableName) {
  EXPECT_EQ(part_path("/s/payload", "a.pak"), "/s/payload/a.pak.part");
  EXPECT_EQ(part_path("/s/payload/dir.x/", "noext"), "/s/payload/dir.x/noext.part");
  EXPECT_EQ(part_path("", "top"), "top.part");
  // 250 bytes and the 5 of ".part" make 255, the longest name that fits.
  const std::string fits(250, 'n');
  EXPECT_EQ(part_path("/d", fits), "/d/" + fits + ".part");
  const std::string too_long(251, 'n');
  const std::string fallback = part_path("/d", too_long);
  EXPECT_TRUE(fallback.starts_with("/d/.kestrune-part-")) << fallback;
  EXPECT_TRUE(fallback.ends_with(".part"));
  // The 3 bytes of "/d/" do not count towards the name.
  EXPECT_LE(fallback.size() - 3, 255u);
  EXPECT_EQ(fallback, part_path("/d", too_long));
  EXPECT_NE(fallback, part_path("/d", std::string(251, 'm')));
}

}  // namespace
}  // namespace kestrune::platform
