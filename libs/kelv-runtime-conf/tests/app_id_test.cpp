/*
 * Pins down the colon-separated text of an AppId: organization, project, name, version, region,
 * pipeline, deployment number, file hash, target triple and WASI version. The tests build ids
 * through create, which cleans the parts and validates the version, through from_text, which fills
 * in and normalises, and through unchecked, which accepts malformed text. They then compare the
 * text, the single parts and the keys derived from them.
 */
#include "kelv-runtime-conf/app_id.h"

#include <gtest/gtest.h>

namespace kelv::runtime_conf {
namespace {

TEST(AppId, ConstructionCleansEveryPart) {
  // The arguments start with the region, while the text starts with the organization and puts the
  // region fifth. The 0 before the hash is the initial deployment number, and the two trailing
  // colons are the empty target triple and WASI version.
  auto id = AppId::create("kelv-localhost", "org1", "proj1", "my app/beta", "pl-7", "1.2.3", "abc123");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "org1:proj1:my_app_beta:1.2.3:kelv-localhost:pl-7:0:abc123::");
  // The accented letter takes two bytes in UTF-8 but becomes one underscore, so replacement goes
  // by character, not by byte.
  EXPECT_EQ(AppId::create("r", "o", "p", "caf\u00e9", "pl", "1.0.0", "h")->name(), "caf_");
  EXPECT_EQ(AppId::create("r", "o", "p", "a:b", "pl", "1.0.0", "h")->name(), "a_b");
  // The plus is dropped rather than replaced by an underscore, while the hyphen of a pre-release
  // stays.
  EXPECT_EQ(AppId::create("r", "o", "p", "n", "pl", "1.0.0+build.5", "h")->version(), "1.0.0build.5");
  EXPECT_EQ(AppId::create("r", "o", "p", "n", "pl", "2.0.0-rc.1", "h")->version(), "2.0.0-rc.1");
  // A part can never be "." or "..".
  auto dots = AppId::create("..", ".", "..", "...", ".", "1.0.0", "..");
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->text(), "_:__:___:1.0.0:__:_:0:__::");
  EXPECT_EQ(AppId::placeholder().text(), ":::0.0.1:::0:file_hash::");
}

TEST(AppId, VersionErrors) {
  struct Case {
    const char* version;
    const char* description;
  };
  // Each description has to match word for word, since it is embedded in the displayed error. Near
  // twins separate the parser's states: "x.2.3" fails before any digit is read, "1x.2.3" after
  // one. The twenty nines exceed 18446744073709551615, and the trailing space shows that input is
  // not trimmed.
  const Case cases[] = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"x.2.3", "unexpected character 'x' while parsing major version number"},
      {"1x.2.3", "unexpected character 'x' after major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"99999999999999999999.0.0", "value of major version number exceeds u64::MAX"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
  };
  for (const auto& c : cases) {
    auto id = AppId::create("r", "o", "p", "n", "pl", c.version, "h");
    ASSERT_FALSE(id) << c.version;
    EXPECT_EQ(id.error().code(), RuntimeConfErrorCode::InvalidVersion);
    EXPECT_EQ(id.error().display(), std::string("Failed to parse version for AppId: `") + c.description + "`.")
        << c.version;
  }
}

