/*
 * Pins how installed templates are found, named, printed and looked up. The first test lays out
 * manifests in the two Homes folders, checks the order and names of the search, then the text that
 * list_templates prints for both folders. The second hands the found templates to
 * find_template_by_name and checks unicode_lower on its own.
 */
#include <gtest/gtest.h>

#include "kelv-command-template/installed.h"
#include "support/unicode.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

std::vector<std::string> names(const std::vector<InstalledTemplate>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.display_name());
  return out;
}

TEST(InstalledTemplates, DiscoveryOrderNamesAndListing) {
  Homes homes;
  Capture empty;
  // With no template at all the call succeeds and still prints both headings.
  ASSERT_TRUE(list_templates(empty.file));
  EXPECT_EQ(empty.text(), "Installed: \nDefault: \n");

  // Depth first, entries in byte order: "extra" sorts before the manifest's name, "zone" after.
  write_file(homes.installed() / "web" / "kelv_template.toml", "");
  write_file(homes.installed() / "web" / "extra" / "kelv_template.toml", "");
  write_file(homes.installed() / "web" / "zone" / "kelv_template.toml", "");
  // Dot folders are searched too. A display name joins the install folder and the template's own
  // folder and drops what lies between, so web/.git/hidden becomes "web/hidden".
  write_file(homes.installed() / "web" / ".git" / "hidden" / "kelv_template.toml", "");
  write_file(homes.installed() / "solo" / "kelv_template.toml", "");
  // Equal outer and inner names collapse into one: same/same is listed as "same".
  write_file(homes.installed() / "same" / "same" / "kelv_template.toml", "");
  // Default templates are listed by their own folder alone, here "api" and not "pack/api".
  write_file(homes.defaults() / "pack" / "api" / "kelv_template.toml", "");
  auto found = find_installed_templates(homes.installed());
  EXPECT_EQ(names(found), (std::vector<std::string>{"same", "solo", "web/hidden", "web/extra", "web", "web/zone"}));
  // Index 1 is "solo", right after "same". The summary shows the manifest file, while path holds
  // the folder around it.
  EXPECT_EQ(found[1].summary(), "solo - " + (homes.installed() / "solo" / "kelv_template.toml").string());
  EXPECT_EQ(found[1].path, homes.installed() / "solo");

  Capture out;
  ASSERT_TRUE(list_templates(out.file));
  EXPECT_EQ(out.text(),
            "Installed: \n  - same\n  - solo\n  - web/hidden\n  - web/extra\n  - web\n  - web/zone\n"
            "Default: \n  - api\n");
  // A folder that does not exist counts as empty, not as an error.
  EXPECT_TRUE(find_installed_templates(homes.home.path() / "missing").empty());

  // The installed part does not need KELV_HOME, so it is already printed when the default part
  // fails.
  EnvGuard unset("KELV_HOME", std::nullopt);
  Capture partial;
  auto r = list_templates(partial.file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Missing KELV_HOME env");
  EXPECT_TRUE(partial.text().starts_with("Installed: \n") && partial.text().find("Default") == std::string::npos);
}

TEST(InstalledTemplates, LookupByDisplayNameInAnyCase) {
  Homes homes;
  write_file(homes.installed() / "web" / "kelv_template.toml", "");
  write_file(homes.installed() / "web" / "extra" / "kelv_template.toml", "");
  write_file(homes.installed() / "ÄPFEL" / "kelv_template.toml", "");
  auto all = find_installed_templates(homes.installed());
  // The whole display name has to match: "extra" does not find "web/extra".
  struct Case {
    std::string request;
    std::optional<std::string> found;
  } cases[] = {{"WEB", "web"}, {"web/Extra", "web/extra"}, {"extra", std::nullopt}, {"äpfel", "ÄPFEL"}, {"", std::nullopt}};
  for (const auto& c : cases) {
    auto t = find_template_by_name(all, c.request);
    EXPECT_EQ(t ? std::optional(t->display_name()) : std::nullopt, c.found) << c.request;
  }
  // Full case mapping, not ASCII only; the root locale (no Turkish dotless i).
  EXPECT_EQ(support::unicode::unicode_lower("ÀÉÎ ΣΑΣ I"), "àéî σας i");
}

}  // namespace
}  // namespace kelv::tpl
