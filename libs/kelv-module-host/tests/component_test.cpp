// The C command component of the component tests, loaded through the cache and run in a store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kelv-module-host/cache.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "kelv-module-host/store.h"
#include "net/testing/local_server.h"
#include "test_support.h"
#include "support/testing/tools.h"

namespace {

using namespace kelv::module_host;

// Follows a command component from the stored package to its output, so that settings given at
// different stages, in the package, the app id and the store, can all be recognised in what the
// guest prints.
TEST(Components, CommandComponentLoadsThroughTheCacheAndRunsInAStore) {
  auto wasm = mh_test::c_command();
  if (wasm.empty()) KELV_MISSING_TOOL("clang-19", "jco");
  mh_test::LogCapture logs;
  auto e = create_engine_handle().value();
  LayeredCache cache(e);
  cache.add_layer(std::make_unique<MemoryCacheLayer>(e, MemoryCacheSettings{}), Layer::Memory);
  auto key = module_cache_key("cmd", "h", "org", "proj", "1.0", "x86_64-unknown-linux-gnu", "wasm32-wasip2-wasm");
  // The package carries an already compiled artefact. The GREETING entry added to its environment
  // table has to come back through the loaded module's environment, which is handed to the store
  // below.
  auto package = mh_test::package_of(precompile_artefact(e, wasm).value(), "cmd");
  package.application_env_table.env["GREETING"] = kelv::file::ApplicationEnvValue::string("hi");
  ASSERT_TRUE(mh_test::run(cache.store_module(key, "cmd", package, Layer::Memory)));
  auto found = mh_test::run(cache.get_module(key, "cmd"));
  ASSERT_TRUE(found) << found.error().full_display();
  // This is a reference into the module that found holds, so found has to stay alive until the run
  // is over.
  const LoadedModule& module = *found->module;
  ASSERT_TRUE(module.is_component());
  EXPECT_TRUE(module.has_command_runner);
  EXPECT_FALSE(module.has_http_handler);

  auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "cmd", "p", "1.0.0", "h").value();
  // The allowed URL list is empty because this command makes no requests. One argument, x, is
  // passed, and the guest prints args=2, so its count has one entry more than the list given here.
  auto store = create_store(e, app, environment_pairs(module.environment), {}, nullptr, std::vector<std::string>{"x"},
                            StoreSettings{.region = "eu"}, 100'000'000, std::nullopt)
                   .value();
  // Read before the component is instantiated, so the later comparison covers the fuel used by
  // instantiation and by the run together.
  const auto fuel_before = remaining_fuel(*store).value();
  auto inst = instantiate_component(*store, module);
  ASSERT_TRUE(inst) << inst.error().full_display();
  auto outcome = run_component_command(*store, **inst);
  // The outcome tells a normal end from a trap, and the trap message is printed if the check
  // fails.
  EXPECT_EQ(outcome.kind, wasm::component::RunOutcome::Kind::Ok) << outcome.trap.message;
  EXPECT_LT(remaining_fuel(*store).value(), fuel_before);
  EXPECT_GT(store->memory_used(), 0u);
  auto events = logs.sink->with_target("application_log");
  // The preview-1 adapter flushes each write of the command's C library (its first line, then
  // the rest at fflush), and each flush is an event of its own: together, in order, the output.
  std::string out;
  // Counts the Info events and also decides on the separator. The first piece gets no line break
  // in front and each later one does, so the pieces A and B\nC join to A\nB\nC.
  std::size_t pieces = 0;
  // Standard output arrives as Info events and standard error as Error events, so the filter keeps
  // the two apart. Inside the loop e is an event and hides the engine handle of the same name.
  for (const auto& e : events)
    if (e.level == telemetry::Level::Info) out += (pieces++ ? "\n" : "") + e.message;
  EXPECT_GE(pieces, 2u);
  // The KELV_ variables come first and the package's own GREETING after them. The version is the
  // 1.0.0 of the app id, not the 1.0 used in the cache key.
  EXPECT_EQ(out,
            "KELV_APP_NAME=cmd\nKELV_APP_VERSION=1.0.0\nKELV_APP_DEPLOYMENT_NUMBER=0\nKELV_REQUEST_ID=0\n"
            "KELV_REGION=eu\nGREETING=hi\nargs=2");
  // Guards the calls to back(), which need a list that is not empty. The line on standard error is
  // the last thing logged.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().message, "to stderr");
  EXPECT_EQ(events.back().level, telemetry::Level::Error);
}