TEST(AppId, RoundTripOverAwkwardInputs) {
  // The rows mix colons inside parts, empty parts, dot-only parts, invalid UTF-8, control
  // characters and build metadata. Versions with a plus matter most: "1.0.0+build.5" is stored as
  // "1.0.0build.5", which is no longer valid semver, yet from_text must read it back.
  const std::vector<std::array<std::string, 7>> inputs = {
      // region, org, project, name, pipeline, version, hash
      {"kelv-localhost", "org1", "proj1", "my app/beta", "pl-7", "1.2.3", "abc123"},
      {"", "", "", "", "", "0.0.1", ""},
      {"eu:west", "o:r:g", "p::", "n:a:m:e", ":", "1.0.0+build.5", "h:h"},
      {"..", ".", "..", "...", ".", "1.0.0+exp.sha.5114f85", ".."},
      {"r\xff\xfe", "\xc3\x28", "caf\u00e9", "\U0001F600emoji", "tab\tnew\nline", "2.0.0-rc.1+b", "h\\/?#"},
      {"r", "o", "p", "n", "pl", "1.2.3-alpha.1.beta-2+build.meta-data.7", "h"},
      {"r", "o", "p", "n", "pl", "1.0.0+1", "h"},
      {"r", "o", "p", "-", "_", "10.20.30", "."},
  };
  for (const auto& in : inputs) {
    auto id = AppId::create(in[0], in[1], in[2], in[3], in[4], in[5], in[6]);
    ASSERT_TRUE(id) << in[5];
    for (std::int64_t n : {0, 42, -3}) {
      // Every step returns a result that may hold an error, so it is asserted before the next step
      // dereferences it. Starting from the same id for each number keeps the rounds independent.
      auto step1 = id->with_deployment_number(n);
      ASSERT_TRUE(step1);
      auto step2 = step1->with_target_triple("wasm32-wasip2");
      ASSERT_TRUE(step2);
      auto copy = step2->with_target_wasi_version("x:y/..");
      ASSERT_TRUE(copy);
      auto back = AppId::from_text(copy->text());
      // The streamed operands are evaluated only when the assertion fails, so error() is not
      // called on a successful result.
      ASSERT_TRUE(back) << copy->text() << ": " << back.error().display();
      EXPECT_EQ(back->text(), copy->text());
      EXPECT_EQ(back->deployment_number().value(), n);
      for (std::size_t i = 0; i < 10; ++i) {
        std::string_view parts[] = {back->organization_id(), back->project_id(),    back->name(),
                                    back->version(),         back->region(),        back->pipeline_id(),
                                    back->file_hash(),       back->target_triple(), back->target_wasi_version()};
        for (auto p : parts) {
          EXPECT_NE(p, ".");
          EXPECT_NE(p, "..");
          EXPECT_EQ(p.find(':'), std::string_view::npos);
        }
      }
    }
  }
}

TEST(AppId, FromTextFillsAndNormalises) {
  // Parts that are absent become empty, except the deployment number, which becomes 0. Parts after
  // the tenth are discarded, as the next line shows.
  EXPECT_EQ(AppId::from_text("o:p:n:1.0.0")->text(), "o:p:n:1.0.0:::0:::");
  EXPECT_EQ(AppId::from_text("o:p:n:1.0.0:r:pl:42:h:tt:tw:x:y")->text(), "o:p:n:1.0.0:r:pl:42:h:tt:tw");
  // A deployment number that can't be parsed falls back to 0 here instead of failing. One leading
  // sign is accepted, so "+5" is rewritten as 5, but "+-3" counts as unparsable.
  EXPECT_EQ(AppId::from_text("o:p:n:1.0.0:r:pl:x:h")->deployment_number().value(), 0);
  EXPECT_EQ(AppId::from_text("o:p:n:1.0.0:r:pl::h")->deployment_number().value(), 0);
  EXPECT_EQ(AppId::from_text("o:p:n:1.0.0:r:pl:+5:h")->text(), "o:p:n:1.0.0:r:pl:5:h::");
  EXPECT_EQ(AppId::from_text("o:p:n:1.0.0:r:pl:-3:h")->deployment_number().value(), -3);
  EXPECT_EQ(AppId::from_text("o:p:n:1.0.0:r:pl:+-3:h")->deployment_number().value(), 0);
  // The version gets no such default: an empty or malformed one makes the whole parse fail.
  EXPECT_FALSE(AppId::from_text("o:p:n:"));
  EXPECT_FALSE(AppId::from_text("o:p:n:banana"));
}

