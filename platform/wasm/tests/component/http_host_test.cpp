// The wasi:http host functions at the value level: field validation and mutability, outgoing
// requests refused without a hook (HTTP-request-denied) or answered through it, requests whose
// body is finished after `handle`, trailers, and error codes with their payloads.
#include <gtest/gtest.h>

#include "component/internal.h"
#include "component/wasi_state.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"

namespace wasm::component {
namespace {

// Drives the host functions held by a Linker directly with component values, with no guest or
// component instance behind them. Resource numbers returned by one call are passed back as own or
// borrow values in the next, so a test must keep one InstanceState throughout, and the hook stored
// in its host_data decides how outgoing requests end. A typical path builds a request, takes its
// body and stream, hands the request to the outgoing handler and then asks the returned future for
// the response. The fake sink, source and answer take the transport's place, and tests change
// their fields between calls to play out arrival, backpressure and failure.
struct HttpHost : ::testing::Test {
  void SetUp() override {
    add_wasi(linker);
    add_wasi_http(linker);
    st.host_data = wasi_host_data({});
  }
  // Builds a whole host-data map from the config but copies over just the kHttpKey entry, so the
  // WASI data from SetUp stays. A later call replaces the hook for the requests that follow.
  void with_hook(OutgoingHook hook) { st.host_data[kHttpKey] = http_host_data(HttpConfig{std::move(hook)})[kHttpKey]; }
  // Runs the function with a new CallContext that shares st. There are two levels of failure: a
  // HostResult without a value is a trap, while a WIT-level error is a normal return whose first
  // value has disc 1. The interface name includes its version, and tests freely mix versions over
  // the same state.
  HostResult call(const std::string& iface, const std::string& name, std::vector<Val> args) {
    const LinkerInstance* li = linker.find_instance(iface);
    EXPECT_NE(li, nullptr) << iface;
    auto it = li->funcs.find(name);
    EXPECT_NE(it, li->funcs.end()) << name;
    CallContext cx;
    cx.state = &st;
    return (*it->second)(cx, args);
  }
  // Unwraps the first returned value. A trap is recorded as a test failure and yields a default
  // Val, so a test that expects a trap has to use call instead.
  Val types(const std::string& name, std::vector<Val> args) {
    auto r = call("wasi:http/types@0.2.0", name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  // Field values and stream data are byte lists, whereas field names are strings; entry pairs the
  // two in that order.
  static Val bytes(std::string_view s) { return Val::bytes(std::string(s)); }
  static Val entry(std::string_view k, std::string_view v) { return Val::tuple({Val::string(std::string(k)), bytes(v)}); }

  // Sets nothing but the authority, leaving method, scheme and path at the host's defaults. The
  // constructor takes ownership of the headers, so their number must not be used again; the
  // returned number is borrowed by the setters until handle gives it away.
  std::uint32_t new_request(const std::string& authority) {
    Val headers = types("[constructor]fields", {});
    Val req = types("[constructor]outgoing-request", {Val::own(static_cast<std::uint32_t>(headers.bits))});
    const auto r = static_cast<std::uint32_t>(req.bits);
    types("[method]outgoing-request.set-authority", {Val::borrow(r), Val::some(Val::string(authority))});
    return r;
  }
  // outgoing-handler.handle, then the future's value once (none when not ready).
  std::uint32_t handle(std::uint32_t req) {
    // Passing own gives the request away, so a test that needs the body or its stream must fetch
    // them before this call.
    auto sent = call("wasi:http/outgoing-handler@0.2.3", "handle", {Val::own(req), Val::none()});
    EXPECT_TRUE(sent && (*sent)[0].disc == 0u);
    return sent && !(*sent)[0].items.empty() ? static_cast<std::uint32_t>((*sent)[0].items[0].bits) : 0;
  }
  // Borrows the future, so it can be asked repeatedly while it still answers none. The answer is
  // nested: some(ok(ok(response))) on success and some(ok(err(code))) on failure, which is why
  // tests look at items[0].items[0].disc.
  Val get(std::uint32_t future) { return types("[method]future-incoming-response.get", {Val::borrow(future)}); }

  Linker linker;
  // Holds the state behind the resource numbers as well as the host data; a number obtained from a
  // call means something only together with this object.
  InstanceState st;
};

TEST_F(HttpHost, FieldsAreValidated) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::uint32_t> error;  // header-error case
  };
  // In header-error, case 0 is invalid-syntax and case 1 is forbidden. The third entry has a valid
  // name and fails on the CR LF in its value; the capital in "Connection" shows that the forbidden
  // names are matched without regard to case.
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
  // Two spellings of one name are a single field: looking up "X-a" finds what was stored under
  // "X-A" and "x-a", with the values in the order they were given.
  Val f = types("[static]fields.from-list", {Val::list({entry("X-A", "1"), entry("x-a", "2")})}).items[0];
  EXPECT_EQ(types("[method]fields.get", {Val::borrow(static_cast<std::uint32_t>(f.bits)), Val::string("X-a")}),
            Val::list({bytes("1"), bytes("2")}));
}

TEST_F(HttpHost, FieldsAGuestGrowsAreBounded) {
  const auto f = static_cast<std::uint32_t>(types("[constructor]fields", {}).bits);
  const std::string value(1000, 'v');
  // The loop's cap of 5000 would add about 5 MB, so the test still ends if no bound applies.
  int appended = 0;
  HostResult r;
  // Appending without end stops at the bound with a trap, long before the host's memory would.
  for (; appended < 5000; ++appended) {
    // Uses call because the last append is meant to trap, which types would report as a failure.
    r = call("wasi:http/types@0.2.6", "[method]fields.append", {Val::borrow(f), Val::string("x-big"), bytes(value)});
    if (!r) break;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "wasi:http: header fields larger than 1048576 bytes");
  // Shows that the bound measures roughly the real content: 1001 values of 1000 bytes are
  // 1,001,000 bytes and must still fit under 1,048,576, leaving some 47 bytes per entry for the
  // name and any overhead.
  EXPECT_GT(appended, 1000);
  // `set` and `from-list` count the same way.
  std::vector<Val> many(2000, bytes(value));
  // 2000 values of 1000 bytes make 2,000,000 bytes, so this one call goes past the bound by
  // itself. It fails as a trap, not as a header-error value.
  auto set = call("wasi:http/types@0.2.6", "[method]fields.set", {Val::borrow(f), Val::string("x-big"), Val::list(many)});
  EXPECT_FALSE(set);
  std::vector<Val> entries(2000, entry("x-big", value));
  EXPECT_FALSE(call("wasi:http/types@0.2.6", "[static]fields.from-list", {Val::list(entries)}));
}

TEST_F(HttpHost, OutgoingRequestsNeedTheHook) {
  // Makes a new request for each use, since handle consumes the one it is given.
  auto make_request = [&] {
    Val headers = types("[constructor]fields", {});
    Val req = types("[constructor]outgoing-request", {Val::own(static_cast<std::uint32_t>(headers.bits))});
    const auto r = static_cast<std::uint32_t>(req.bits);
    EXPECT_EQ(types("[method]outgoing-request.set-authority", {Val::borrow(r), Val::some(Val::string("example.test"))}).disc, 0u);
    EXPECT_EQ(types("[method]outgoing-request.set-path-with-query", {Val::borrow(r), Val::some(Val::string("/x?y=1"))}).disc, 0u);
    // A refused setter leaves the earlier value in place: the url seen by the hook further down
    // still names example.test.
    EXPECT_EQ(types("[method]outgoing-request.set-authority", {Val::borrow(r), Val::some(Val::string("bad/authority"))}).disc, 1u);
    return r;
  };
  // Without a hook: HTTP-request-denied.
  auto denied = call("wasi:http/outgoing-handler@0.2.3", "handle", {Val::own(make_request()), Val::none()});
  ASSERT_TRUE(denied);
  // The refusal is the direct result of handle, so no future exists. An error returned by a hook
  // takes the other way and arrives through the future.
  EXPECT_EQ((*denied)[0], Val::err(Val::variant(15)));

  std::string seen;
  with_hook([&](CallContext&, const OutgoingRequest& o) -> std::expected<HttpResponse, HttpErrorCode> {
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
  // Neither method nor scheme was set, so GET and https are the defaults; authority and path with
  // query are joined behind them.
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
  // Case 2 of header-error is immutable. The append is refused with an ordinary err value and does
  // not trap.
  EXPECT_EQ(types("[method]fields.append", {Val::borrow(static_cast<std::uint32_t>(h.bits)), Val::string("x"), bytes("y")}),
            Val::err(Val::variant(2)));
}

TEST_F(HttpHost, ABodyFinishedAfterHandleIsSentWhenFinished) {
  // Gets one "body|trailers" entry per run of the hook, so its size tells how many requests really
  // went out.
  std::vector<std::string> sent;
  with_hook([&](CallContext&, const OutgoingRequest& o) -> std::expected<HttpResponse, HttpErrorCode> {
    std::string t;
    for (const auto& [k, v] : o.request.trailers) t += k + "=" + v;
    sent.push_back(std::string(o.request.body.begin(), o.request.body.end()) + "|" + t);
    HttpResponse r;
    r.status = 200;
    r.trailers = {{"x-digest", "abc"}};
    return r;
  });
  const std::uint32_t req = new_request("example.test");
  // The body and its stream are taken while the request is still held; they stay usable after
  // handle has consumed it.
  const auto body = static_cast<std::uint32_t>(types("[method]outgoing-request.body", {Val::borrow(req)}).items[0].bits);
  const auto out = static_cast<std::uint32_t>(types("[method]outgoing-body.write", {Val::borrow(body)}).items[0].bits);
  const std::uint32_t future = handle(req);
  // Written after `handle`: nothing has gone out, the future is not ready.
  auto w = call("wasi:io/streams@0.2.3", "[method]output-stream.blocking-write-and-flush", {Val::borrow(out), bytes("late body")});
  ASSERT_TRUE(w);
  EXPECT_EQ(get(future), Val::none());
  EXPECT_TRUE(sent.empty());
  Val trailers = types("[static]fields.from-list", {Val::list({entry("x-sum", "9")})}).items[0];
  // Finishing the body is what runs the hook: the log was empty just before and holds one entry
  // just after, with the late bytes and the trailers together.
  EXPECT_EQ(types("[static]outgoing-body.finish", {Val::own(body), Val::some(trailers)}), Val::ok());
  ASSERT_EQ(sent, std::vector<std::string>{"late body|x-sum=9"});
  Val got = get(future);
  ASSERT_EQ(got.disc, 1u);
  ASSERT_EQ(got.items[0].items[0].disc, 0u);
  const auto resp = static_cast<std::uint32_t>(got.items[0].items[0].items[0].bits);

  // The response's trailers arrive through incoming-body.finish.
  const auto in_body = static_cast<std::uint32_t>(types("[method]incoming-response.consume", {Val::borrow(resp)}).items[0].bits);
  // Finishing consumes the incoming body and gives a future-trailers in return, which is then
  // asked like the response future but has one more option level, because a response may have no
  // trailers.
  const auto ft = static_cast<std::uint32_t>(types("[static]incoming-body.finish", {Val::own(in_body)}).bits);
  Val tr = types("[method]future-trailers.get", {Val::borrow(ft)});
  ASSERT_EQ(tr.disc, 1u);                          // some
  ASSERT_EQ(tr.items[0].items[0].disc, 0u);        // ok(ok(..))
  ASSERT_EQ(tr.items[0].items[0].items[0].disc, 1u);  // some(trailers)
  const auto fields = static_cast<std::uint32_t>(tr.items[0].items[0].items[0].items[0].bits);
  EXPECT_EQ(types("[method]fields.entries", {Val::borrow(fields)}), Val::list({entry("x-digest", "abc")}));

  // A body dropped unfinished fails its request instead of sending it.
  const std::uint32_t req2 = new_request("example.test");
  const auto body2 = static_cast<std::uint32_t>(types("[method]outgoing-request.body", {Val::borrow(req2)}).items[0].bits);
  const std::uint32_t future2 = handle(req2);
  const ResourceType* rt = linker.find_instance("wasi:http/types@0.2.3")->resource_type("outgoing-body");
  ASSERT_NE(rt, nullptr);
  CallContext cx;
  cx.state = &st;
  // Calls the resource's destructor by hand, as dropping the handle would. The body was made
  // through another version of the interface, yet its number is valid here because both work on
  // the same state.
  rt->host_dtor(&cx, body2);
  Val failed = get(future2);
  ASSERT_EQ(failed.disc, 1u);
  ASSERT_EQ(failed.items[0].items[0].disc, 1u);
  EXPECT_EQ(failed.items[0].items[0].items[0].disc, static_cast<std::uint32_t>(HttpErrorCase::InternalError));
  // Still the one entry from the first request: the hook never ran for the dropped body.
  EXPECT_EQ(sent.size(), 1u);
}

// A bounded sink that records what the host does with a streamed body.
struct FakeSink : OutgoingBodySink {
  std::string bytes;
  // Not reduced by write; it stays at what the test sets, so a test opens or closes the sink by
  // assigning it.
  std::size_t room = 8;
  // The test sets ended to act as a transport whose request is over; finished is set by the host's
  // call to finish.
  bool ended = false, finished = false;
  std::string failure;
  std::size_t writable() const override { return ended ? 0 : room; }
  bool closed() const override { return ended; }
  // Takes all the bytes given without comparing them to room, so keeping within writable is up to
  // the caller. After ended or finished, a write is an error and nothing is recorded.
  std::expected<void, ComponentError> write(std::span<const std::uint8_t> b) override {
    if (ended || finished) return std::unexpected(ComponentError(ComponentErrorCode::StreamClosed, "closed"));
    bytes.append(b.begin(), b.end());
    return {};
  }
  void finish(const HttpHeaders&) override { finished = true; }
  void fail(std::string why) override { failure = std::move(why); }
};
// Plays the transport's answer: the test flips there to make it arrive, and take then gives an
// empty 204 response. Since take does not look at there, a none from the future shows that the
// host asked ready first.
struct FakeAnswer : PendingResponse {
  bool there = false;
  bool ready() const override { return there; }
  std::expected<HttpResponse, HttpErrorCode> take() override { return HttpResponse{.status = 204}; }
};

TEST_F(HttpHost, AnUnfinishedBodyStreamsThroughTheSink) {
  std::vector<std::shared_ptr<FakeSink>> sinks;
  auto answer = std::make_shared<FakeAnswer>();
  HttpConfig config;
  // Both hooks are set on purpose; this one fails the test if it is picked while a streaming hook
  // exists.
  config.outgoing = [](CallContext&, const OutgoingRequest&) -> std::expected<HttpResponse, HttpErrorCode> {
    ADD_FAILURE() << "a streamed request went to the whole-body hook";
    return std::unexpected(HttpErrorCode{});
  };
  config.outgoing_stream = [&](CallContext&, const OutgoingRequest&) -> std::expected<StreamedRequest, HttpErrorCode> {
    // Creates one sink per request and keeps a shared reference, so the test can inspect it after
    // the host is done. The answer, in contrast, is shared by the requests made with this config.
    sinks.push_back(std::make_shared<FakeSink>());
    return StreamedRequest{sinks.back(), answer};
  };
  st.host_data[kHttpKey] = http_host_data(std::move(config))[kHttpKey];
  const std::string io = "wasi:io/streams@0.2.3";

  const std::uint32_t req = new_request("example.test");
  const auto body = static_cast<std::uint32_t>(types("[method]outgoing-request.body", {Val::borrow(req)}).items[0].bits);
  const auto out = static_cast<std::uint32_t>(types("[method]outgoing-body.write", {Val::borrow(body)}).items[0].bits);
  // check-write offers what the body can take: the request's buffer before `handle`, then the
  // sink's room.
  auto offered = [&](std::uint32_t stream) {
    auto c = call(io, "[method]output-stream.check-write", {Val::borrow(stream)});
    EXPECT_TRUE(c && (*c)[0].disc == 0u);
    // The all-ones value matches none of the expected offers, so a failed check-write also fails
    // the comparison at the caller.
    return c && (*c)[0].disc == 0u ? (*c)[0].items[0].bits : ~std::uint64_t{0};
  };
  // 1 shifted by 20 is 1,048,576 bytes, the buffer that applies as long as the request has not
  // been handed over.
  EXPECT_EQ(offered(out), std::uint64_t{1} << 20);
  ASSERT_TRUE(call(io, "[method]output-stream.write", {Val::borrow(out), bytes("early ")}));
  const std::uint32_t future = handle(req);
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0]->bytes, "early ");  // what was written before `handle` follows at once
  EXPECT_EQ(offered(out), 8u);
  // No room is reported as an ok of 0 bytes, which tells the guest to wait; a closed stream would
  // be an error instead.
  sinks[0]->room = 0;
  EXPECT_EQ(offered(out), 0u);
  sinks[0]->room = 8;
  ASSERT_TRUE(call(io, "[method]output-stream.blocking-write-and-flush", {Val::borrow(out), bytes("late")}));
  EXPECT_EQ(sinks[0]->bytes, "early late");
  // The future and its pollable wait for the answer.
  const auto pollable =
      static_cast<std::uint32_t>(types("[method]future-incoming-response.subscribe", {Val::borrow(future)}).bits);
  auto ready = call("wasi:io/poll@0.2.3", "[method]pollable.ready", {Val::borrow(pollable)});
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)[0], Val::boolean(false));
  EXPECT_EQ(get(future), Val::none());
  // The body can be finished while the answer is still outstanding; the two directions do not wait
  // for each other.
  EXPECT_EQ(types("[static]outgoing-body.finish", {Val::own(body), Val::none()}), Val::ok());
  EXPECT_TRUE(sinks[0]->finished);
  EXPECT_TRUE(sinks[0]->failure.empty());
  answer->there = true;
  ready = call("wasi:io/poll@0.2.3", "[method]pollable.ready", {Val::borrow(pollable)});
  EXPECT_EQ((*ready)[0], Val::boolean(true));
  Val got = get(future);
  ASSERT_EQ(got.disc, 1u);
  ASSERT_EQ(got.items[0].items[0].disc, 0u);
  const auto resp = static_cast<std::uint32_t>(got.items[0].items[0].items[0].bits);
  EXPECT_EQ(types("[method]incoming-response.status", {Val::borrow(resp)}), Val::u16(204));

