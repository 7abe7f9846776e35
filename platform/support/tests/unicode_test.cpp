#include "support/unicode.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

namespace {

using support::unicode::unicode_lower;

struct LowerCase {
  const char* text;
  const char* lowered;
};

// Full mappings of the root locale: context (a final sigma), length changes (a dotted capital I),
// title-case digraphs, letters outside the basic plane, and texts that only look like letters.
constexpr LowerCase kLowerCases[] = {
    {"", ""},
    {"HeLLo-World_42", "hello-world_42"},
    {"ÀÉÎÕÜ Ångström", "àéîõü ångström"},
    {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
    {"ΣΑΣ Σ", "σας σ"},
    {"İstanbul", "i\u0307stanbul"},
    {"ẞ", "ß"},
    {"ǅ ĲSSEL", "ǆ ĳssel"},
    {"ДОБРО", "добро"},
    {"𐐀𐐁", "𐐨𐐩"},
    {"ＡＢＣ Ⅻ Ⓐ", "ａｂｃ ⅻ ⓐ"},
    {"ﬃ 日本", "ﬃ 日本"},
    {"A\xff", "a\uFFFD"},
};

TEST(UnicodeLower, MapsWithTheRootLocalesFullMappings) {
  for (const auto& c : kLowerCases) EXPECT_EQ(unicode_lower(c.text), c.lowered) << c.text;
}

TEST(UnicodeLower, ADefaultLocaleOfAnotherLanguageChangesNothing) {
  // ICU's default locale follows the environment (LANG); under a Turkish one a plain toLower()
  // makes "I" a dotless i.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string lowered = unicode_lower("ISTANBUL İ");
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(lowered, "istanbul i\u0307");
}

}  // namespace
