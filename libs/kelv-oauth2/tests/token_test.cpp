// Token checks against tokens minted by an outside library (npm jsonwebtoken).
#include "kelv-oauth2/token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include "support/testing/tools.h"

namespace kelv::oauth2 {
namespace {

// The minted expiry times are offsets from this value and check() passes it as the current time,
// so those results do not depend on the wall clock.
constexpr std::int64_t kT = 1'800'000'000;  // a fixed "now" for expiry checks
constexpr const char* kSub = "0190a6f2-1c2b-7d3e-8f40-123456789abc";
constexpr const char* kSession = "0190a6f2-1c2b-7d3e-8f40-000000000001";
constexpr const char* kApiKey = "0190a6f2-1c2b-7d3e-8f40-000000000002";

// Builds one organisation with the given number of projects, named proj-0 upwards. The projects
// carry an explicit null host, while Claims.StrictReading covers a project with the host key left
// out.
nlohmann::json org(int projects) {
  nlohmann::json ps = nlohmann::json::array();
  for (int i = 0; i < projects; ++i) {
    ps.push_back({{"host", nullptr}, {"project_id", "proj-" + std::to_string(i)}, {"name", "P"}, {"regions", {"eu"}}});
  }
  return {{"host", {{"domain", "example.com"}, {"port", 443}}},
          {"organization_id", "org-1"},
          {"name", "Org"},
          {"projects", ps},
          {"claims", {"owner"}}};
}

// Builds the claims for one token. Switching off `session` or `api_key` leaves the key out
// altogether, whereas switching off `orgs` keeps the key with an empty array. The second
// organisation has five projects whatever `projects` says, so a project count can show which of
// the two was picked.
nlohmann::json payload(std::string aud, std::int64_t exp, int projects = 1, bool session = true, bool api_key = false,
                       bool orgs = true) {
  nlohmann::json p = {{"aud", aud}, {"exp", exp}, {"iat", kT - 100}, {"sub", kSub}};
  if (session) p["session_id"] = kSession;
  if (api_key) p["api_key_id"] = kApiKey;
  p["organizations"] = orgs ? nlohmann::json::array({org(projects), org(5)}) : nlohmann::json::array();
  return p;
}

// Tokens are minted once for the whole suite by a Node script and kept in a static map that the
// tests only read. SetUpTestSuite reports no problems itself: it leaves the map empty, and SetUp
// turns that into a result for each test.
class MintedTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string node_modules = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules";
    if (!std::filesystem::exists(node_modules + "/jsonwebtoken")) return;
    nlohmann::json specs = nlohmann::json::array();
    // Queues one token for the script. The defaults sign with the default decoding key and HS256,
    // so a call names only what it varies; a null `header` is left out of the spec.
    auto add = [&](std::string name, nlohmann::json p, std::string key = "kelvr", std::string alg = "HS256",
                   nlohmann::json header = nullptr) {
      nlohmann::json s = {{"name", name}, {"payload", p}, {"key", key}, {"alg", alg}};
      if (!header.is_null()) s["header"] = header;
      specs.push_back(s);
    };
    add("deploy", payload("deployment", kT + 3600, 1, true, true));
    add("deploy_no_projects", payload("deployment", kT + 3600, 0));
    add("deploy_two_projects", payload("deployment", kT + 3600, 2));
    add("access", payload("access", kT + 3600, 7, true, true));
    add("access_no_org", payload("access", kT + 3600, 1, false, false, false));
    add("access_no_session", payload("access", kT + 3600, 1, false));
    add("refresh", payload("refresh", kT + 3600));
    // This token and expired_61 sit on either side of the 60-second tolerance: exp 60 seconds
    // before kT still passes, 61 seconds does not.
    add("expired_edge", payload("deployment", kT - 60));
    // Lacks a session and organisations too, so the test shows that expiry is what gets reported
    // when those are missing as well.
    add("expired_61", payload("deployment", kT - 61, 1, false, false, false));
    // This token and the next are expired and also wrong in a second way, by audience or by key.
    // They pin that the other defect wins over the expiry.
    add("expired_wrong_aud", payload("access", kT - 61));
    add("expired_wrong_key", payload("deployment", kT - 61), "other");
    add("hs512", payload("deployment", kT + 3600), "kelvr", "HS512");
    add("hs384", payload("deployment", kT + 3600), "kelvr", "HS384");
    add("none", payload("deployment", kT + 3600), "", "none");
    add("wrong_key", payload("deployment", kT + 3600), "kelvx");
    add("empty_key", payload("deployment", kT + 3600), "");
    add("big_header", payload("deployment", kT + 3600), "kelvr", "HS256", {{"kid", std::string(2000, 'k')}});
    // Not valid until 1000 seconds after kT, yet ValidTokensVerify expects it to pass: nbf is not
    // enforced.
    add("nbf_future", [] {
      auto p = payload("deployment", kT + 3600);
      p["nbf"] = kT + 1000;
      return p;
    }());
    // The process id keeps test processes that run at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("kelv-oauth2-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(dir / "specs.json") << specs.dump();
    std::string cmd = "NODE_PATH='" + node_modules + "' node '" + std::string(KELV_SOURCE_DIR) +
                      "/libs/kelv-oauth2/tests/mint_tokens.js' '" + (dir / "specs.json").string() + "'";
    std::string out;
    // The script's standard output is gathered until end of file. If the pipe cannot be opened,
    // `out` stays empty and the parse below yields no object.
    if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
      ::pclose(pipe);
    }
    std::filesystem::remove_all(dir);
    // With exceptions turned off, malformed output gives a discarded value instead of a throw.
    // That value is not an object, so the map stays empty and SetUp's assertion reports the failed
    // minting.
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_object()) {
      for (auto& [k, v] : doc.items()) tokens_[k] = v.get<std::string>();
    }
  }
  void SetUp() override {
    std::string node_modules = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/jsonwebtoken";
    // Checks for the package and for a node that runs before looking at the map, so that a missing
    // tool is told apart from a script that failed.
    if (!std::filesystem::exists(node_modules) || std::system("node --version > /dev/null 2>&1") != 0) {
      KELV_MISSING_TOOL("node", "jsonwebtoken");
    }
    ASSERT_FALSE(tokens_.empty()) << "minting tokens with jsonwebtoken failed";
  }
  // at() throws for an unknown name, so a misspelt token name fails the test instead of adding an
  // empty token to the map.
  static const std::string& token(const std::string& name) { return tokens_.at(name); }
  // Verifies a minted token with the default key at time kT unless a test overrides either one.
  static std::expected<VerifiedToken, TokenError> check(TokenKind kind, const std::string& name,
                                                        std::string_view key = kDefaultJwtDecodingKey,
                                                        std::int64_t now = kT) {
    return verify_token(kind, token(name), key, now);
  }
  static inline std::map<std::string, std::string> tokens_;
};

