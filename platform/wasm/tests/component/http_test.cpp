// A JavaScript HTTP component (componentize-js) answers a request driven through
// wasi:http/incoming-handler; outgoing requests pass the host's hook or are refused; guests
// whose hook parks them free their thread for others.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "exec/memory_image.h"
#include "fixtures.h"
#include "wasm/component/http.h"
#include "wasm/component/wasi.h"
#include "wasm/testing/task_pool.h"
#include "support/testing/tools.h"

namespace wasm::component {
namespace {

// The handler implements wasi:http/incoming-handler itself (componentize-js's built-in fetch
// event handler of this tool version traps on entry in every runtime, jco's own included: it
// re-reads the environment through a function the tool stubs out).
const char* kApp = R"(
import { ResponseOutparam, OutgoingResponse, OutgoingRequest, OutgoingBody, Fields } from 'wasi:http/types@0.2.3';
import { handle as send } from 'wasi:http/outgoing-handler@0.2.3';
const enc = new TextEncoder();
const dec = new TextDecoder();
function respond(responseOut, status, text) {
  const out = new OutgoingResponse(Fields.fromList([['x-out', enc.encode('yes')], ['content-type', enc.encode('text/plain')]]));
  out.setStatusCode(status);
  const ob = out.body();
  const os = ob.write();
  os.blockingWriteAndFlush(enc.encode(text));
  os[Symbol.dispose]();
  OutgoingBody.finish(ob, undefined);
  ResponseOutparam.set(responseOut, { tag: 'ok', val: out });
}
export const incomingHandler = {
  handle(request, responseOut) {
    const path = request.pathWithQuery();
    if (path === '/outgoing') {
      const req = new OutgoingRequest(new Fields());
      req.setScheme({ tag: 'HTTPS' });
      req.setAuthority('example.test');
      req.setPathWithQuery('/data?x=1');
      let future;
      try {
        future = send(req, undefined);
      } catch (e) {
        respond(responseOut, 502, 'refused: ' + (e.payload ? e.payload.tag : String(e)));
        return;
      }
      let r = future.get();
      while (r && r.tag !== undefined && typeof r.status !== 'function') r = r.val;
      respond(responseOut, 200, 'fetched ' + r.status());
      return;
    }
    if (path === '/big') {
      // The head first, then 10 MiB in writes of 4096 bytes.
      const out = new OutgoingResponse(new Fields());
      const ob = out.body();
      ResponseOutparam.set(responseOut, { tag: 'ok', val: out });
      const os = ob.write();
      const chunk = new Uint8Array(4096).fill(120);
      for (let i = 0; i < 2560; ++i) os.blockingWriteAndFlush(chunk);
      os[Symbol.dispose]();
      OutgoingBody.finish(ob, undefined);
      return;
    }
    const method = request.method().tag;
    const xin = request.headers().get('x-in').map((v) => dec.decode(v)).join(',');
    let body = '';
    const stream = request.consume().stream();
    for (;;) {
      let chunk;
      try { chunk = stream.blockingRead(4096n); } catch (e) { break; }
      if (chunk.length === 0) break;
      body += dec.decode(chunk);
    }
    respond(responseOut, 201, method + ' ' + path + ' ' + body + ' ' + xin);
  }
};
)";

struct HttpFixture : ::testing::Test {
  static void SetUpTestSuite() {
    // componentize-js resolves the world against WIT packages given as files of one folder.
    const std::string wit = "package kelv:test;\nworld hello {\n  import wasi:http/types@0.2.3;\n  import wasi:http/outgoing-handler@0.2.3;\n  export wasi:http/incoming-handler@0.2.3;\n}\n";
    const std::string dir = testing::fixture_dir() + "/http-app-wit";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/deps").c_str(), 0755);
    for (const char* f : {"io", "clocks", "random", "cli", "http"}) {
      std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/wit/deps/" + f + ".wit");
      std::ofstream(dir + "/deps/" + f + ".wit") << in.rdbuf();
    }
    bytes = testing::js_component("http-app", kApp, wit, "hello");
    if (bytes.empty()) return;
    Linker linker;
    add_wasi(linker);
    add_wasi_http(linker);
    auto p = InstancePre::create(linker, bytes);
    ASSERT_TRUE(p) << p.error().full_display();
    pre = *p;
  }
  static void TearDownTestSuite() { pre.reset(); }

  HttpOutcome send(const HttpRequest& req, OutgoingHook hook = {}) {
    Store store;
    auto data = wasi_host_data({});
    data.merge(http_host_data(HttpConfig{std::move(hook)}));
    auto inst = pre->instantiate(store, data);
    EXPECT_TRUE(inst) << inst.error().full_display();
    if (!inst) return {};
    return handle_http(**inst, req);
  }

