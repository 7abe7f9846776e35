/*
 * Tests two directions of token handling: reading the claims of a token whose signing key is
 * unknown, and creating short-lived tokens for a local runtime. For reading, a helper builds
 * claims, the oauth2 library signs them, and the reader is given a chosen time. For creating, the
 * result is decoded by the oauth2 library, by a shell pipeline that exposes the raw JSON, and by
 * an npm library. Some tests need the base64 and node commands. The signing key depends on an
 * environment variable, which is state shared by the whole test process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kelv-command-lib/token_claims.h"
#include "kelv-oauth2/token.h"

namespace kelv::command {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Builds complete claims around a given expiry. The expiry is cut to whole seconds and the issue
// time is set 3600 seconds before it, so an expiry one hour ahead means a token issued now.
oauth2::Claims sample(std::string aud, Clock::time_point exp) {
  oauth2::Claims c;
  c.aud = std::move(aud);
  c.exp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count());
  c.iat = c.exp - 3600;
  // The parse result is dereferenced unchecked, so the literal has to stay a valid UUID.
  c.sub = *oauth2::Uuid::parse("6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f");
  c.session_id = oauth2::Uuid::new_v4();
  oauth2::Organization org;
  org.host = {"eu.example.test", 443};
  org.organization_id = "org-1";
  org.name = "Acme";
  oauth2::Project p;
  p.project_id = "p-1";
  p.name = "Shop";
  p.regions = {"eu-1", "eu-2"};
  org.projects = {p};
  c.organizations = {org};
  return c;
}

TEST(ReadTokenClaimsTest, ChecksAudienceAndExpiryButNotTheSignature) {
  // One time is used both to build each expiry and to read the token, so a slow run cannot move a
  // row across the limit.
  const auto now = Clock::now();
  struct Case {
    std::string name;
    std::string aud;
    std::chrono::seconds exp_from_now;
    bool accepted;
  };
  const Case cases[] = {
      {"refresh, an hour ahead", "refresh", 3600s, true},
      {"deployment, an hour ahead", "deployment", 3600s, true},
      {"refresh, 30 s past (inside the leeway)", "refresh", -30s, true},
      {"refresh, 2 min past", "refresh", -120s, false},
      {"access audience", "access", 3600s, false},
      {"unknown audience", "other", 3600s, false},
  };
  // The rows at 30 and 120 seconds past expiry enclose the leeway without fixing its exact length.
  // The two refused audiences are an hour from expiry, so only the audience can be the cause.
  for (const auto& c : cases) {
    auto claims = sample(c.aud, now + c.exp_from_now);
    // Signed with a key the tool does not know: the signature is not what is checked here.
    auto token = oauth2::encode_token(claims, "some-other-key").value();
    auto read = read_token_claims(token, now);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name;
    if (read) {
      EXPECT_EQ(read->subject.to_string(), "6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f");
      EXPECT_EQ(read->organizations, claims.organizations);
    }
  }
}

TEST(ReadTokenClaimsTest, RefusesMalformedTokens) {
  // The list includes wrong numbers of parts, two and four instead of three, and a first part with
  // characters that base64url does not allow.
  for (std::string token : {"", "a.b", "a.b.c.d", "!!!.e30.x", "eyJhbGciOiJIUzI1NiJ9.e30.x",
                            "eyJhbGciOiJub25lIn0.e30.", "eyJhbGciOiJIUzI1NiJ9.bm90IGpzb24.x"}) {
    EXPECT_FALSE(read_token_claims(token).has_value()) << token;
  }
}

TEST(LocalhostTokenTest, DecodesWithTheKeyToTheLocalClaims) {
  const auto now = Clock::now();
  auto token = create_localhost_token("127.0.0.1", 3000, now).value();
  // The creation time is passed on as the time of decoding, in whole seconds, so the token's
  // one-minute life cannot run out during the test.
  auto claims = oauth2::decode_claims(oauth2::TokenKind::Deployment, token, oauth2::kDefaultJwtDecodingKey,
                                      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->aud, "deployment");
  EXPECT_EQ(claims->exp - claims->iat, 60u);
  EXPECT_EQ(claims->sub.to_string(), kNilUuid);
  ASSERT_TRUE(claims->session_id.has_value());
  // The subject is a fixed nil UUID, but the session must be a random one, which is version 4.
  EXPECT_EQ(claims->session_id->version(), 4u);
  EXPECT_FALSE(claims->api_key_id.has_value());
  ASSERT_EQ(claims->organizations.size(), 1u);
  const auto& org = claims->organizations[0];
  EXPECT_EQ(org.name, "Kelv Developer");
  EXPECT_EQ(org.organization_id, kNilUuid);
  EXPECT_EQ(org.host, (oauth2::Host{"127.0.0.1", 3000}));
  EXPECT_TRUE(org.claims.empty());
  ASSERT_EQ(org.projects.size(), 1u);
  EXPECT_EQ(org.projects[0].name, "Localhost");
  EXPECT_EQ(org.projects[0].project_id, kNilUuid);
  EXPECT_FALSE(org.projects[0].host.has_value());
  EXPECT_EQ(org.projects[0].regions, std::vector<std::string>{"kelv-localhost"});

  // The platform's own check accepts it (the local runtime's check).
  auto verified = oauth2::decode_deployment_token(create_localhost_token("127.0.0.1", 3000).value());
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->organization.name, "Kelv Developer");

  // Two tokens differ in their session.
  auto again = oauth2::decode_claims(oauth2::TokenKind::Deployment, create_localhost_token("127.0.0.1", 3000, now).value(),
                                     oauth2::kDefaultJwtDecodingKey,
                                     std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->session_id, claims->session_id);

  // A token made over a minute ago no longer passes.
  auto old = create_localhost_token("127.0.0.1", 3000, now - 125s).value();
  auto stale = oauth2::decode_deployment_token(old);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code(), oauth2::OAuth2ErrorCode::ExpiredToken);
}

TEST(LocalhostTokenTest, PayloadKeysInOrderAndUnusableKeyRefused) {
  auto token = create_localhost_token("127.0.0.1", 4000).value();
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  // Takes the text between the two dots: for "aa.bbb.c" the dots are at 2 and 6, so three
  // characters from position 3 give "bbb".
  std::string b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  // base64url without padding -> JSON text
  std::string std64 = b64;
  // The base64 command expects the standard alphabet and full padding, so two characters are
  // mapped back and "=" is added up to a multiple of four; a text of 6 characters gets two.
  for (auto& ch : std64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (std64.size() % 4) std64 += '=';
  std::string cmd = "printf '%s' '" + std64 + "' | base64 -d";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string json;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) json.append(buf, n);
  pclose(p);
  // ordered_json keeps the keys in the order of the text. The plain json type sorts them, and the
  // order check below would then prove nothing.
  auto doc = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"aud", "exp", "iat", "sub", "session_id", "api_key_id", "organizations"}));
  // Indexing a missing key here would add it as null, so it is the key list above that proves the
  // key is really present.
  EXPECT_TRUE(doc["api_key_id"].is_null());
  EXPECT_EQ(doc["organizations"][0]["host"]["port"], 4000);

  ::setenv("JWT_DECODING_KEY", "", 1);
  // The variable is read when the token is created, so this call fails although the same arguments
  // succeed in other tests. It must be unset afterwards, or later tests in this process would fail
  // too.
  EXPECT_FALSE(create_localhost_token("127.0.0.1", 3000).has_value());
  ::unsetenv("JWT_DECODING_KEY");
}

// The local token as the outside JSON Web Token library sees it.
TEST(LocalhostTokenTest, AcceptedByNpmJsonwebtoken) {
  const std::string modules = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/jsonwebtoken")) << "npm jsonwebtoken missing (scripts/setup)";
  ASSERT_EQ(std::system("node --version > /dev/null 2>&1"), 0) << "node missing (scripts/setup)";
  auto token = create_localhost_token("127.0.0.1", 3000).value();
  std::string script = ::testing::TempDir() + "/verify_local_token.js";
  {
    // The enclosing block closes the stream, so the script is completely written before node
    // starts.
    std::ofstream js(script);
    // A rejected token makes verify throw, which also ends node with a nonzero status; exit code 3
    // means the token verified but its lifetime or organization name differs. The token is argv[2]
    // because node and the script path come first.
    js << "const jwt = require('jsonwebtoken');\n"
          "const c = jwt.verify(process.argv[2], 'kelvr', {algorithms: ['HS256'], audience: 'deployment'});\n"
          "if (c.exp - c.iat !== 60 || c.organizations[0].name !== 'Kelv Developer') process.exit(3);\n";
  }
  std::string cmd = "NODE_PATH='" + modules + "' node '" + script + "' '" + token + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(script);
}

}  // namespace
}  // namespace kelv::command