// The JavaScript HTTP component of the component tests (componentize-js), whose /outgoing route
// calls https://example.test/data?x=1, whose /proxy/<authority><path> route fetches
// http://<authority><path> and answers with its status and body (or the error code), whose
// /head/<authority><path> route answers with the status alone, the body unread, and whose
// /upload/<authority><path> route posts 4 MiB there, written only after the request was handed
// to the outgoing handler, and answers with the peer's status and body.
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
function readAll(stream) {
  let text = '';
  for (;;) {
    let chunk;
    try { chunk = stream.blockingRead(4096n); } catch (e) { break; }
    if (chunk.length === 0) break;
    text += dec.decode(chunk);
  }
  return text;
}
// An outgoing GET of http://<authority><path>.
function outgoingTo(rest) {
  const slash = rest.indexOf('/');
  const req = new OutgoingRequest(new Fields());
  req.setScheme({ tag: 'HTTP' });
  req.setAuthority(rest.slice(0, slash));
  req.setPathWithQuery(rest.slice(slash));
  return req;
}
// Answers with the outcome of an outgoing request: its status and body, or its error code.
function relay(responseOut, word, r) {
  while (r && r.tag !== undefined && typeof r.status !== 'function' && r.val !== undefined) r = r.val;
  if (typeof r.status !== 'function') {
    respond(responseOut, 502, 'error: ' + r.tag);
    return;
  }
  respond(responseOut, 200, word + ' ' + r.status() + ' ' + readAll(r.consume().stream()));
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
    if (path.startsWith('/proxy/')) {
      const req = outgoingTo(path.slice('/proxy/'.length));
      let r;
      try {
        r = send(req, undefined).get();
      } catch (e) {
        respond(responseOut, 502, 'refused: ' + (e.payload ? e.payload.tag : String(e)));
        return;
      }
      relay(responseOut, 'fetched', r);
      return;
    }
    if (path.startsWith('/head/')) {
      const r = send(outgoingTo(path.slice('/head/'.length)), undefined).get().val.val;
      respond(responseOut, 200, 'head ' + r.status());
      return;
    }
    if (path.startsWith('/upload/')) {
      const req = outgoingTo(path.slice('/upload/'.length));
      req.setMethod({ tag: 'post' });
      const body = req.body();
      const future = send(req, undefined);
      const os = body.write();
      const chunk = new Uint8Array(4096);
      for (let i = 0; i < 1024; i++) {
        chunk.fill(97 + (i % 26));
        os.blockingWriteAndFlush(chunk);
      }
      os[Symbol.dispose]();
      OutgoingBody.finish(body, undefined);
      future.subscribe().block();
      relay(responseOut, 'sent', future.get());
      return;
    }
    const method = request.method().tag;
    const xin = request.headers().get('x-in').map((v) => dec.decode(v)).join(',');
    const body = readAll(request.consume().stream());
    respond(responseOut, 201, method + ' ' + path + ' ' + body + ' ' + xin);
  }
};
)";

// Builds the component from the script above by writing the script, the interface files and a
// world file to disk and running jco on them. The callers treat an empty result as a sign that the
// tools are not there.
std::vector<std::uint8_t> js_http_component() {
  // The result of mkdir is ignored on purpose here and below: after an earlier run the directory
  // already exists, and a real failure shows up when the component cannot be built.
  const std::string dir = std::string(KELV_BINARY_DIR) + "/module_host_fixtures";
  ::mkdir(dir.c_str(), 0755);
  const std::string src = dir + "/http-app.js", witdir = dir + "/http-app-wit", comp = dir + "/http-app.wasm";
  return support::testing::build_fixture(comp, kApp, [&](const std::string& tmp) {
    ::mkdir(witdir.c_str(), 0755);
    ::mkdir((witdir + "/deps").c_str(), 0755);
    // The world below names wasi:http only, but the definitions of that package refer to the other
    // four, so jco needs all five in deps to resolve it.
    for (const char* f : {"io", "clocks", "random", "cli", "http"}) {
      std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/wit/deps/" + f + ".wit");
      std::ofstream(witdir + "/deps/" + f + ".wit") << in.rdbuf();
    }
    // Exporting the incoming handler is what makes the result an HTTP component, and the two
    // imports are the ones the script uses. The world name hello has to match the --world-name
    // option in the command.
    std::ofstream(witdir + "/world.wit") << "package kelv:test;\nworld hello {\n  import wasi:http/types@0.2.3;\n  "
                                            "import wasi:http/outgoing-handler@0.2.3;\n"
                                            "  export wasi:http/incoming-handler@0.2.3;\n}\n";
    std::ofstream(src) << kApp;
    const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
    // The paths are in single quotes so that spaces in them do not split the command. The result
    // goes to the temporary name handed in by build_fixture, not to the final path.
    const std::string cmd = "'" + jco + "' componentize '" + src + "' --wit '" + witdir + "' --world-name hello -o '" +
                            tmp + "' >/dev/null 2>&1";
    // Zero means that the shell ran and jco succeeded. A missing tool gives another value, so the
    // callback reports failure.
    return std::system(cmd.c_str()) == 0;
  });
}