  // Dropped unfinished: the sink fails (the peer must not take the body as whole); once the
  // request has ended, the guest's stream reports the failure.
  const std::uint32_t req2 = new_request("example.test");
  const auto body2 = static_cast<std::uint32_t>(types("[method]outgoing-request.body", {Val::borrow(req2)}).items[0].bits);
  const auto out2 = static_cast<std::uint32_t>(types("[method]outgoing-body.write", {Val::borrow(body2)}).items[0].bits);
  handle(req2);
  ASSERT_EQ(sinks.size(), 2u);
  const ResourceType* rt = linker.find_instance("wasi:http/types@0.2.3")->resource_type("outgoing-body");
  CallContext cx;
  cx.state = &st;
  rt->host_dtor(&cx, body2);
  EXPECT_FALSE(sinks[1]->failure.empty());
  EXPECT_FALSE(sinks[1]->finished);
  // Sets the transport's side to ended, after which the sink reports closed and the guest's stream
  // must give an error (disc 1) instead of an offer of 0 bytes.
  sinks[1]->ended = true;
  auto check = call(io, "[method]output-stream.check-write", {Val::borrow(out2)});
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)[0].disc, 1u);

  // With a streaming hook, a request whose body is complete at `handle` goes there too, whole
  // (body and trailers with the request, nothing through a sink), and `handle` returns once the
  // answer is there.
  OutgoingRequest seen;
  HttpConfig both;
  both.outgoing = [&](CallContext&, const OutgoingRequest&) -> std::expected<HttpResponse, HttpErrorCode> {
    ADD_FAILURE() << "a request went to the whole-body hook beside a streaming one";
    return std::unexpected(HttpErrorCode{});
  };
  auto ready_answer = std::make_shared<FakeAnswer>();
  // Set before the request is made, because handle waits for the answer when the body is already
  // complete.
  ready_answer->there = true;
  both.outgoing_stream = [&](CallContext&, const OutgoingRequest& o) -> std::expected<StreamedRequest, HttpErrorCode> {
    // Copies the request, so that body and trailers can be checked after the hook has returned.
    seen = o;
    // A null sink is enough here, as the whole body travels with the request.
    return StreamedRequest{nullptr, ready_answer};
  };
  st.host_data[kHttpKey] = http_host_data(std::move(both))[kHttpKey];
  const std::uint32_t req3 = new_request("example.test");
  const auto body3 = static_cast<std::uint32_t>(types("[method]outgoing-request.body", {Val::borrow(req3)}).items[0].bits);
  const auto out3 = static_cast<std::uint32_t>(types("[method]outgoing-body.write", {Val::borrow(body3)}).items[0].bits);
  ASSERT_TRUE(call(io, "[method]output-stream.write", {Val::borrow(out3), bytes("all")}));
  const auto trailers = static_cast<std::uint32_t>(types("[constructor]fields", {}).bits);
  types("[method]fields.append", {Val::borrow(trailers), Val::string("x-sum"), bytes("42")});
  EXPECT_EQ(types("[static]outgoing-body.finish", {Val::own(body3), Val::some(Val::own(trailers))}), Val::ok());
  const std::uint32_t future3 = handle(req3);
  EXPECT_TRUE(seen.body_finished);
  EXPECT_EQ(std::string(seen.request.body.begin(), seen.request.body.end()), "all");
  EXPECT_EQ(seen.request.trailers, (HttpHeaders{{"x-sum", "42"}}));
  EXPECT_EQ(get(future3).disc, 1u);  // answered at once
}

