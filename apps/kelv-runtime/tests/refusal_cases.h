// Tokens minted by npm `jsonwebtoken` and the requests that each of the runtime's two
// authorisation checks refuses, with the answers they get; shared by the in-process serving
// tests and the tests of the built program.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelv-routes/router.h"
#include "net/client.h"

namespace kelv::runtime::testing {

// An organisation as the platform writes it into tokens: one project, "proj-0".
inline nlohmann::json token_organization(const std::string& id) {
  return {{"host", {{"domain", "example.com"}, {"port", 443}}},
          {"organization_id", id},
          {"name", "Org"},
          {"projects", {{{"host", nullptr}, {"project_id", "proj-0"}, {"name", "P"}, {"regions", {"kelv-localhost"}}}}},
          {"claims", {"owner"}}};
}

// Token name -> token, signed with `key` (HS256) by tests/tools' jsonwebtoken; empty when node or
// the package is missing or minting failed.
inline std::map<std::string, std::string> mint_refusal_tokens(const std::string& key) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto payload = [&](const char* audience, std::int64_t exp, const std::string& organization) {
    return nlohmann::json{{"aud", audience},
                          {"exp", exp},
                          {"iat", now - 100},
                          {"sub", "0190a6f2-1c2b-7d3e-8f40-123456789abc"},
                          {"session_id", "0190a6f2-1c2b-7d3e-8f40-000000000001"},
                          {"organizations", {token_organization(organization)}}};
  };
  const std::string reserved(kReservedOrganizationId);
  nlohmann::json specs = nlohmann::json::array();
  auto add = [&](const char* name, nlohmann::json p) {
    specs.push_back({{"name", name}, {"payload", std::move(p)}, {"key", key}, {"alg", "HS256"}});
  };
  add("deploy", payload("deployment", now + 3600, "org-1"));
  add("deploy_expired", payload("deployment", now - 3600, "org-1"));
  add("access_other", payload("access", now + 3600, "org-1"));
  add("access_expired", payload("access", now - 3600, reserved));
  add("access_reserved", payload("access", now + 3600, reserved));
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kelv-rt-tokens-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "specs.json") << specs.dump();
  const std::string source(KELV_SOURCE_DIR);
  const std::string command = fmt::format("NODE_PATH='{0}/tests/tools/node_modules' node '{0}/libs/kelv-oauth2/tests/"
                                          "mint_tokens.js' '{1}' 2>/dev/null",
                                          source, (dir / "specs.json").string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  std::map<std::string, std::string> tokens;
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_object())
    for (auto& [name, value] : doc.items()) tokens[name] = value.get<std::string>();
  return tokens;
}

// One refused request: where it goes, the token it carries (by name; "" none, "junk" a text
// that is no token) and the deploy headers, and the answer. The "login" entry of its audit
// record is the body, except for the two missing-header cases.
struct RefusalCase {
  const char* name;
  const char* path;
  const char* token;
  const char* organization;  // Kelv-Organization-Id, nullptr: not sent
  const char* project;       // Kelv-Project-Id
  unsigned status;
  std::string body;
  std::string login;
};

inline std::vector<RefusalCase> refusal_cases() {
  const std::string org_text = "UnAuthorized: Don't have access to the the provided organization: ";
  auto same = [](RefusalCase c) {
    if (c.login.empty()) c.login = c.body;
    return c;
  };
  return {
      same({"access token expired", "/kelv/active-routes", "access_expired", nullptr, nullptr, 401,
            "UnAuthorized, expired access_token", ""}),
      same({"no token at the admin endpoint", "/kelv/active-routes", "", nullptr, nullptr, 401, "UnAuthorized", ""}),
      same({"access token of another organisation", "/kelv/active-routes", "access_other", nullptr, nullptr, 401,
            org_text + "`org-1`)", ""}),
      same({"deployment token at the admin endpoint", "/kelv/active-routes", "deploy", "org-1", "proj-0", 401,
            "UnAuthorized", ""}),
      same({"deployment token expired", "/kelv/deploy/application", "deploy_expired", "org-1", "proj-0", 401,
            "UnAuthorized, expired deployment_token", ""}),
      same({"access token at a deploy endpoint", "/kelv/deploy/application", "access_reserved", "org-1", "proj-0",
            401, "UnAuthorized", ""}),
      same({"not a token", "/kelv/deployandcache/application", "junk", "org-1", "proj-0", 401, "UnAuthorized", ""}),
      {"no organisation header", "/kelv/deploy/application", "deploy", nullptr, nullptr, 400,
       "Missing required header Kelv-Organization-Id", "BadRequest: Missing HEADER_ORGANIZATION_ID"},
      {"no project header", "/kelv/deploy/application", "deploy", "org-1", nullptr, 400,
       "Missing required header Kelv-Project-Id", "BadRequest: Missing HEADER_PROJECT_ID"},
      same({"organisation differs in letter case", "/kelv/deployandcache/application", "deploy", "ORG-1", "proj-0", 401,
            org_text + "`ORG-1`, project: `proj-0`)", ""}),
      same({"project not in the organisation", "/kelv/deploy/application", "deploy", "org-1", "proj-9", 401,
            org_text + "`org-1`, project: `proj-9`)", ""}),
  };
}

// The request of a case against `base` ("http://host:port"): deploy requests are well-formed
// apart from their authorisation, so the check is what refuses them.
inline net::http::ClientRequest refusal_request(const RefusalCase& c, const std::map<std::string, std::string>& tokens,
                                                const std::string& base) {
  net::http::ClientRequest r;
  r.url = base + c.path;
  const std::string token = c.token;
  if (token == "junk") r.headers.set("authorization", "Bearer junk");
  else if (!token.empty()) r.headers.set("authorization", "Bearer " + tokens.at(token));
  if (c.organization) r.headers.set("Kelv-Organization-Id", c.organization);
  if (c.project) r.headers.set("Kelv-Project-Id", c.project);
  if (std::string(c.path) != "/kelv/active-routes") {
    r.method = "POST";
    r.headers.set("content-type", "application/json");
    r.headers.set("Kelv-Application-Name", "hello");
    r.body = "[]";
  }
  return r;
}

// Sends every case over HTTP/1.1 and then HTTP/2 and checks each answer: status, body, and the
// plain-text content type.
inline void expect_refusals(const std::vector<RefusalCase>& cases, const std::map<std::string, std::string>& tokens,
                            const std::string& base) {
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} h2={}", c.name, h2));
      net::http::ClientOptions o;
      o.h2c = h2;
      auto r = net::http::fetch(refusal_request(c, tokens, base), o);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->headers["content-type"], "text/plain");
    }
  }
}

}  // namespace kelv::runtime::testing