// The guest asks for the same URL in both runs and only the allowed list differs, so a different
// answer can only come from the check of that list.
TEST(Components, HttpComponentOutgoingRequestsPassTheAllowList) {
  auto wasm = js_http_component();
  if (wasm.empty()) KELV_MISSING_TOOL("jco", "componentize-js");
  mh_test::LogCapture logs;
  auto e = create_engine_handle().value();
  auto record = LoadedModuleRecord::from_parts(e, "web", wasm, {}, {}, {}, {});
  ASSERT_TRUE(record) << record.error().full_display();
  auto module = link_and_prepare(e, *record);
  ASSERT_TRUE(module) << module.error().full_display();
  EXPECT_TRUE((*module)->has_http_handler);
  auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "web", "p", "1.0.0", "h").value();
  wasm::component::HttpRequest req;
  req.authority = "localhost";
  req.path_with_query = "/outgoing";
  // Creates a new store and instance for each list, because the list is fixed when the store is
  // created. The prepared module is shared by both runs.
  auto run_with = [&](std::vector<std::string> allowed) {
    StoreSettings settings{.region = "eu"};
    // Stands in for the network and answers 204 to whatever reaches it. The guest can therefore
    // report 204 only if the request passed the allowed list first.
    settings.http_sender = [](wasm::component::CallContext&, const wasm::component::OutgoingRequest&)
        -> std::expected<wasm::component::HttpResponse, wasm::component::HttpErrorCode> {
      wasm::component::HttpResponse r;
      r.status = 204;
      return r;
    };
    auto store = create_store(e, app, {}, allowed, nullptr, std::nullopt, settings, std::nullopt, std::nullopt).value();
    auto inst = instantiate_component(*store, **module);
    EXPECT_TRUE(inst) << inst.error().full_display();
    // The response body is the guest's own report: the script puts the outcome of its outgoing
    // request into the text that the checks below compare.
    auto out = wasm::component::handle_http(**inst, req);
    return std::string(out.response.body.begin(), out.response.body.end());
  };
  EXPECT_EQ(run_with({"https://example.test/*"}), "fetched 204");
  EXPECT_EQ(run_with({"https://*.test.org/*", "http://example.test/*"}), "refused: HTTP-request-denied");
  auto denied = logs.sink->with_target("kelv_wasi_http");
  // Exactly one record for two runs: the denied request is logged and the allowed one leaves no
  // entry.
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].message, "Outbound HTTP denied: URL https://example.test/data?x=1 Method: (GET)");
  EXPECT_EQ(denied[0].level, telemetry::Level::Error);
}

// A body that starts at once and then takes 10 s.
boost::asio::awaitable<std::optional<std::string>> slow_piece(std::shared_ptr<int> step) {
  // The counter goes up on every call. The first call sees 0 and returns the first piece, the
  // second raises it to 2, waits and returns the late piece, and the third raises it to 3 and ends
  // the body.
  if ((*step)++ == 0) co_return std::string("first");
  if (*step > 2) co_return std::nullopt;
  // The timer suspends the coroutine instead of blocking its thread, so the server can go on with
  // other work during the wait.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return std::string("late");
}

