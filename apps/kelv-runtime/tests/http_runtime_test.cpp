// The request service's choices before a handler runs: the body limit of the built-in deploy
// endpoints and the client address handed to applications.
#include "kelv-runtime/http_runtime.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/ip/address.hpp>

#include "kelv-runtime/route_handlers.h"

namespace kelv::runtime {
namespace {

runtime_conf::TrackedRuntimeConfig config() {
  runtime_conf::TrackedRuntimeConfig c;
  c.server.region.value = "kelv-localhost";
  c.server.domain.value = "127.0.0.1";
  c.server.target_wasi_version.value = "wasm32-wasip2";
  return c;
}

AppId app(std::string_view name) {
  return AppId::create("kelv-localhost", "org", "proj", name, "pipe", "1.0.0", "hash")
      .value()
      .with_deployment_number(1)
      .value();
}

kelv::db::Trigger http(std::string path, std::string method, std::string domain) {
  return kelv::db::HttpTrigger{std::move(path), std::move(domain), std::move(method), std::nullopt};
}

// Only the built-in deploy endpoints lift the server's body limit (they bound the body
// themselves); on a domain without the built-in routes their paths are an application's like any
// other, and an application keeps the limit.
TEST(BodyLimit, LiftedOnlyForTheBuiltInDeployEndpoints) {
  auto state = std::make_shared<SharedState>();
  state->config = std::make_shared<const runtime_conf::TrackedRuntimeConfig>(config());
  state->router = std::make_shared<RuntimeRouter>(route_handlers());
  state->router->with_write_locks([](RouteMaps& m) { EXPECT_TRUE(register_system_routes(m, config(), "127.0.0.1")); });
  ASSERT_TRUE(add_application_routes(*state->router, app("a"),
                                     {http("*", "ALL", "apps.example"),
                                      http("/kelv/deploy/application", "POST", "own.example")},
                                     true, false));
  RequestService service(state, "test");
  struct Case {
    const char* method;
    const char* target;
    const char* host;  // "" none
    bool lifted;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"POST", "/kelv/deploy/application", "127.0.0.1:3000", true},
           {"POST", "/kelv/deployandcache/application?x=1", "LocalHost", true},
           {"POST", "/kelv/deploy/application", "", true},  // the configured domain
           {"GET", "/kelv/deploy/application", "127.0.0.1", false},
           {"POST", "/kelv/other", "127.0.0.1", false},
           {"POST", "/kelv/deploy/application", "apps.example", false},  // the application's catch-all
           {"POST", "/kelv/deployandcache/application", "apps.example", false},
           {"POST", "/kelv/deploy/application", "own.example", false},      // the application's own route
           {"POST", "/kelv/deploy/application", "nowhere.example", false},  // no route: the 404 page
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " host=" + c.host);
    net::http::Request head;
    head.method = c.method;
    head.target = c.target;
    if (*c.host) {
      head.host = c.host;
      head.headers.set("host", c.host);
    }
    const auto limit = service.body_limit(head);
    if (c.lifted) EXPECT_EQ(limit, std::optional<std::uint64_t>(UINT64_MAX));
    else EXPECT_EQ(limit, std::nullopt);
  }
}

}  // namespace
}  // namespace kelv::runtime

// The client's address goes to the application as x-forwarded-for ("a.b.c.d:port", IPv6 in
// brackets); only a loopback peer (a proxy on this machine) may pass its own header through.
TEST(ClientAddress, ForwardedForNamesThePeer) {
  namespace ip = boost::asio::ip;
  struct {
    const char* peer;
    unsigned short port;
    std::optional<std::string> sent;
    std::string expected;
  } cases[] = {
      {"203.0.113.7", 443, std::nullopt, "203.0.113.7:443"},
      {"0.0.0.0", 0, std::nullopt, "0.0.0.0:0"},
      {"255.255.255.255", 65535, std::nullopt, "255.255.255.255:65535"},
      {"10.20.3.4", 8080, "1.2.3.4", "10.20.3.4:8080"},  // not a proxy of ours: replaced
      {"127.0.0.1", 5000, std::nullopt, "127.0.0.1:5000"},
      {"127.0.0.1", 5000, "198.51.100.1:9", "198.51.100.1:9"},  // the local proxy's header stays
      {"2001:db8::1", 80, std::nullopt, "[2001:db8::1]:80"},
      {"::1", 81, "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + ":" + std::to_string(c.port));
    net::http::Request request;
    request.connection = std::make_shared<net::http::ConnectionContext>();
    request.connection->peer = net::http::Endpoint(ip::make_address(c.peer), c.port);
    if (c.sent) request.headers.set("x-forwarded-for", *c.sent);
    kelv::runtime::set_client_address(request);
    ASSERT_NE(request.headers.find("x-forwarded-for"), request.headers.end());
    EXPECT_EQ(std::string(request.headers.find("x-forwarded-for")->value()), c.expected);
    EXPECT_EQ(request.headers.count("x-forwarded-for"), 1u);
  }
}
