#include "kelv-file/content_hash.h"

#include <gtest/gtest.h>

#include "kelv-file/json.h"
#include "support/sha256.h"
#include "test_support.h"

namespace kelv::file {
namespace {

TEST(ContentHash, DigestOfTheCompactTextWithTheNilCorrelationId) {
  EXPECT_EQ(support::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest of the hand-written text of the smallest package: the writer's spacing, member
  // order and the nil id all count.
  auto app = testing::minimal_application();
  EXPECT_EQ(application_content_hash(app), "ed3cbdeaf189233106f19afc7682c08b61e8aba9ec1aadaacb91749873e2bf03");
  // The pipeline run that built the package plays no part.
  app.correlation_id = "0195f3a4-1111-7222-8333-444455556666";
  EXPECT_EQ(application_content_hash(app), "ed3cbdeaf189233106f19afc7682c08b61e8aba9ec1aadaacb91749873e2bf03");
}

TEST(ContentHash, StreamedModuleBytesEqualTheWholeText) {
  // Every byte value, across more than one streamed chunk, and the other members filled in.
  KelvApplication app = testing::minimal_application();
  app.compiled_application.clear();
  for (int i = 0; i < 70'000; ++i) app.compiled_application.push_back(static_cast<std::uint8_t>(i * 7));
  app.application_env_table.env["PORT"] = ApplicationEnvValue::u16(8080);
  app.capabilities = V1Capabilities{{"https://a/\"q\""}};
  app.triggers = {Trigger(Http{"/h", "GET", V1CorsTrigger{{"*"}, {}}})};
  app.scaling = V1Scaling{1, "64", std::nullopt, "30"};
  app.regions = {"eu"};
  app.target_triple = TargetTriple::wasi();
  KelvApplication nil = app;
  nil.correlation_id = std::string(kNilCorrelationId);
  EXPECT_EQ(application_content_hash(app), support::sha256_hex(to_json_text(nil)));

  KelvApplication empty = testing::minimal_application();
  empty.compiled_application.clear();
  empty.correlation_id = std::string(kNilCorrelationId);
  EXPECT_EQ(application_content_hash(empty), support::sha256_hex(to_json_text(empty)));

  // One changed byte of the module changes the hash.
  KelvApplication other = app;
  other.compiled_application[12'345] ^= 1;
  EXPECT_NE(application_content_hash(other), application_content_hash(app));
}

}  // namespace
}  // namespace kelv::file