  static inline std::vector<std::uint8_t> bytes;
  static inline std::shared_ptr<const InstancePre> pre;
};

std::string body_text(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST_F(HttpFixture, AnswersWithStatusHeadersAndBody) {
  if (!pre) KELV_MISSING_TOOL("jco", "componentize-js");
  HttpRequest req;
  req.method = "POST";
  req.authority = "localhost:8080";
  req.path_with_query = "/hello?a=1";
  req.headers = {{"X-In", "given"}, {"content-type", "text/plain"}};
  const std::string body = "payload";
  req.body.assign(body.begin(), body.end());
  auto out = send(req);
  ASSERT_EQ(out.kind, HttpOutcome::Kind::Response) << out.error << out.trap.describe();
  EXPECT_EQ(out.response.status, 201);
  EXPECT_EQ(body_text(out.response), "post /hello?a=1 payload given");
  bool found = false;
  for (const auto& [k, v] : out.response.headers)
    if (k == "x-out" && v == "yes") found = true;
  EXPECT_TRUE(found);
}

TEST_F(HttpFixture, OutgoingRequestsGoThroughTheHookOrAreDenied) {
  if (!pre) KELV_MISSING_TOOL("jco", "componentize-js");
  HttpRequest req;
  req.authority = "localhost";
  req.path_with_query = "/outgoing";
  auto denied = send(req);
  ASSERT_EQ(denied.kind, HttpOutcome::Kind::Response) << denied.error << denied.trap.describe();
  EXPECT_EQ(denied.response.status, 502);
  EXPECT_EQ(body_text(denied.response), "refused: HTTP-request-denied");

  std::string seen;
  auto allowed = send(req, [&](CallContext&, const OutgoingRequest& o) -> std::expected<HttpResponse, HttpErrorCode> {
    seen = o.request.method + " " + o.url;
    HttpResponse r;
    r.status = 204;
    return r;
  });
  ASSERT_EQ(allowed.kind, HttpOutcome::Kind::Response) << allowed.error << allowed.trap.describe();
  EXPECT_EQ(seen, "GET https://example.test/data?x=1");
  EXPECT_EQ(body_text(allowed.response), "fetched 204");
}

using Workers = wasm::testing::TaskPool;

// Eight guests on two threads, each parked in its outgoing request: the hook answers only once
// all eight are parked at the same time, which cannot happen if a parked guest held its thread.
TEST_F(HttpFixture, ParkedOutgoingRequestsFreeTheirThreads) {
  if (!pre) KELV_MISSING_TOOL("jco", "componentize-js");
  constexpr int kGuests = 8;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> parked;  // wake-ups of the guests waiting for their answer
  int finished = 0;
  OutgoingHook hook = [&](CallContext& cx, const OutgoingRequest&) -> std::expected<HttpResponse, HttpErrorCode> {
    cx.suspend_until([&](std::function<void()> wake) {
      std::vector<std::function<void()>> all;
      {
        std::lock_guard lock(m);
        parked.push_back(std::move(wake));
        if (parked.size() == kGuests) all.swap(parked);
      }
      for (auto& w : all) w();
    });
    HttpResponse r;
    r.status = 200;
    return r;
  };
  struct Guest {
    Store store;
    std::unique_ptr<ComponentInstance> instance;
    std::unique_ptr<PendingHttp> call;
    HttpOutcome outcome;
  };
  std::vector<std::unique_ptr<Guest>> guests;
  {
    Workers workers(2);
    for (int i = 0; i < kGuests; ++i) {
      auto g = std::make_unique<Guest>();
      Guest* raw = g.get();
      auto data = wasi_host_data({});
      data.merge(http_host_data(HttpConfig{hook}));
      auto inst = pre->instantiate(raw->store, data);
      ASSERT_TRUE(inst) << inst.error().full_display();
      raw->instance = std::move(*inst);
      HttpRequest req;
      req.authority = "localhost";
      req.path_with_query = "/outgoing";
      raw->call = start_http(*raw->instance, std::move(req));
      auto step = [raw, &m, &cv, &finished] {
        if (!raw->call->resume()) return;
        raw->outcome = raw->call->take_outcome();
        std::lock_guard lock(m);
        ++finished;
        cv.notify_all();
      };
      raw->call->set_waker([&workers, step] { workers.post(step); });
      workers.post(step);
      guests.push_back(std::move(g));
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kGuests; }))
        << finished << " of " << kGuests << " guests finished";
  }
  for (const auto& g : guests) {
    ASSERT_EQ(g->outcome.kind, HttpOutcome::Kind::Response) << g->outcome.error << g->outcome.trap.describe();
    EXPECT_EQ(body_text(g->outcome.response), "fetched 200");
  }
}

