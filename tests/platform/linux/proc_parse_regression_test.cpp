// Inputs on which the /proc parsers once went wrong, each kept as it was
// found.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/proc_parse.h"

namespace orvek::platform::linux_reader {
namespace {

// The kernel escapes only blank, tab, line break and backslash in a mount
// point or source; a carriage return or another control byte is written as
// it is and is part of the field, not a separator.
TEST(ParseMountinfoRegression, CarriageReturnInsideAFieldIsPartOfIt) {
  // The line a fuzzing run found: a carriage return inside the source.
  const std::string found =
      "36 35 98:0 /t\\040counte+s\\040count /67436\\012INFO:\\040Loaded\\0401\\040modules\\040\\040\\040(1445"
      "\\040i\x01"
      "aP\x01\x8c"
      "ybi ro - 20,\\0400x55f9d649e3 e+s):\\04014\x01"
      "aP\r\x87"
      "45\\040[0x55f9d649de "
      "rw,errors=continue\n";
  auto parts = parseMountinfo(found);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mountpoint,
            "/67436\nINFO: Loaded 1 modules   (1445 i\x01"
            "aP\x01\x8c"
            "ybi");
  EXPECT_EQ(parts[0].fstype, "20, 0x55f9d649e3");
  EXPECT_EQ(parts[0].device,
            "e+s): 14\x01"
            "aP\r\x87"
            "45 [0x55f9d649de");
  EXPECT_EQ(parts[0].options, "ro");

  parts = parseMountinfo("50 28 0:9 / /mnt/cr\rhere rw,relatime - tmpfs tmp\rfs rw\n");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].mountpoint, "/mnt/cr\rhere");
  EXPECT_EQ(parts[0].fstype, "tmpfs");
  EXPECT_EQ(parts[0].device, "tmp\rfs");
  EXPECT_EQ(parts[0].options, "rw,relatime");
}

}  // namespace
}  // namespace orvek::platform::linux_reader
