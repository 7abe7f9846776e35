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
  EXPECT_EQ(wrapped.debug(), "KelvDbError");

  auto source = RuntimeError::source(Code::JoinWasmWorkerError, support::ForeignError{"Panic", "task panicked"});
  EXPECT_EQ(source.display(), "Join Wasm Worker Error");
  ASSERT_NE(source.cause_ptr(), nullptr);
  EXPECT_EQ(source.cause_ptr()->display, "task panicked");
  EXPECT_EQ(source.full_display(), "Join Wasm Worker Error: task panicked");
  EXPECT_EQ(source.debug_form(), "JoinWasmWorkerError { source: Panic }");
}

}  // namespace
}  // namespace kelv::runtime