// The peer for the outgoing requests. It answers /hold with a body that stalls, any other request
// that is not a POST with a short text, and a POST with a report on the body it received.
class Hello final : public net::http::Handler {
 public:
  boost::asio::awaitable<net::http::Response> handle(net::http::Request& req) override {
    if (req.path() == "/hold") {
      net::http::Response r;
      r.status = 202;
      // The stream function is called once for each piece, so the position has to live outside the
      // coroutine. Each response gets a counter of its own, and copies of the function share it.
      r.stream = [step = std::make_shared<int>(0)] { return slow_piece(step); };
      co_return r;
    }
    if (req.method != "POST") co_return net::http::Response::text(201, "hi there");
    // How the body came (streamed bodies have no declared length) and whether it is the guest's.
    std::string expected;
    // Rebuilds what the script uploads: block i holds 4096 times the letter at i % 26, where 97 in
    // the script is the code of a. Block 25 is all z and block 26 starts again with a, and 1024
    // blocks make 4194304 bytes.
    for (int i = 0; i < 1024; ++i) expected.append(4096, static_cast<char>('a' + i % 26));
    // The framing is inferred from the missing Content-Length header, not read from
    // Transfer-Encoding.
    const bool chunked = req.headers.find(boost::beast::http::field::content_length) == req.headers.end();
    co_return net::http::Response::text(
        200, fmt::format("{} {} {}", req.body.size(), chunked ? "chunked" : "length", req.body == expected ? "intact" : "damaged"));
  }
};

// The store's default sender: the guest's request goes through the allow-list and the runtime's
// HTTP client to a local server; a refused connection reaches the guest as its error code.
TEST(Components, DefaultSenderFetchesFromALocalServer) {
  auto wasm = js_http_component();
  if (wasm.empty()) KELV_MISSING_TOOL("jco", "componentize-js");
  testing_net::LocalServer server(std::make_shared<Hello>(), 1, "mh-peer");
  ASSERT_TRUE(server.ok());
  unsigned short closed = 0;
  {
    boost::asio::io_context io;
    // Binding to port 0 makes the system pick a free port. The acceptor is closed at the end of
    // the block, so the number remains but nothing listens on it, and a connection to it is
    // refused.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }

  auto e = create_engine_handle().value();
  auto record = LoadedModuleRecord::from_parts(e, "web", wasm, {}, {}, {}, {});
  ASSERT_TRUE(record) << record.error().full_display();
  auto module = link_and_prepare(e, *record);
  ASSERT_TRUE(module) << module.error().full_display();
  auto app = kelv::runtime_conf::AppId::create("eu", "org", "proj", "web", "p", "1.0.0", "h").value();
  auto call = [&](const std::string& route) {
    auto store = create_store(e, app, {}, {"http://127.0.0.1:*/*"}, nullptr, std::nullopt, StoreSettings{.region = "eu"},
                              std::nullopt, std::nullopt)
                     .value();
    auto inst = instantiate_component(*store, **module);
    EXPECT_TRUE(inst) << inst.error().full_display();
    wasm::component::HttpRequest req;
    req.authority = "localhost";
    req.path_with_query = route;
    auto out = wasm::component::handle_http(**inst, std::move(req));
    return std::string(out.response.body.begin(), out.response.body.end());
  };
  auto fetch = [&](const std::string& target) { return call("/proxy/" + target); };
  EXPECT_EQ(fetch(fmt::format("127.0.0.1:{}/hello", server.port())), "fetched 201 hi there");
  // The prefix error, unlike refused in the test above, shows that the request was let through and
  // failed later, so its code reached the guest as the result of the future.
  EXPECT_EQ(fetch(fmt::format("127.0.0.1:{}/hello", closed)), "error: connection-refused");
  // The guest has the status while the peer still holds the body back.
  const auto asked = std::chrono::steady_clock::now();
  // The script reads the status and leaves the body alone. The peer needs 10 s to finish that
  // body, so a sender that collected the whole body before answering would break the 5 s limit
  // below.
  EXPECT_EQ(call(fmt::format("/head/127.0.0.1:{}/hold", server.port())), "head 202");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // A body written after the request left streams out (no declared length) and arrives whole.
  EXPECT_EQ(call(fmt::format("/upload/127.0.0.1:{}/up", server.port())), "sent 200 4194304 chunked intact");
}

}  // namespace
