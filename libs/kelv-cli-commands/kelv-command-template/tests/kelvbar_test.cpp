/*
 * Checks KelvBar on a StatusLine whose output goes to the same string as the bar's own, so the
 * text appears in the order a terminal would get it. One test covers bars that must stay silent,
 * the other follows a two-step bar from its first drawing to finish.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/kelvbar.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

TEST(KelvBar, HiddenBarsDrawNothingButCount) {
  // Each round blocks drawing in one way: first a hidden bar on an enabled line, then a visible
  // bar on a disabled one.
  for (bool visible : {false, true}) {
    std::string screen;
    // visible but without a terminal (a disabled status line) counts as hidden too
    support::term::StatusLine line([&](std::string_view t) { screen += t; }, !visible, false);
    KelvBar bar(3, visible, line, [&](std::string_view t) { screen += t; });
    bar.apply_style();
    bar.advance();
    bar.print_line("Rendered Template: \"a\"");
    bar.finish("Success");
    EXPECT_EQ(screen, "");
    EXPECT_TRUE(bar.hidden());
    EXPECT_EQ(bar.position(), 1u);
  }
}

TEST(KelvBar, LinesAboveTheBarAndTheFinalState) {
  std::string screen;
  support::term::StatusLine line([&](std::string_view t) { screen += t; }, true, false);
  KelvBar bar(2, true, line, [&](std::string_view t) { screen += t; });
  bar.apply_style();
  EXPECT_EQ(line.text(), "[00:00:00] " + std::string(40, '-') + "       0/2       ");
  bar.advance();
  bar.print_line("Rendered Template: \"one\"");
  // The bar is 40 characters wide and fills in proportion: 1 of 2 steps gives 20 '#' and 20 '-'.
  EXPECT_EQ(line.text(), "[00:00:00] " + std::string(20, '#') + std::string(20, '-') + "       1/2       ");
  bar.advance();
  bar.print_line("Rendered Template: \"two\"");
  bar.finish("Success");
  auto one = screen.find("Rendered Template: \"one\"\n");
  auto two = screen.find("Rendered Template: \"two\"\n");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_NE(screen.find("[00:00:00] " + std::string(40, '#') + "       2/2       Success"), std::string::npos) << screen;
  // The escape code clears the terminal line, so either ending leaves no half-drawn bar behind.
  EXPECT_TRUE(screen.ends_with("\n") || screen.ends_with("\x1b[2K"));
  EXPECT_EQ(line.text(), "");  // the status line is free again
}

}  // namespace
}  // namespace kelv::tpl