TEST_F(MintedTokens, ValidTokensVerify) {
  auto d = check(TokenKind::Deployment, "deploy");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->subject.to_string(), kSub);
  EXPECT_EQ(d->session_id.to_string(), kSession);
  ASSERT_TRUE(d->api_key_id);
  EXPECT_EQ(d->api_key_id->to_string(), kApiKey);
  EXPECT_EQ(d->organization.organization_id, "org-1");
  EXPECT_EQ(d->organization.host.port, 443);
  // A deployment token may have no project at all; PlatformRules shows that two are too many.
  EXPECT_TRUE(check(TokenKind::Deployment, "deploy_no_projects"));
  EXPECT_TRUE(check(TokenKind::Deployment, "nbf_future"));
  auto a = check(TokenKind::Access, "access");
  ASSERT_TRUE(a);
  // Seven is the first organisation's count and five the second's, so this also pins that the
  // first one is picked. The organisation id could not show it, as both share "org-1".
  EXPECT_EQ(a->organization.projects.size(), 7u);
  EXPECT_FALSE(a->api_key_id);  // access tokens never carry the API key
  // A token signed with an empty key verifies when the caller passes an empty key.
  // RefusalsAreInvalid checks the same token against the default key, where it must fail.
  EXPECT_TRUE(check(TokenKind::Deployment, "empty_key", ""));
}

TEST_F(MintedTokens, ExpiryAtTheSixtySecondBoundary) {
  EXPECT_TRUE(check(TokenKind::Deployment, "expired_edge"));  // exp exactly 60 s ago
  // Same token, one second later: exp is now 61 seconds past, which crosses the limit.
  auto e = check(TokenKind::Deployment, "expired_edge", kDefaultJwtDecodingKey, kT + 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), OAuth2ErrorCode::ExpiredToken);
  auto e61 = check(TokenKind::Deployment, "expired_61");  // also without organisations and session
  ASSERT_FALSE(e61);
  EXPECT_EQ(e61.error().code(), OAuth2ErrorCode::ExpiredToken);
  // An expired token still tells whose it was and when it ended. The time is the raw exp claim, kT
  // - 61, without the 60 seconds of tolerance added.
  EXPECT_EQ(e61.error().subject()->to_string(), kSub);
  EXPECT_EQ(e61.error().expired_at()->time_since_epoch().count(), kT - 61);
  // Expired only when valid in every other respect.
  EXPECT_EQ(check(TokenKind::Deployment, "expired_wrong_aud").error().code(), OAuth2ErrorCode::InvalidToken);
  EXPECT_EQ(check(TokenKind::Deployment, "expired_wrong_key").error().code(), OAuth2ErrorCode::InvalidToken);
}

