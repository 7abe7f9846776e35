// Deployment tokens as the account service signs them (HS256 under JWT_DECODING_KEY), for tests
// that go through the deploy endpoints' real authorisation.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-oauth2/claims.h"
#include "kelv-oauth2/token.h"

namespace kelv::runtime::testing {

// Has to stay a string literal: tests pass data() to setenv, which needs the terminating zero that
// a string_view does not promise.
inline constexpr std::string_view kKey = "deploy-handler-test-key";

// Signs a token for one organisation with the given projects. The endpoint accepts it only while
// JWT_DECODING_KEY holds kKey, so a test sets that variable before it deploys.
inline std::string token_for(std::string organization_id, std::vector<kelv::oauth2::Project> projects) {
  kelv::oauth2::Claims claims;
  claims.aud = "deployment";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  claims.iat = static_cast<std::uint64_t>(now);
  // Both times are in seconds, so the token lasts one hour from this call: issued at 1000, it
  // expires at 4600.
  claims.exp = static_cast<std::uint64_t>(now + 3600);
  claims.sub = kelv::oauth2::Uuid::parse("0190d2a4-8c6e-7b3f-9a1d-2e4f6a8b0c1d").value();
  claims.session_id = kelv::oauth2::Uuid::parse("0190d2a4-8c6e-7b3f-9a1d-2e4f6a8b0c1e").value();
  kelv::oauth2::Organization org;
  org.organization_id = std::move(organization_id);
  org.host = {"localhost", 8080};
  org.projects = std::move(projects);
  claims.organizations = {org};
  return kelv::oauth2::encode_token(claims, kKey).value();
}

// Grants a single region, so a deploy that names a second one is refused.
inline kelv::oauth2::Project project(std::string_view id) {
  kelv::oauth2::Project p;
  p.project_id = std::string(id);
  p.regions = {"kelv-localhost"};
  return p;
}

}  // namespace kelv::runtime::testing
