/*
 * Tests for audit posts, from builder checks and exact serialised text to request parsing and
 * saving. Fixed ids and a fixed clock time make whole-string comparisons possible. The request
 * tests build small heads and tokens and look at the resulting resource and actor. The store test
 * goes through success and two kinds of failure with one store and one temporary stream, so its
 * steps depend on their order.
 */
#include "kelv-audit/audit.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "kelv-audit/request_audit.h"
#include "kelv-audit/store.h"

namespace kelv::audit {
namespace {

using namespace std::chrono;

// Gives 2025-01-02 03:04:05 plus the given nanoseconds, so only the fraction differs between the
// timestamps under test.
Timestamp at(long long nanos) {
  return Timestamp(sys_days(year{2025} / 1 / 2).time_since_epoch() + hours(3) + minutes(4) + seconds(5) +
                   nanoseconds(nanos));
}

// Dereferencing the parse result needs a well-formed literal, since these constants are set up
// before any test runs.
const Uuid kAccount = *Uuid::parse("0190a6f2-1c2b-7d3e-8f40-123456789abc");
const Uuid kSession = *Uuid::parse("0190a6f2-1c2b-7d3e-8f40-000000000001");
const Uuid kApiKey = *Uuid::parse("0190a6f2-1c2b-7d3e-8f40-000000000002");

TEST(Audit, TimestampForms) {
  // The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 500'000'000 ns
  // prints .500, 120'000 ns prints .000120, and zero drops the point as well. The flag swaps
  // "+00:00" for "Z".
  EXPECT_EQ(format_timestamp(at(500'000'000), false), "2025-01-02T03:04:05.500+00:00");
  EXPECT_EQ(format_timestamp(at(0), false), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(format_timestamp(at(123'456'789), false), "2025-01-02T03:04:05.123456789+00:00");
  EXPECT_EQ(format_timestamp(at(120'000), false), "2025-01-02T03:04:05.000120+00:00");
  EXPECT_EQ(format_timestamp(at(500'000'000), true), "2025-01-02T03:04:05.500Z");
}

// Fields are filled in one at a time, so each build reports the next missing one. This pins the
// order of the checks: actor, then status, then severity.
TEST(Audit, BuildChecksActorStatusSeverityInOrder) {
  AuditPostBuilder none(InvalidResource{}, std::nullopt);
  EXPECT_EQ(none.build().error().display(), "No audit-actor is specified");
  AuditPostBuilder b(InvalidResource{}, UnknownActor{});
  EXPECT_EQ(b.build().error().display(), "No audit-status is specified");
  b.status = Status::Failure;
  EXPECT_EQ(b.build().error().display(), "No audit-severity is specified");
  b.severity = Severity::Warning;
  // Building twice from one builder must give equal posts, which holds only if build leaves the
  // builder intact and takes the timestamp from it instead of reading the clock again.
  auto p1 = b.build(), p2 = b.build();
  ASSERT_TRUE(p1);
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(p1->timestamp, b.timestamp);
  EXPECT_TRUE(p1->values.empty());
}

TEST(Audit, SerialisedForm) {
  AuditPostBuilder b(CustomResource{"thing", "org", std::nullopt},
                     ApiKeyActorInput{kAccount, kApiKey, std::nullopt, "1.2.3.4", std::nullopt});
  // The values are added in a set order, context entries first, then an add and an update, and the
  // expected text lists them in that same order.
  b = std::move(b)
          .context("reason", "expired")
          .context("list", std::vector<std::string>{"a", "b"})
          .context("when", at(500'000'000));
  ASSERT_TRUE(b.add("count", 5));
  ASSERT_TRUE(b.update("name", std::string("a"), std::string("b")));
  b.status = Status::Success;
  b.severity = Severity::Critical;
  b.timestamp = at(500'000'000);
  auto post = b.build();
  ASSERT_TRUE(post);
  auto j = audit_post_to_json(*post);
  // Compares the full text, so key order counts too. Absent optionals appear as null instead of
  // being left out, and the "when" value ends in "+00:00" while the post's own timestamp ends in
  // "Z".
  EXPECT_EQ(
      j.dump(),
      R"({"resource":{"type":"custom","custom":"thing","organization_id":"org","project_id":null},)"
      R"("actor":{"type":"api_key","account_id":"0190a6f2-1c2b-7d3e-8f40-123456789abc","api_key_id":"0190a6f2-1c2b-7d3e-8f40-000000000002","session_id":null,"source_addr":"1.2.3.4","source_agent":null},)"
      R"("values":[{"type":"context","context":"reason","value":"expired"},{"type":"context","context":"list","value":["a","b"]},)"
      R"({"type":"context","context":"when","value":"2025-01-02T03:04:05.500+00:00"},{"type":"add","field":"count","after":5},)"
      R"({"type":"update","field":"name","before":"a","after":"b"}],"status":"Success","severity":"Critical","timestamp":"2025-01-02T03:04:05.500Z"})");
  std::string dump = debug_dump(*post);
  EXPECT_TRUE(dump.starts_with("AuditPost {\n    resource: Custom {\n        custom: \"thing\",\n")) << dump;
  EXPECT_NE(dump.find("        session_id: None,\n"), std::string::npos);
  EXPECT_NE(dump.find("    severity: Critical,\n    timestamp: 2025-01-02T03:04:05.500Z,\n}"), std::string::npos)
      << dump;
  // An invalid resource serialises to its type alone, without null organization or project keys.
  EXPECT_EQ(audit_post_to_json(
                AuditPost{InvalidResource{}, SystemActor{"x"}, {}, Status::Failure, Severity::Info, at(0)})["resource"]
                .dump(),
            R"({"type":"invalid"})");
}

TEST(RequestAudit, SourceAddressAndAgent) {
  using H = oauth2::Headers;
  EXPECT_EQ(source_addr_from_headers(H{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}), "203.0.113.7");
  EXPECT_EQ(source_addr_from_headers(H{{"x-forwarded-for", "  203.0.113.7  "}}), "203.0.113.7");
  // An empty header or an empty first entry gives an empty string, which differs from the nullopt
  // of a missing or non-ASCII header.
  EXPECT_EQ(source_addr_from_headers(H{{"x-forwarded-for", ""}}), "");
  EXPECT_EQ(source_addr_from_headers(H{{"x-forwarded-for", ",1.2.3.4"}}), "");
  EXPECT_EQ(source_addr_from_headers(H{{"x-forwarded-for", "1.2.3.4\x80"}}), std::nullopt);
  // When the header is repeated, the first one wins.
  EXPECT_EQ(source_addr_from_headers(H{{"x-forwarded-for", "1.1.1.1"}, {"x-forwarded-for", "2.2.2.2"}}), "1.1.1.1");
  EXPECT_EQ(source_addr_from_headers(H{}), std::nullopt);
  EXPECT_EQ(source_agent_from_headers(H{{"User-Agent", "curl/8.0"}}), "curl/8.0");
  // The two bytes are a UTF-8 é; both lie above 0x7E, so the whole agent is dropped rather than
  // cut short.
  EXPECT_EQ(source_agent_from_headers(H{{"User-Agent", "caf\xc3\xa9"}}), std::nullopt);
  EXPECT_EQ(path_of_target("/kelv/active-routes?x=1"), "/kelv/active-routes");
  EXPECT_EQ(path_of_target("http://h:1?x"), "/");
  EXPECT_EQ(path_of_target("http://h/p/q?x"), "/p/q");
  // Authority form has neither a leading slash nor a scheme, so the path is empty and not "/".
  EXPECT_EQ(path_of_target("h:443"), "");
}

// Makes a token for org-1 with projects proj-0, proj-1 and so on. The API key id is set only on
// request, which is what decides the actor kind for deployment tokens.
oauth2::VerifiedToken token(int projects, bool api_key) {
  oauth2::VerifiedToken t;
  t.organization.organization_id = "org-1";
  for (int i = 0; i < projects; ++i)
    t.organization.projects.push_back({std::nullopt, "proj-" + std::to_string(i), "P", {}});
  t.subject = kAccount;
  t.session_id = kSession;
  if (api_key) t.api_key_id = kApiKey;
  return t;
}

TEST(RequestAudit, Creators) {
  RequestHead head{
      "POST", "/kelv/deployandcache/application?x", {{"x-forwarded-for", "9.9.9.9"}, {"user-agent", "kelv"}}};
  auto d = audit_post_for_deployment_token(head, token(1, true), "app");
  d.status = Status::Success;
  d.severity = Severity::Info;
  auto dp = d.build();
  ASSERT_TRUE(dp);
  // The query is gone from the path, and the project is the token's first one, proj-0, as the
  // caller passed none.
  EXPECT_EQ(std::get<PathResource>(dp->resource),
            (PathResource{"/kelv/deployandcache/application", "POST", "org-1", "proj-0", "app"}));
  EXPECT_EQ(std::get<ApiKeyActor>(dp->actor),
            (ApiKeyActor{kAccount.to_string(), kApiKey.to_string(), kSession.to_string(), "9.9.9.9", "kelv"}));
  auto d0 = audit_post_for_deployment_token(head, token(0, false), std::nullopt);
  EXPECT_FALSE(std::get<PathResource>(d0.resource).project_id);
  EXPECT_TRUE(std::holds_alternative<UserActorInput>(*d0.actor));
  // Three projects and an API key are given on purpose: an access token post must ignore both,
  // leaving a user actor and no project.
  auto a = audit_post_for_access_token(head, token(3, true), std::nullopt, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<UserActorInput>(*a.actor));
  EXPECT_FALSE(std::get<PathResource>(a.resource).project_id);
  auto r = audit_post_for_rejected_token(RequestHead{"GET", "/kelv/active-routes", {}}, std::nullopt, std::nullopt,
                                         std::nullopt);
  EXPECT_EQ(std::get<PathResource>(r.resource),
            (PathResource{"/kelv/active-routes", "GET", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<UnknownActor>(*r.actor));
  // The unknown actor counts as an actor, so the first thing missing is the status.
  EXPECT_EQ(r.build().error().code(), AuditErrorCode::NoStatus);
  auto e = audit_post_for_expired_token(head, kAccount, std::nullopt);
  EXPECT_FALSE(std::get<PathResource>(e.resource).organization_id);
  EXPECT_FALSE(std::get<UserActorInput>(*e.actor).session_id);
}

TEST(Store, SavesAndReportsFailures) {
  MemoryAuditStore store;
  AuditPostBuilder b(PathResource{"/p", "GET", std::nullopt, std::nullopt, std::nullopt}, UnknownActor{});
  std::FILE* err = std::tmpfile();
  // The builder has no status yet, so saving fails before the store is called and nothing is
  // recorded.
  EXPECT_EQ(save_audit_post(b, store, err).error().code(), AuditErrorCode::NoStatus);
  EXPECT_TRUE(store.records().empty());
  b.status = Status::Failure;
  b.severity = Severity::Warning;
  ASSERT_TRUE(save_audit_post(b, store, err));
  ASSERT_TRUE(save_audit_post(b, store, err));
  auto recs = store.records();
  ASSERT_EQ(recs.size(), 2u);
  // Both records come from one builder, so they share its timestamp.
  EXPECT_EQ(recs[0]["timestamp"], recs[1]["timestamp"]);
  // The stream position is still 0, which shows that successful saves and the failed build wrote
  // nothing to it.
  EXPECT_EQ(std::ftell(err), 0);

  // A failure that is not a statement failure returns an error with the post in its text but
  // leaves the stream untouched.
  store.fail_next_with({AuditErrorCode::Unavailable, "Tried to use an uninitialised database", ""});
  auto unavailable = save_audit_post(b, store, err);
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(unavailable.error().display().starts_with(
      "Failed to save the audit-log `Tried to use an uninitialised database`, Post: `AuditPost {"));
  EXPECT_EQ(std::ftell(err), 0);

  store.fail_next_with({AuditErrorCode::Statement, "Found field", "Error {\n  kind: Statement\n}"});
  auto refused = save_audit_post(b, store, err);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), AuditErrorCode::SaveFailed);
  ASSERT_TRUE(refused.error().post());
  // The stream was last written to, and C requires repositioning before it is read.
  std::rewind(err);
  char buf[64] = {};
  // fgets stops at the newline inside the failure details, so the line read is "Failed to save
  // audit-log Error {" with its newline, 33 characters that fit the buffer.
  ASSERT_NE(std::fgets(buf, sizeof buf, err), nullptr);
  EXPECT_TRUE(std::string(buf).starts_with("Failed to save audit-log Error {"));
  std::fclose(err);
  // Neither failed save added a record, so the two from the start remain.
  EXPECT_EQ(store.records().size(), 2u);
}

}  // namespace
}  // namespace kelv::audit