// Covers wrong algorithms, wrong keys, an oversized header and audiences that do not fit the
// requested kind. A refresh token is refused even when TokenKind::Refresh is asked for.
TEST_F(MintedTokens, RefusalsAreInvalid) {
  struct Case {
    TokenKind kind;
    const char* name;
  };
  for (auto [kind, name] :
       {Case{TokenKind::Deployment, "hs512"}, Case{TokenKind::Deployment, "hs384"}, Case{TokenKind::Deployment, "none"},
        Case{TokenKind::Deployment, "wrong_key"}, Case{TokenKind::Deployment, "big_header"},
        Case{TokenKind::Deployment, "access"}, Case{TokenKind::Access, "deploy"},
        Case{TokenKind::Deployment, "refresh"}, Case{TokenKind::Access, "refresh"}, Case{TokenKind::Refresh, "refresh"},
        Case{TokenKind::Deployment, "empty_key"}}) {
    auto r = check(kind, name);
    ASSERT_FALSE(r) << name;
    // Comparing with a default-built error checks the whole value and not just the code, so a
    // refused token must not leak details such as its subject into the error.
    EXPECT_EQ(r.error(), TokenError{}) << name;
  }
}

TEST_F(MintedTokens, TamperedPayloadIsInvalid) {
  const std::string& t = token("deploy");
  // The first dot ends the header and the last one starts the signature, so the payload lies
  // between them.
  std::size_t d1 = t.find('.'), d2 = t.rfind('.');
  // Same header and signature, another payload (a different organisation).
  auto other = payload("deployment", kT + 3600);
  other["organizations"][0]["organization_id"] = "org-evil";
  std::string json = other.dump();
  std::string b64;
  {
    // The URL-safe base64 alphabet, with '-' and '_' in the last two places, as JWT segments use
    // it.
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t i = 0;
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top. The payload's opening
    // bytes {"a (7B 22 61) give 30, 50, 9 and 33, which is "eyJh".
    for (; i + 2 < json.size(); i += 3) {
      unsigned v = (unsigned char)json[i] << 16 | (unsigned char)json[i + 1] << 8 | (unsigned char)json[i + 2];
      for (int s = 18; s >= 0; s -= 6) b64 += k[(v >> s) & 63];
    }
    // One byte left over needs two characters and two bytes need three. No '=' is appended, since
    // JWT segments are unpadded.
    if (json.size() - i == 1) {
      unsigned v = (unsigned char)json[i] << 16;
      b64 += k[(v >> 18) & 63];
      b64 += k[(v >> 12) & 63];
    } else if (json.size() - i == 2) {
      unsigned v = (unsigned char)json[i] << 16 | (unsigned char)json[i + 1] << 8;
      b64 += k[(v >> 18) & 63];
      b64 += k[(v >> 12) & 63];
      b64 += k[(v >> 6) & 63];
    }
  }
  // The first piece includes the dot after the header and the last piece begins with the dot
  // before the signature, so none is added here.
  std::string tampered = t.substr(0, d1 + 1) + b64 + t.substr(d2);
  EXPECT_EQ(verify_token(TokenKind::Deployment, tampered, kDefaultJwtDecodingKey, kT).error().code(),
            OAuth2ErrorCode::InvalidToken);
  // A flipped signature character or a stray dot is refused too.
  std::string flipped = t;
  // Swapping to 'B' when the character is already 'A' guarantees a change. The 43rd character of a
  // 32-byte signature holds only four signature bits, and 'A' to 'B' alters just the two spare
  // ones, so refusing that case depends on the decoder rejecting non-zero spare bits.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verify_token(TokenKind::Deployment, flipped, kDefaultJwtDecodingKey, kT));
  EXPECT_FALSE(verify_token(TokenKind::Deployment, t + ".", kDefaultJwtDecodingKey, kT));
}