// A call dropped while its guest is parked (a request time-out) unwinds the guest; the wake-up it
// handed out is never called.
TEST_F(HttpFixture, ACallDroppedWhileParkedUnwinds) {
  if (!pre) KELV_MISSING_TOOL("jco", "componentize-js");
  std::function<void()> kept;
  bool hook_returned = false;
  OutgoingHook hook = [&](CallContext& cx, const OutgoingRequest&) -> std::expected<HttpResponse, HttpErrorCode> {
    cx.suspend_until([&](std::function<void()> wake) { kept = std::move(wake); });
    hook_returned = true;
    return HttpResponse{};
  };
  Store store;
  auto data = wasi_host_data({});
  data.merge(http_host_data(HttpConfig{hook}));
  auto inst = pre->instantiate(store, data);
  ASSERT_TRUE(inst) << inst.error().full_display();
  HttpRequest req;
  req.authority = "localhost";
  req.path_with_query = "/outgoing";
  auto call = start_http(**inst, std::move(req));
  EXPECT_FALSE(call->resume());  // parked in the hook
  EXPECT_TRUE(static_cast<bool>(kept));
  call.reset();
  EXPECT_FALSE(hook_returned);
  // The store is usable again: a new instance answers.
  auto again = pre->instantiate(store, wasi_host_data({}));
  ASSERT_TRUE(again);
  HttpRequest plain;
  plain.authority = "localhost";
  plain.path_with_query = "/x";
  EXPECT_EQ(handle_http(**again, std::move(plain)).kind, HttpOutcome::Kind::Response);
}

// With a response stream the head goes out when the guest sets it and the body as it is written.
TEST_F(HttpFixture, StreamsATenMebibyteResponse) {
  if (!pre) KELV_MISSING_TOOL("jco", "componentize-js");
  std::vector<std::string> order;
  std::size_t total = 0, writes = 0;
  bool all_x = true;
  auto stream = std::make_shared<ResponseStream>();
  stream->head = [&](CallContext&, std::uint16_t status, const HttpHeaders&) { order.push_back("head " + std::to_string(status)); };
  stream->body = [&](CallContext&, std::span<const std::uint8_t> b) {
    if (order.back() != "body") order.push_back("body");
    total += b.size();
    ++writes;
    all_x = all_x && std::ranges::all_of(b, [](std::uint8_t c) { return c == 'x'; });
  };
  stream->end = [&](CallContext&, const HttpHeaders&) { order.push_back("end"); };
  Store store;
  auto data = wasi_host_data({});
  data.merge(http_host_data(HttpConfig{{}, stream}));
  auto inst = pre->instantiate(store, data);
  ASSERT_TRUE(inst) << inst.error().full_display();
  HttpRequest req;
  req.authority = "localhost";
  req.path_with_query = "/big";
  auto out = handle_http(**inst, std::move(req));
  ASSERT_EQ(out.kind, HttpOutcome::Kind::Response) << out.error << out.trap.describe();
  EXPECT_EQ(out.response.status, 200);
  EXPECT_TRUE(out.response.body.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"head 200", "body", "end"}));
  EXPECT_EQ(total, 10u << 20);
  EXPECT_EQ(writes, 2560u);
  EXPECT_TRUE(all_x);

  // Without a stream the same response is collected whole.
  HttpRequest again;
  again.authority = "localhost";
  again.path_with_query = "/big";
  auto collected = send(again);
  ASSERT_EQ(collected.kind, HttpOutcome::Kind::Response) << collected.error << collected.trap.describe();
  EXPECT_EQ(collected.response.body.size(), 10u << 20);
}

TEST_F(HttpFixture, ACollectedResponseStopsAtTheLimit) {
  if (!pre) KELV_MISSING_TOOL("jco", "componentize-js");
  // A body the host collects whole grows only up to the setting; past it the guest ends with a
  // trap naming the limit, never with a cut response passed on as whole.
  for (const std::uint64_t limit : {std::uint64_t{1} << 20, (std::uint64_t{10} << 20) - 1}) {
    SCOPED_TRACE(limit);
    Store store;
    auto data = wasi_host_data({});
    HttpConfig config;
    config.max_body_bytes = limit;
    data.merge(http_host_data(std::move(config)));
    auto inst = pre->instantiate(store, data);
    ASSERT_TRUE(inst) << inst.error().full_display();
    HttpRequest req;
    req.authority = "localhost";
    req.path_with_query = "/big";
    auto out = handle_http(**inst, std::move(req));
    ASSERT_EQ(out.kind, HttpOutcome::Kind::Trap) << out.error;
    EXPECT_NE(out.trap.message.find(fmt::format("the response body is larger than the host's limit of {} bytes", limit)),
              std::string::npos)
        << out.trap.message;
    EXPECT_TRUE(out.response.body.empty());
  }
}


