#include <gtest/gtest.h>

#include "kelv-command-template/kelvbar.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

TEST(KelvBar, HiddenBarsDrawNothingButCount) {
  for (bool visible : {false, true}) {
    Capture out;
    // visible but not on a terminal counts as hidden too
    KelvBar bar(3, visible, out.file, false);
    bar.apply_style();
    bar.advance();
    bar.print_line("Rendered Template: \"a\"");
    bar.finish("Success");
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(bar.hidden());
  }
  Capture out;
  KelvBar bar(3, false, out.file, true);
  bar.apply_style();
  bar.advance();
  bar.advance();
  EXPECT_EQ(bar.position(), 2u);
  EXPECT_EQ(out.text(), "");
}

TEST(KelvBar, LinesAboveTheBarAndTheFinalState) {
  Capture out;
  KelvBar bar(2, true, out.file, true);
  bar.apply_style();
  bar.advance();
  bar.print_line("Rendered Template: \"one\"");
  bar.advance();
  bar.print_line("Rendered Template: \"two\"");
  bar.finish("Success");
  const std::string text = out.text();
  auto one = text.find("Rendered Template: \"one\"\n");
  auto two = text.find("Rendered Template: \"two\"\n");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  const std::string last = text.substr(text.rfind('\r'));
  EXPECT_NE(last.find("[00:00:00] " + std::string(40, '#') + "       2/2       Success"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("\n"));
  EXPECT_EQ(bar.length(), 2u);
}

}  // namespace
}  // namespace kelv::tpl