// These tokens have a good signature, audience and expiry, and are refused for what their claims
// contain.
TEST_F(MintedTokens, PlatformRules) {
  // The token also has no session, so this pins that the organisation is checked first. The full
  // comparison shows that the error carries the subject but no expiry time.
  EXPECT_EQ(check(TokenKind::Access, "access_no_org").error(),
            (TokenError{OAuth2ErrorCode::NoOrganization, *Uuid::parse(kSub), std::nullopt}));
  EXPECT_EQ(check(TokenKind::Access, "access_no_session").error().code(), OAuth2ErrorCode::MissingSession);
  // Too many projects is reported with the same code as having no organisation.
  EXPECT_EQ(check(TokenKind::Deployment, "deploy_two_projects").error().code(), OAuth2ErrorCode::NoOrganization);
}

TEST_F(MintedTokens, HeadersAndEnvironmentKey) {
  const std::string& t = token("deploy");
  ::unsetenv("JWT_DECODING_KEY");
  // The header entry points use the real clock; the token expires in 2027.
  Headers h = {{"AUTHORIZATION", "bearer   " + t}, {"Authorization", "Bearer junk"}};
  // The first header has to win over the junk one. It also exercises an upper-case header name, a
  // lower-case scheme and several spaces before the token.
  auto r = deployment_token_from_headers(h);
  // Success is asserted only while the real clock is more than a minute short of exp; after that
  // the result is left unchecked, so the test does not start failing with age.
  if (std::chrono::system_clock::now() < std::chrono::sys_seconds(std::chrono::seconds(kT + 3600 - 60))) {
    ASSERT_TRUE(r);
  }
  ::setenv("JWT_DECODING_KEY", "another", 1);
  // The same headers now fail, which shows that the environment variable is read on each call and
  // not remembered from the first.
  EXPECT_EQ(deployment_token_from_headers(h).error().code(), OAuth2ErrorCode::InvalidToken);
  ::setenv("JWT_DECODING_KEY", "", 1);
  // Through the header entry point an empty key surfaces as InvalidToken, while jwt_decoding_key
  // itself answers EmptyDecodingKey.
  EXPECT_EQ(deployment_token_from_headers(h).error().code(), OAuth2ErrorCode::InvalidToken);
  ::unsetenv("JWT_DECODING_KEY");
}