// A response body that arrives while the guest reads it (the transport answers at the head).
struct FakeSource : IncomingBodySource {
  std::string held;
  bool end = false;
  std::optional<HttpErrorCode> failure;
  HttpHeaders trailer_fields;
  bool discarded = false;
  // Points to a flag of the test that the destructor sets, so the test can see when the last
  // reference goes. The flag must outlive the source.
  bool* destroyed = nullptr;
  ~FakeSource() override {
    if (destroyed) *destroyed = true;
  }
  // Serves held bytes first, then a failure, then the end, so whatever arrived before a break
  // still reaches the reader. With max 2 and "abc" held, it gives "ab" and keeps "c". With nothing
  // held and neither flag set, it returns no bytes and the default state, meaning nothing yet.
  Read read(std::size_t max) override {
    Read r;
    if (!held.empty()) {
      const std::size_t n = std::min(max, held.size());
      r.bytes.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      held.erase(0, n);
    } else if (failure) {
      r.state = Read::State::Failed;
      r.error = *failure;
    } else if (end) {
      r.state = Read::State::Ended;
    }
    return r;
  }
  // True for a failure or the end as well as for bytes, since a waiting reader must wake for those
  // too.
  bool ready() const override { return !held.empty() || end || failure; }
  // Says that nothing more will arrive, even if held still has unread bytes.
  bool done() const override { return end || failure; }
  std::expected<HttpHeaders, HttpErrorCode> trailers() const override {
    if (failure) return std::unexpected(*failure);
    return trailer_fields;
  }
  // Drops the unread bytes but leaves end, failure and trailers alone, so the trailers can still
  // be delivered afterwards.
  void discard() override {
    discarded = true;
    held.clear();
  }
};

