/*
 * Checks that the banner renderer reproduces the reference picture character for character, and
 * that a font it cannot read or a letter it cannot draw gives no result.
 */
#include "kelv-runtime/banner.h"

#include <gtest/gtest.h>

namespace kelv::runtime {
namespace {

// What figlet -f standard prints for the banner text.
TEST(Banner, RendersTheStandardFontWithSmushing) {
  // The rows are padded with blanks to one width, and the last has no newline, so trailing blanks
  // count too.
  const std::string expected =
      " _  __    _                          _   _                \n"
      "| |/ /___| |_   __  _ __ _   _ _ __ | |_(_)_ __ ___   ___ \n"
      "| ' // _ \\ \\ \\ / / | '__| | | | '_ \\| __| | '_ ` _ \\ / _ \\\n"
      "| . \\  __/ |\\ V /  | |  | |_| | | | | |_| | | | | | |  __/\n"
      "|_|\\_\\___|_| \\_/   |_|   \\__,_|_| |_|\\__|_|_| |_| |_|\\___|\n"
      "                                                          ";
  auto got = render_figlet_standard("Kelv runtime");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
}

TEST(Banner, UnreadableFontsAndMissingCharactersGiveNothing) {
  EXPECT_FALSE(render_figlet("x", "not a font"));
  EXPECT_FALSE(render_figlet_standard("caf\xc3\xa9"));
}

}  // namespace
}  // namespace kelv::runtime
