/*
 * Checks how a router keyed by path patterns picks, refuses and drops routes. Each test fills its
 * own router through insert, then queries it by concrete path with at, or by pattern with
 * find_pattern and remove. Parameter names play no part in a pattern's identity: "/u/{id}" and
 * "/u/{name}" count as one route.
 */
#include "net/path_router.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using net::PathRouter;

TEST(PathRouter, MatchesLiteralsParametersAndCatchAllsByPriority) {
  PathRouter<std::string> r;
  // Each pattern is stored as its own value, so the value found tells which pattern won.
  for (const char* p : {"/", "/users/{id}", "/users/me", "/api{*p}", "/files/{dir}/list", "{*all}"}) {
    ASSERT_TRUE(r.insert(p, p)) << p;
  }
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", "/"},
           {"/users/7", "/users/{id}"},
           {"/users/me", "/users/me"},
           {"/users/", "{*all}"},  // a parameter needs at least one character
           {"/users/7/x", "{*all}"},
           {"/api", "{*all}"},  // the catch-all after "/api" needs one more character
           {"/api/", "/api{*p}"},
           {"/apix/y", "/api{*p}"},
           {"/files/a/list", "/files/{dir}/list"},
           {"/files/a/other", "{*all}"},
           {"/users/{id}", "/users/{id}"},  // a pattern looked up as a path finds itself
       }) {
    const std::string* got = r.at(c.path);
    ASSERT_NE(got, nullptr) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(PathRouter, BacktracksFromALiteralBranchThatLeadsNowhere) {
  PathRouter<int> r;
  ASSERT_TRUE(r.insert("/a/b/c", 1));
  ASSERT_TRUE(r.insert("/a/{x}/d", 2));
  // The literal "b" leads only to "c", so the lookup has to go back and take "b" as {x} to reach
  // "d".
  ASSERT_NE(r.at("/a/b/d"), nullptr);
  EXPECT_EQ(*r.at("/a/b/d"), 2);
  EXPECT_EQ(*r.at("/a/b/c"), 1);
  // A mere prefix of stored routes holds no value of its own.
  EXPECT_EQ(r.at("/a/b"), nullptr);
}

TEST(PathRouter, RefusesMalformedPatternsAndSameShapes) {
  PathRouter<int> r;
  for (const char* bad : {"", "api", "/a{*p}/b", "/{}", "/{*}", "/a{x}", "/{x}y", "/{x", "/x}", "/{a/b}"}) {
    auto res = r.insert(bad, 1);
    ASSERT_FALSE(res) << bad;
    EXPECT_EQ(res.error().code(), net::ErrorCode::RoutePatternMalformed) << bad;
  }
  ASSERT_TRUE(r.insert("/u/{id}", 1));
  auto again = r.insert("/u/{name}", 2);  // same shape, other parameter name
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), net::ErrorCode::RoutePatternConflict);
  EXPECT_TRUE(r.insert("/u/{id}/x", 3));
  // A lone catch-all is accepted without a leading slash, unlike "api" above.
  EXPECT_TRUE(r.insert("{*p}", 4));
  EXPECT_FALSE(r.insert("{*q}", 5));
}

TEST(PathRouter, RemovesAndFindsByShape) {
  PathRouter<int> r;
  ASSERT_TRUE(r.insert("/u/{id}", 1));
  ASSERT_TRUE(r.insert("/u/me", 2));
  ASSERT_NE(r.find_pattern("/u/{other}"), nullptr);
  *r.find_pattern("/u/{other}") = 10;
  EXPECT_EQ(*r.at("/u/9"), 10);
  // Yields the removed value, here the 10 written through find_pattern; a second removal finds
  // nothing.
  EXPECT_EQ(r.remove("/u/{x}"), 10);
  EXPECT_EQ(r.remove("/u/{x}"), std::nullopt);
  EXPECT_EQ(r.at("/u/9"), nullptr);
  EXPECT_EQ(*r.at("/u/me"), 2);
  EXPECT_EQ(r.size(), 1u);
  // Removed shapes can be inserted again.
  EXPECT_TRUE(r.insert("/u/{id}", 3));
  PathRouter<int> copy = r;
  EXPECT_EQ(*copy.at("/u/1"), 3);
}

}  // namespace