TEST_F(HttpHost, AResponseBodyStreamsToTheGuestAsItArrives) {
  const std::string io = "wasi:io/streams@0.2.3";
  std::shared_ptr<FakeSource> source;
  with_hook([&](CallContext&, const OutgoingRequest&) -> std::expected<HttpResponse, HttpErrorCode> {
    // Replaces the test's pointer on each request, so source refers to the latest response; an
    // earlier source lives on only through the host's references.
    source = std::make_shared<FakeSource>();
    return HttpResponse{.status = 206, .body_stream = source};
  });
  // {incoming-body, input-stream} of a fresh request's response.
  auto open = [&] {
    Val got = get(handle(new_request("example.test")));
    EXPECT_EQ(got.disc, 1u);
    const auto resp = static_cast<std::uint32_t>(got.items[0].items[0].items[0].bits);
    EXPECT_EQ(types("[method]incoming-response.status", {Val::borrow(resp)}), Val::u16(206));
    const auto body = static_cast<std::uint32_t>(types("[method]incoming-response.consume", {Val::borrow(resp)}).items[0].bits);
    const auto in = static_cast<std::uint32_t>(types("[method]incoming-body.stream", {Val::borrow(body)}).items[0].bits);
    return std::array<std::uint32_t, 3>{resp, body, in};
  };
  auto read = [&](std::uint32_t in) { return call(io, "[method]input-stream.read", {Val::borrow(in), Val::u64(2)}); };
  auto ready = [&](std::uint32_t pollable) {
    auto r = call("wasi:io/poll@0.2.3", "[method]pollable.ready", {Val::borrow(pollable)});
    return r && (*r)[0] == Val::boolean(true);
  };
  auto drop = [&](const char* iface, const char* resource, std::uint32_t rep) {
    CallContext cx;
    cx.state = &st;
    linker.find_instance(iface)->resource_type(resource)->host_dtor(&cx, rep);
  };

  // Nothing there yet: read gives nothing, the pollable waits; bytes then come as they arrive.
  auto [resp, body, in] = open();
  const auto pollable = static_cast<std::uint32_t>((*call(io, "[method]input-stream.subscribe", {Val::borrow(in)}))[0].bits);
  auto r = read(in);
  ASSERT_TRUE(r && (*r)[0].disc == 0u);
  // An ok with an empty list means nothing has arrived yet. The end of the stream would be an err
  // instead.
  EXPECT_EQ(bytes_of((*r)[0].items[0]).size(), 0u);
  EXPECT_FALSE(ready(pollable));
  source->held = "abc";
  EXPECT_TRUE(ready(pollable));
  r = read(in);
  EXPECT_EQ(bytes_of((*r)[0].items[0]), (std::vector<std::uint8_t>{'a', 'b'}));
  // Asks for up to 64 bytes but returns with the single byte at hand; blocking lasts until there
  // is something, not until the count is filled.
  r = call(io, "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(64)});
  EXPECT_EQ(bytes_of((*r)[0].items[0]), (std::vector<std::uint8_t>{'c'}));
  // A failure in the middle is the stream's last-operation-failed, carrying the error code.
  source->failure = HttpErrorCode{HttpErrorCase::HttpResponseIncomplete, {}, {}};
  r = read(in);
  ASSERT_TRUE(r && (*r)[0].disc == 1u);
  ASSERT_EQ((*r)[0].items[0].disc, 0u);  // last-operation-failed
  const Val error = (*r)[0].items[0].items[0];
  // The stream error carries a generic error resource; this call turns it back into the HTTP error
  // code, as an option because an error may have another cause.
  auto code = call("wasi:http/types@0.2.3", "http-error-code", {Val::borrow(static_cast<std::uint32_t>(error.bits))});
  ASSERT_TRUE(code);
  EXPECT_EQ((*code)[0], Val::some(Val::variant(static_cast<std::uint32_t>(HttpErrorCase::HttpResponseIncomplete))));
  // The download lives while any of response, body and stream is held.
  bool gone = false;
  source->destroyed = &gone;
  // Gives up the test's own reference first, so that the flag depends on the host's references
  // alone. The response and body are then dropped, leaving the stream as the last holder.
  source.reset();
  drop("wasi:http/types@0.2.3", "incoming-response", resp);
  drop("wasi:http/types@0.2.3", "incoming-body", body);
  EXPECT_FALSE(gone);
  drop(io.c_str(), "input-stream", in);
  EXPECT_TRUE(gone);

  // Trailers: finishing the body unread drops the rest; the future-trailers waits for the end.
  auto [resp2, body2, in2] = open();
  // The stream is a child of the body, so it has to be dropped before the body is finished.
  drop(io.c_str(), "input-stream", in2);
  source->held = "unread";
  const auto trailers = static_cast<std::uint32_t>(types("[static]incoming-body.finish", {Val::own(body2)}).bits);
  EXPECT_TRUE(source->discarded);
  const auto tp = static_cast<std::uint32_t>(types("[method]future-trailers.subscribe", {Val::borrow(trailers)}).bits);
  EXPECT_FALSE(ready(tp));
  EXPECT_EQ(types("[method]future-trailers.get", {Val::borrow(trailers)}), Val::none());
  source->trailer_fields = {{"X-Checksum", "99"}};
  source->end = true;
  EXPECT_TRUE(ready(tp));
  Val t = types("[method]future-trailers.get", {Val::borrow(trailers)});
  ASSERT_EQ(t.disc, 1u);
  const Val& fields = t.items[0].items[0].items[0];  // some(ok(ok(some(fields))))
  ASSERT_EQ(fields.disc, 1u);
  Val entries = types("[method]fields.entries", {Val::borrow(static_cast<std::uint32_t>(fields.items[0].bits))});
  ASSERT_EQ(entries.items.size(), 1u);
  // Sent as "X-Checksum" and read back in lower case: field names coming from the transport are
  // normalised.
  EXPECT_EQ(entries.items[0].items[0].str, "x-checksum");

  // A body that broke off gives its error code through the trailers' future too.
  auto [resp3, body3, in3] = open();
  drop(io.c_str(), "input-stream", in3);
  const auto trailers3 = static_cast<std::uint32_t>(types("[static]incoming-body.finish", {Val::own(body3)}).bits);
  // Set after the body was finished, so the trailers' future has to look at the source when asked,
  // not at the moment of finishing.
  source->failure = HttpErrorCode{HttpErrorCase::HttpResponseTimeout, {}, {}};
  Val t3 = types("[method]future-trailers.get", {Val::borrow(trailers3)});
  ASSERT_EQ(t3.disc, 1u);
  ASSERT_EQ(t3.items[0].items[0].disc, 1u);
  EXPECT_EQ(t3.items[0].items[0].items[0], Val::variant(static_cast<std::uint32_t>(HttpErrorCase::HttpResponseTimeout)));
}

TEST_F(HttpHost, ErrorCodesCarryTheirPayloads) {
  using C = HttpErrorCase;
  struct Case {
    HttpErrorCode code;
    Val expected;
  };
  auto opt_s = [](const char* s) { return Val::some(Val::string(s)); };
  // HttpErrorCode has one text and one number for all cases, and the variant decides how they are
  // laid out: the DNS number becomes a u16 after the text, the TLS alert a u8 before it, the
  // header size a u32 and the body size a u64. An empty text or missing number becomes none, and a
  // case without payload, such as 6, carries nothing.
  const Case cases[] = {
      {{C::DnsError, "NXDOMAIN", 3}, Val::variant(1, Val::record({opt_s("NXDOMAIN"), Val::some(Val::u16(3))}))},
      {{C::DnsError, "", std::nullopt}, Val::variant(1, Val::record({Val::none(), Val::none()}))},
      {{C::TlsAlertReceived, "unknown ca", 48}, Val::variant(14, Val::record({Val::some(Val::u8(48)), opt_s("unknown ca")}))},
      {{C::ConnectionRefused, "", std::nullopt}, Val::variant(6)},
      {{C::HttpResponseBodySize, "", 1024}, Val::variant(28, Val::some(Val::u64(1024)))},
      {{C::HttpResponseHeaderSize, "x-big", 9000}, Val::variant(27, Val::record({opt_s("x-big"), Val::some(Val::u32(9000))}))},
      {{C::InternalError, "boom", std::nullopt}, Val::variant(38, opt_s("boom"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.expected));
    with_hook([&](CallContext&, const OutgoingRequest&) -> std::expected<HttpResponse, HttpErrorCode> {
      return std::unexpected(c.code);
    });
    // The hook's error does not make handle fail; it comes out of the future as
    // some(ok(err(code))).
    Val got = get(handle(new_request("example.test")));
    ASSERT_EQ(got.disc, 1u);
    ASSERT_EQ(got.items[0].items[0].disc, 1u);  // ok(err(code))
    EXPECT_EQ(got.items[0].items[0].items[0], c.expected);
  }
}

TEST_F(HttpHost, SocketsAreRefusedAndStdinIsEmpty) {
  // error-code: access-denied (1) with the switch off; with it on a socket is created.
  auto off = call("wasi:sockets/tcp-create-socket@0.2.3", "create-tcp-socket", {Val::enum_(0)});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)[0], Val::err(Val::enum_(1)));
  WasiConfig cfg;
  cfg.allow_sockets = true;
  // Swaps just the WASI entry, so the switch takes effect on the next call without registering the
  // functions again.
  st.host_data[kWasiKey] = wasi_host_data(cfg)[kWasiKey];
  auto on = call("wasi:sockets/udp-create-socket@0.2.0", "create-udp-socket", {Val::enum_(1)});
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)[0].disc, 0u) << to_string((*on)[0]);

  auto in = call("wasi:cli/stdin@0.2.3", "get-stdin", {});
  ASSERT_TRUE(in);
  const auto rep = static_cast<std::uint32_t>((*in)[0].bits);
  auto read = call("wasi:io/streams@0.2.3", "[method]input-stream.read", {Val::borrow(rep), Val::u64(10)});
  ASSERT_TRUE(read);
  // Empty input is reported as closed, so a guest stops reading; an ok with no bytes would tell it
  // to try again.
  EXPECT_EQ((*read)[0], Val::err(Val::variant(1)));  // stream-error.closed
}

}  // namespace
}  // namespace wasm::component