// The parts of identifiers with too few, exactly ten and too many parts, read as a plain split
// on ":" reads them (a part the text does not reach is empty, parts after the tenth belong to none).
TEST(AppId, PartsOfTextsOfEveryShape) {
  auto reference = [](std::string_view text, std::size_t index) -> std::string {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      std::size_t colon = text.find(':', start);
      if (colon == std::string_view::npos) return "";
      start = colon + 1;
    }
    // For the last part find returns npos, and substr clamps the huge count to the end of the
    // text: in "o:p:n" index 2 starts at 4 and gives "n". After a trailing colon start equals the
    // size, which substr allows and answers with an empty string.
    return std::string(text.substr(start, text.find(':', start) - start));
  };
  for (std::string text : {"", ":", "o", "o:p:n", "o:p:n:", "o:p:n:1.0.0:r:pl:42:h:tt:tw", "o:p:n:1.0.0:r:pl:42:h:tt:tw:x:y",
                           ":::::::::", "::::::::::", "a::c:::::::j"}) {
    SCOPED_TRACE(text);
    const auto id = AppId::unchecked(text);
    const auto copy = id;
    // Index 6 is a filler because the deployment number is read as a number, not as text. The last
    // part comes from the copy, so a copied id must find its parts too.
    const std::string_view parts[] = {id.organization_id(), id.project_id(), id.name(),
                                      id.version(),         id.region(),     id.pipeline_id(),
                                      "",                   id.file_hash(),  id.target_triple(),
                                      copy.target_wasi_version()};
    for (std::size_t i = 0; i < 10; ++i) {
      if (i != 6) {
        EXPECT_EQ(parts[i], reference(text, i)) << i;
      }
    }
    const auto number = id.deployment_number();
    // Unlike from_text, an unchecked id reports an empty or absent number as an error, not as 0.
    EXPECT_EQ(number.has_value(), reference(text, 6) == "42");
  }
}

TEST(AppId, KeysAndCopies) {
  auto id = AppId::unchecked("o:p:n:1.0.0:r:pl:42:h:tt:tw");
  EXPECT_EQ(*id.route_key(), "o:p:n");
  EXPECT_EQ(id.application_key(), "o:p:n");
  EXPECT_EQ(id.release_key(), "o:p:n:1.0.0");
  // The key leaves out pipeline, hash and WASI version, and places the target triple before the
  // number. The prefix is the same text up to and including the last colon; an empty triple still
  // keeps its place, giving "r::42".
  EXPECT_EQ(id.deployment_key().value(), "o:p:n:1.0.0:r:tt:42");
  EXPECT_EQ(id.deployment_prefix(), "o:p:n:1.0.0:r:tt:");
  EXPECT_EQ(AppId::unchecked("o:p:n:1.0.0:r:pl:42:h::").deployment_key().value(), "o:p:n:1.0.0:r::42");
  auto fresh = *AppId::create("r", "o", "p", "n", "pl", "1.0.0", "h");
  EXPECT_EQ(fresh.with_deployment_number(42)->text(), "o:p:n:1.0.0:r:pl:42:h::");
  EXPECT_EQ(fresh.with_target_triple(std::nullopt)->target_triple(), "");
  EXPECT_EQ(fresh.with_region("a:b")->region(), "a_b");
  auto short_id = AppId::unchecked("o:p:n");
  EXPECT_EQ(short_id.version(), "");
  auto err = short_id.deployment_number();
  ASSERT_FALSE(err);
  // The message quotes the offending part, empty here because the text ends after the name, and
  // then the whole id.
  EXPECT_EQ(err.error().display(), "Invalid deployment number in `` for parsing AppId `o:p:n`.");
  // Replacing the region also parses the existing deployment number: "x" makes the call fail, and
  // "007" comes out as 7.
  EXPECT_FALSE(AppId::unchecked("o:p:n:1.0.0:r:pl:x:h").with_region("r2"));
  EXPECT_EQ(AppId::unchecked("o:p:n:1.0.0:r:pl:007:h::").with_region("r2")->text(), "o:p:n:1.0.0:r2:pl:7:h::");
}

}  // namespace
}  // namespace kelv::runtime_conf
