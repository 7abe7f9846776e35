/*
 * Pins the exact strings and cause links a RuntimeError yields, depending on the factory that
 * built it. Errors made from a code and at most one value are compared in a table; wrapped and
 * sourced ones are compared with what their inner error reports. The display text is one sentence,
 * full_display appends the causes' sentences, and the debug forms name the code with its payload.
 */
#include "kelv-routes/runtime_error.h"

#include <gtest/gtest.h>

#include "kelv-db/error.h"

namespace kelv::runtime {
namespace {

using Code = RuntimeErrorCode;

TEST(RuntimeError, DisplayForms) {
  struct Case {
    RuntimeError error;
    std::string display;
    std::string debug;
  };
  // A text payload is quoted in the debug form even when empty, a number is bare, and a code
  // without payload has no parentheses.
  const Case cases[] = {
      {RuntimeError::text(Code::NoHttpHandlerForPath, "/a"), "There is no registered handler for the HTTP path \"/a\"",
       "NoHttpHandlerForPath(\"/a\")"},
      {RuntimeError::request_timed_out(30), "Request exceeded max timeout time of 30 seconds and was timed out",
       "RequestTimedOut(30)"},
      {RuntimeError::text(Code::DeploymentForProjectIdIsUnathorized, "p1"),
       "Deployment for project-id p1, is not authorized for this user", "DeploymentForProjectIdIsUnathorized(\"p1\")"},
      {RuntimeError::text(Code::FailedToInsertRoute, ""), "Failed to insert route: ", "FailedToInsertRoute(\"\")"},
      {RuntimeError::plain(Code::DeployMissingProjectId), "Missing project-id for deployment.", "DeployMissingProjectId"},
      {RuntimeError::text(Code::ReadLockError, "routes"), "Couldn't get the read lock for routes",
       "ReadLockError(\"routes\")"},
      {RuntimeError::plain(Code::NoOutputFromLoadedWasmModule), "No output is recieved for the loaded wasm-module",
       "NoOutputFromLoadedWasmModule"},
      {RuntimeError::text(Code::KelvRouteCanBeUpdatedFor, "/p"), "Failed to update route for route: /p",
       "KelvRouteCanBeUpdatedFor(\"/p\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug_form(), c.debug);
    EXPECT_EQ(c.error.cause_ptr(), nullptr);
  }
}

TEST(RuntimeError, WrappedErrorsShowTheirOwnTextAndCause) {
  auto db = kelv::db::Error::text(kelv::db::ErrorCode::FailedToShutownDbPool, "channel closed");
  auto wrapped = RuntimeError::wrap(Code::KelvDbError, db);
  EXPECT_EQ(wrapped.display(), db.display());
  EXPECT_EQ(wrapped.cause_ptr(), db.cause_ptr());
  // debug() gives the bare code name; the payload appears only in debug_form().
  EXPECT_EQ(wrapped.debug(), "KelvDbError");

  auto source = RuntimeError::source(Code::JoinWasmWorkerError, support::ForeignError{"Panic", "task panicked"});
  EXPECT_EQ(source.display(), "Join Wasm Worker Error");
  // Fatal on null, because the next check dereferences the pointer.
  ASSERT_NE(source.cause_ptr(), nullptr);
  EXPECT_EQ(source.cause_ptr()->display, "task panicked");
  EXPECT_EQ(source.full_display(), "Join Wasm Worker Error: task panicked");
  EXPECT_EQ(source.debug_form(), "JoinWasmWorkerError { source: Panic }");
}

// What a wrapper passes on decides what start-up and the logs print after the sentence.
TEST(RuntimeError, ChainsFullDisplayAndPrettyForms) {
  const auto db = kelv::db::Error::engine(kelv::db::ErrorCode::QueryFailed,
                                          docdb::DbError(docdb::DbErrorCode::Statement, "boom"));
  const auto forwarded = RuntimeError::wrap(Code::KelvDbError, db);
  EXPECT_EQ(forwarded.cause_ptr(), db.cause_ptr());
  // The wrapper adds no words: the first `boom` belongs to the database error's own sentence, the
  // second is its cause appended after ": ".
  EXPECT_EQ(forwarded.full_display(), "Failed to query database: `boom`: boom");
  EXPECT_EQ(forwarded.debug_form(), "KelvDbError(QueryFailed(Statement(\"boom\")))");
  // Only the outer level is broken over lines; the nested error stays on one.
  EXPECT_EQ(forwarded.pretty_debug_form(), "KelvDbError(\n    QueryFailed(Statement(\"boom\")),\n)");

  // The router's errors forward their sentence only.
  const auto route = RuntimeError::wrap(Code::RouteInsertFailed, db);
  // The inner error is the same as above, so the code alone decides that the cause is dropped and
  // "boom" appears once.
  EXPECT_EQ(route.display(), db.display());
  EXPECT_EQ(route.cause_ptr(), nullptr);
  EXPECT_EQ(route.full_display(), db.display());

  const auto source = RuntimeError::source(Code::ModuleBindingsError, db);
  ASSERT_NE(source.cause_ptr(), nullptr);
  EXPECT_EQ(source.cause_ptr()->debug, "QueryFailed");
  // Here the database error is itself the first cause, so three sentences are chained: the
  // module's, the database's and the engine's.
  EXPECT_EQ(source.full_display(), "Unable to instantitate module: Failed to query database: `boom`: boom");
  EXPECT_EQ(source.pretty_debug_form(), "ModuleBindingsError {\n    source: QueryFailed(Statement(\"boom\")),\n}");
  const auto link = source.as_link();
  EXPECT_EQ(link->debug, "ModuleBindingsError");
  // The link points at the existing cause chain, not at a copy of it.
  EXPECT_EQ(link->next, source.cause_ptr());

  const auto timed_out = RuntimeError::request_timed_out(30);
  EXPECT_EQ(timed_out.seconds(), 30u);
  EXPECT_EQ(timed_out.pretty_debug_form(), "RequestTimedOut(\n    30,\n)");
  EXPECT_EQ(RuntimeError::plain(Code::DeployMissingProjectId).pretty_debug_form(), "DeployMissingProjectId");
  EXPECT_EQ(RuntimeError::text(Code::ReadLockError, "routes").seconds(), std::nullopt);
  // The debug text is passed separately and printed as given, without added quotes.
  const auto text = RuntimeError::wrap_text(Code::JsonError, "expected value", "Error(\"expected value\")");
  EXPECT_EQ(text.debug_form(), "JsonError(Error(\"expected value\"))");
  EXPECT_EQ(text.cause_ptr(), nullptr);
}

}  // namespace
}  // namespace kelv::runtime