TEST(Bearer, HeaderRules) {
  EXPECT_EQ(bearer_token_from_value("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token_from_value("BEARER abc"), "abc");
  // Spaces after the scheme are skipped, but a trailing space remains part of the token.
  EXPECT_EQ(bearer_token_from_value("Bearer    abc "), "abc ");
  EXPECT_EQ(bearer_token_from_value("Bearer "), "");  // usable header, empty token (refused when decoded)
  EXPECT_EQ(bearer_token_from_value("Bearer  "), "");
  // A space must follow the scheme: without one there is no bearer value at all, unlike the empty
  // token above. A tab does not count as that space.
  EXPECT_EQ(bearer_token_from_value("Bearer"), std::nullopt);
  EXPECT_EQ(bearer_token_from_value(""), std::nullopt);
  EXPECT_EQ(bearer_token_from_value("Bearer\tabc"), std::nullopt);
  EXPECT_EQ(bearer_token_from_value("Basic abcdef"), std::nullopt);
  // Control characters and bytes outside ASCII make the whole value unusable; the next case is a
  // two-byte UTF-8 letter.
  EXPECT_EQ(bearer_token_from_value("Bearer ab\x01"), std::nullopt);
  EXPECT_EQ(bearer_token_from_value("Bearer ab\xc3\xa9"), std::nullopt);
  // A missing header and an empty token give the caller the same code.
  EXPECT_EQ(deployment_token_from_headers({}).error().code(), OAuth2ErrorCode::InvalidToken);
  EXPECT_EQ(deployment_token_from_headers({{"Authorization", "Bearer "}}).error().code(),
            OAuth2ErrorCode::InvalidToken);
}

TEST(DecodingKey, DefaultEmptyAndNonUtf8) {
  // nullopt stands for a key that was not configured and selects the default. A configured but
  // empty key is an error below, not a request for the default.
  auto d = jwt_decoding_key(std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_default);
  EXPECT_EQ(d->bytes, "kelvr");
  EXPECT_EQ(d->bytes.size(), 5u);
  EXPECT_EQ(jwt_decoding_key(std::string("")).error().code(), OAuth2ErrorCode::EmptyDecodingKey);
  // The bytes 0xFF and 0xFE cannot occur in UTF-8.
  EXPECT_EQ(jwt_decoding_key(std::string("\xff\xfe")).error().code(), OAuth2ErrorCode::DecodingKeyNotUtf8);
  auto s = jwt_decoding_key(std::string("s3cr3t"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->is_default);
}

TEST(Claims, StrictReading) {
  // Object members without the surrounding braces, so that each case can append its own members,
  // including a repeated one.
  const std::string base = R"("aud":"access","exp":1700000000,"iat":1,"sub":"0190a6f2-1c2b-7d3e-8f40-123456789abc")";
  // A null session_id reads as absent, and a claim the reader does not use, here nbf, may have any
  // shape.
  auto ok = read_claims("{" + base + R"(,"organizations":[],"session_id":null,"nbf":{"x":[1,2]}})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_FALSE(ok->session_id);
  // Inputs that must all give InvalidClaims. Numbers must be written as non-negative integers, so
  // 1700000000.0 is refused although its value is whole. Port 65536 is one above the 16-bit
  // maximum, and the 65535 case further down shows the limit itself is accepted. The last entry is
  // 40 nested arrays.
  const std::vector<std::string> bad = {
      "{" + base + "}",                                       // organizations missing
      "{" + base + R"(,"organizations":[],"aud":"access"})",  // duplicate key
      R"({"aud":"access","exp":1700000000.0,"iat":1,"sub":"0190a6f2-1c2b-7d3e-8f40-123456789abc","organizations":[]})",
      R"({"aud":"access","exp":1.7e9,"iat":1,"sub":"0190a6f2-1c2b-7d3e-8f40-123456789abc","organizations":[]})",
      R"({"aud":"access","exp":-1,"iat":1,"sub":"0190a6f2-1c2b-7d3e-8f40-123456789abc","organizations":[]})",
      R"({"aud":["access"],"exp":1,"iat":1,"sub":"0190a6f2-1c2b-7d3e-8f40-123456789abc","organizations":[]})",
      "{" + base + R"(,"organizations":[],"session_id":"nope"})",
      "{" + base + R"(,"organizations":[{"organization_id":"o","name":"n","projects":[],"claims":[]}]})",  // no host
      "{" + base +
          R"(,"organizations":[{"host":{"domain":"d","port":65536},"organization_id":"o","name":"n","projects":[],"claims":[]}]})",
      R"(["access",1,1,"0190a6f2-1c2b-7d3e-8f40-123456789abc",null,[]])",  // six values
      std::string(40, '[') + std::string(40, ']'),
  };
  for (const auto& b : bad) {
    auto claims = read_claims(b);
    ASSERT_FALSE(claims) << b;
    EXPECT_EQ(claims.error().code(), OAuth2ErrorCode::InvalidClaims) << b;
  }
  // Claims may also come as an array read by position, with seven values; the six-value array
  // above is refused. The braced upper-case UUID comes back in the plain lower-case form.
  auto arr = read_claims(R"(["access",1,1,"{0190A6F2-1C2B-7D3E-8F40-123456789ABC}",null,null,[]])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->sub.to_string(), "0190a6f2-1c2b-7d3e-8f40-123456789abc");
  auto proj = read_claims(
      "{" + base +
      R"(,"organizations":[{"host":{"domain":"d","port":65535},"organization_id":"org-1","name":"n","projects":[{"project_id":"p","name":"n","regions":[]}],"claims":[]}]})");
  ASSERT_TRUE(proj) << proj.error().display();
  // A project without a host key is accepted and its host is empty, whereas an organisation
  // without one is refused above.
  EXPECT_FALSE(proj->organizations[0].projects[0].host);
}

// Round trip through encode_token and verify_token without Node, so it runs even where the minting
// tools are not installed.
TEST(Encode, OurOwnTokensVerify) {
  Claims c;
  c.aud = "deployment";
  c.exp = kT + 10;
  c.iat = kT;
  c.sub = *Uuid::parse(kSub);
  c.session_id = *Uuid::parse(kSession);
  // The empty braces leave the organisation without projects, which a deployment token allows.
  c.organizations.push_back(Organization{Host{"h", 1}, "org", "n", {}, {}});
  auto t = encode_token(c, kDefaultJwtDecodingKey);
  ASSERT_TRUE(t);
  auto v = verify_token(TokenKind::Deployment, *t, kDefaultJwtDecodingKey, kT);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->organization.organization_id, "org");
}

}  // namespace
}  // namespace kelv::oauth2
