// The wasi:http host functions at the value level: field validation and mutability, outgoing
// requests refused without a hook (HTTP-request-denied) or answered through it.
#include <gtest/gtest.h>

#include "component/internal.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"

namespace wasm::component {
namespace {

struct HttpHost : ::testing::Test {
  void SetUp() override {
    add_wasi(linker);
    add_wasi_http(linker);
    st.host_data = wasi_host_data({});
  }
  void with_hook(OutgoingHook hook) { st.host_data[kHttpKey] = http_host_data(HttpConfig{std::move(hook)})[kHttpKey]; }
  HostResult call(const std::string& iface, const std::string& name, std::vector<Val> args) {
    const LinkerInstance* li = linker.find_instance(iface);
    EXPECT_NE(li, nullptr) << iface;
    auto it = li->funcs.find(name);
    EXPECT_NE(it, li->funcs.end()) << name;
    CallContext cx;
    cx.state = &st;
    return (*it->second)(cx, args);
  }
  Val types(const std::string& name, std::vector<Val> args) {
    auto r = call("wasi:http/types@0.2.0", name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  static Val bytes(std::string_view s) { return Val::bytes(std::string(s)); }
  static Val entry(std::string_view k, std::string_view v) { return Val::tuple({Val::string(std::string(k)), bytes(v)}); }

  Linker linker;
  InstanceState st;
};

TEST_F(HttpHost, FieldsAreValidated) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::uint32_t> error;  // header-error case
  };
  const Case cases[] = {
      {"content-type", "text/plain", std::nullopt}, {"bad name", "x", 0u},  {"x-ok", "line\r\nbreak", 0u},
      {"", "x", 0u},                               {"Connection", "close", 1u}, {"transfer-encoding", "chunked", 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Val r = types("[static]fields.from-list", {Val::list({entry(c.name, c.value)})});
    ASSERT_EQ(r.kind, ValKind::Result);
    if (c.error) {
      ASSERT_EQ(r.disc, 1u);
      EXPECT_EQ(r.items[0].disc, *c.error);
    } else {
      EXPECT_EQ(r.disc, 0u);
    }
  }
  Val f = types("[static]fields.from-list", {Val::list({entry("X-A", "1"), entry("x-a", "2")})}).items[0];
  EXPECT_EQ(types("[method]fields.get", {Val::borrow(static_cast<std::uint32_t>(f.bits)), Val::string("X-a")}),
            Val::list({bytes("1"), bytes("2")}));
}

TEST_F(HttpHost, OutgoingRequestsNeedTheHook) {
  auto make_request = [&] {
    Val headers = types("[constructor]fields", {});
    Val req = types("[constructor]outgoing-request", {Val::own(static_cast<std::uint32_t>(headers.bits))});
    const auto r = static_cast<std::uint32_t>(req.bits);
    EXPECT_EQ(types("[method]outgoing-request.set-authority", {Val::borrow(r), Val::some(Val::string("example.test"))}).disc, 0u);
    EXPECT_EQ(types("[method]outgoing-request.set-path-with-query", {Val::borrow(r), Val::some(Val::string("/x?y=1"))}).disc, 0u);
    EXPECT_EQ(types("[method]outgoing-request.set-authority", {Val::borrow(r), Val::some(Val::string("bad/authority"))}).disc, 1u);
    return r;
  };
  // Without a hook: HTTP-request-denied.
  auto denied = call("wasi:http/outgoing-handler@0.2.3", "handle", {Val::own(make_request()), Val::none()});
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)[0], Val::err(Val::variant(15)));

  std::string seen;
  with_hook([&](const OutgoingRequest& o) -> std::expected<HttpResponse, HttpErrorCode> {
    seen = o.request.method + " " + o.url;
    HttpResponse r;
    r.status = 202;
    r.body = {'o', 'k'};
    return r;
  });
  auto sent = call("wasi:http/outgoing-handler@0.2.3", "handle", {Val::own(make_request()), Val::none()});
  ASSERT_TRUE(sent);
  ASSERT_EQ((*sent)[0].disc, 0u);
  const auto future = static_cast<std::uint32_t>((*sent)[0].items[0].bits);
  Val got = types("[method]future-incoming-response.get", {Val::borrow(future)});
  EXPECT_EQ(seen, "GET https://example.test/x?y=1");
  ASSERT_EQ(got.disc, 1u);                // some
  ASSERT_EQ(got.items[0].disc, 0u);       // ok
  ASSERT_EQ(got.items[0].items[0].disc, 0u);  // ok(incoming-response)
  const auto resp = static_cast<std::uint32_t>(got.items[0].items[0].items[0].bits);
  EXPECT_EQ(types("[method]incoming-response.status", {Val::borrow(resp)}), Val::u16(202));
  // A second get answers some(err).
  EXPECT_EQ(types("[method]future-incoming-response.get", {Val::borrow(future)}), Val::some(Val::err()));
  // Headers of an incoming response are immutable.
  Val h = types("[method]incoming-response.headers", {Val::borrow(resp)});
  EXPECT_EQ(types("[method]fields.append", {Val::borrow(static_cast<std::uint32_t>(h.bits)), Val::string("x"), bytes("y")}),
            Val::err(Val::variant(2)));
}

TEST_F(HttpHost, SocketsAreRefusedAndStdinIsEmpty) {
  // error-code: access-denied (1) with the switch off, not-supported (2) with it on.
  auto off = call("wasi:sockets/tcp-create-socket@0.2.3", "create-tcp-socket", {Val::enum_(0)});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)[0], Val::err(Val::enum_(1)));
  WasiConfig cfg;
  cfg.allow_sockets = true;
  st.host_data[kWasiKey] = wasi_host_data(cfg)[kWasiKey];
  auto on = call("wasi:sockets/udp-create-socket@0.2.0", "create-udp-socket", {Val::enum_(1)});
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)[0], Val::err(Val::enum_(2)));

  auto in = call("wasi:cli/stdin@0.2.3", "get-stdin", {});
  ASSERT_TRUE(in);
  const auto rep = static_cast<std::uint32_t>((*in)[0].bits);
  auto read = call("wasi:io/streams@0.2.3", "[method]input-stream.read", {Val::borrow(rep), Val::u64(10)});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0], Val::err(Val::variant(1)));  // stream-error.closed
}

}  // namespace
}  // namespace wasm::component