// What the process holds (/proc/self): resident pages, of them those mapped from files (the
// memory images; each mapping of a page counts), and the number of mappings.
struct Held {
  std::int64_t resident = 0, shared = 0, mappings = 0;
  std::int64_t anonymous() const { return resident - shared; }
};
Held held() {
  Held h;
  std::ifstream f("/proc/self/statm");
  std::int64_t size = 0;
  f >> size >> h.resident >> h.shared;
  const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  h.resident *= page;
  h.shared *= page;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++h.mappings;
  return h;
}

// A thousand instances alive at once cost about what each touches (the image of the engine's
// memory is mapped, never copied), and dropping them gives their pages back.
TEST_F(HttpFixture, AThousandConcurrentInstancesHoldOnlyWhatTheyTouch) {
  if (!pre) KELV_MISSING_TOOL("jco", "componentize-js");
  constexpr int kInstances = 1000;
  HttpRequest req;
  req.authority = "localhost";
  req.path_with_query = "/";
  {  // the first instance builds the module's image and the code it runs; not counted
    Store store;
    auto data = wasi_host_data({});
    data.merge(http_host_data({}));
    auto inst = pre->instantiate(store, data);
    ASSERT_TRUE(inst);
    ASSERT_EQ(handle_http(**inst, req).kind, HttpOutcome::Kind::Response);
  }
  struct Live {
    std::unique_ptr<Store> store;
    std::unique_ptr<ComponentInstance> inst;
  };
  std::vector<Live> live;
  live.reserve(kInstances);
  const Held before = held();
  for (int i = 0; i < kInstances; ++i) {
    Live l{std::make_unique<Store>(), nullptr};
    auto data = wasi_host_data({});
    data.merge(http_host_data({}));
    auto inst = pre->instantiate(*l.store, data);
    ASSERT_TRUE(inst) << inst.error().full_display();
    l.inst = std::move(*inst);
    live.push_back(std::move(l));
  }
  const Held instantiated = held();
  for (auto& l : live) {
    auto out = handle_http(*l.inst, req);
    ASSERT_EQ(out.kind, HttpOutcome::Kind::Response) << out.error << out.trap.describe();
    ASSERT_EQ(out.response.status, 201);
  }
  const Held handled = held();
  live.clear();
  const auto per = [](std::int64_t bytes) { return static_cast<double>(bytes) / 1024.0 / kInstances; };
  // The module keeps slots resident for as many instances at once while they may come again;
  // idle, they drop their pages (a ceiling only stops a hung test).
  const auto torn_down = std::chrono::steady_clock::now();
  std::printf("after teardown %.1f MiB resident in kept slots\n", exec::resident_kept_bytes() / 1048576.0);
  Held after = held();
  while (per(after.shared - before.shared) >= 4.0 || after.mappings - before.mappings >= 64) {
    if (std::chrono::steady_clock::now() - torn_down > std::chrono::seconds(30)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = held();
  }
  std::printf("kept slots trimmed %.0f ms after teardown\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - torn_down).count());
  std::printf("%d concurrent JavaScript instances, per instance: after instantiation %.0f KiB private + %.0f KiB "
              "mapped from the image; after one request each %.0f KiB private + %.0f KiB mapped; after teardown "
              "%.0f KiB private (the host allocator's) and %.0f KiB mapped remain, %lld mappings more than before\n",
              kInstances, per(instantiated.anonymous() - before.anonymous()), per(instantiated.shared - before.shared),
              per(handled.anonymous() - before.anonymous()), per(handled.shared - before.shared),
              per(after.anonymous() - before.anonymous()), per(after.shared - before.shared),
              static_cast<long long>(after.mappings - before.mappings));
  // Copying the engine's data segments alone took 3.2 MiB per instance.
  EXPECT_LT(per(handled.anonymous() - before.anonymous()), 3072.0);
  // Teardown unmaps every instance's memory: its image pages and the pages it wrote.
  EXPECT_LT(per(after.shared - before.shared), 4.0);
  EXPECT_LT(after.mappings - before.mappings, 64);
}
}  // namespace
}  // namespace wasm::component
