// The built kelv-runtime program itself: started on a free port with folders of its own (HOME for
// its embedded database, KELV_HOME for the installed applications) and a test socket as
// NOTIFY_SOCKET, then asked over HTTP and stopped with signals.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "kelv-config/kelv_json.h"
#include "kelv-file/content_hash.h"
#include "net/client.h"
#include "support/process.h"
#include "support/testing/fixture_build.h"

namespace kelv::runtime {
namespace {

namespace fs = std::filesystem;
namespace proc = support::process;
using namespace std::chrono_literals;

unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::vector<std::uint8_t> component(const std::string& name) {
  std::ifstream in(std::string(KELV_RUNTIME_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A JavaScript HTTP component (componentize-js through jco): /js/echo answers with the request's
// body, /js/stream sets its response first and then writes 4 MiB of "abc...z" 4 KiB at a time,
// /js/spin never answers, every other path answers "js:" and the path.
const char* kJsApp = R"(
import { ResponseOutparam, OutgoingResponse, OutgoingBody, Fields } from 'wasi:http/types@0.2.3';
const enc = new TextEncoder();
const piece = new Uint8Array(4096);
for (let i = 0; i < piece.length; i++) piece[i] = 97 + (i % 26);
export const incomingHandler = {
  handle(request, responseOut) {
    const path = request.pathWithQuery();
    if (path === '/js/spin') { for (;;) {} }
    if (path === '/js/stream') {
      const streamed = new OutgoingResponse(new Fields());
      const body = streamed.body();
      ResponseOutparam.set(responseOut, { tag: 'ok', val: streamed });
      const s = body.write();
      for (let i = 0; i < 1024; i++) s.blockingWriteAndFlush(piece);
      s[Symbol.dispose]();
      OutgoingBody.finish(body, undefined);
      return;
    }
    const out = new OutgoingResponse(new Fields());
    out.setStatusCode(200);
    const ob = out.body();
    const os = ob.write();
    if (path === '/js/echo') {
      const input = request.consume().stream();
      for (;;) {
        let chunk;
        try { chunk = input.blockingRead(4096n); } catch (e) { break; }
        if (chunk.length > 0) os.blockingWriteAndFlush(chunk);
      }
    } else {
      os.blockingWriteAndFlush(enc.encode('js:' + path));
    }
    os[Symbol.dispose]();
    OutgoingBody.finish(ob, undefined);
    ResponseOutparam.set(responseOut, { tag: 'ok', val: out });
  }
};
)";

std::vector<std::uint8_t> js_component() {
  const std::string dir = std::string(KELV_BINARY_DIR) + "/runtime_fixtures";
  fs::create_directories(dir);
  const std::string src = dir + "/app.js", witdir = dir + "/app-wit";
  return support::testing::build_fixture(dir + "/app.wasm", kJsApp, [&](const std::string& tmp) {
    fs::create_directories(witdir + "/deps");
    for (const char* f : {"io", "clocks", "random", "cli", "http"}) {
      std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/wit/deps/" + f + ".wit");
      std::ofstream(witdir + "/deps/" + f + ".wit") << in.rdbuf();
    }
    std::ofstream(witdir + "/world.wit") << "package kelv:test;\nworld hello {\n  import wasi:http/types@0.2.3;\n"
                                            "  export wasi:http/incoming-handler@0.2.3;\n}\n";
    std::ofstream(src) << kJsApp;
    proc::SpawnOptions o;
    o.program = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
    o.args = {"componentize", src, "--wit", witdir, "--world-name", "hello", "-o", tmp};
    o.out = proc::Stream::null();
    o.err = proc::Stream::null();
    auto child = proc::spawn(o);
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
  });
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket in the test's folder.
class NotifySocket {
 public:
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }
  // The next message, or none after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

class RuntimeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kelv-rt-bin-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "kelv-home" / "wasm");
    port_ = free_port();
    notify_ = std::make_unique<NotifySocket>(root_ / "notify.sock");
    ASSERT_TRUE(notify_->bound());
  }
  void TearDown() override {
    if (child_) (void)child_->terminate(2s);
    notify_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Installs the component `fixture` as application `name`, routed `method` `path`.
  void install(const std::string& name, const std::string& fixture, const std::string& path,
               const std::string& method = "GET") {
    install_bytes(name, component(fixture), path, method);
  }
  void install_bytes(const std::string& name, std::vector<std::uint8_t> bytes, const std::string& path,
                     const std::string& method) {
    file::KelvApplication p;
    // One pipeline run per application.
    p.correlation_id = fmt::format("0195f3a4-1111-7222-8333-{:012}", manifest_.wasm.size());
    p.name = name;
    p.application_version = "1.0.0";
    p.triggers = {file::Http{path, method, std::nullopt}};
    p.compiled_application = std::move(bytes);
    ASSERT_FALSE(p.compiled_application.empty()) << name;
    ASSERT_TRUE(p.write_file(root_ / "kelv-home" / "wasm" / (name + ".kelvapplication")));
    manifest_.wasm[name].hash = file::application_content_hash(p);
    ASSERT_TRUE(config::write_kelv_json(root_ / "kelv-home", manifest_));
  }

  void start(std::vector<std::string> args, bool with_kelv_home = true) {
    proc::SpawnOptions o;
    o.program = KELV_RUNTIME_BINARY;
    o.args = {"--port", std::to_string(port_), "--request-timeout", "3", "--traces-endpoint",
              fmt::format("http://127.0.0.1:{}", free_port())};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env_add = {{"HOME", (root_ / "home").string()},
                 {"XDG_DATA_HOME", (root_ / "home" / "data").string()},
                 {"XDG_CONFIG_HOME", (root_ / "home" / "config").string()},
                 {"XDG_CACHE_HOME", (root_ / "home" / "cache").string()},
                 {"NOTIFY_SOCKET", notify_->path().string()},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (with_kelv_home) o.env_add.emplace_back("KELV_HOME", (root_ / "kelv-home").string());
    else o.env_remove.push_back("KELV_HOME");
    o.in = proc::Stream::null();
    output_ = root_ / fmt::format("output-{}.txt", ++runs_);
    o.out = proc::Stream::to_file(output_, false);
    o.err_to_out = true;
    auto child = proc::spawn(o);
    ASSERT_TRUE(child) << child.error().full_display();
    child_ = std::move(*child);
  }

  std::string output() const {
    std::ifstream in(output_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Waits for a notification (the start-up of an instrumented build with its migrations is slow).
  void expect_notification(const std::string& message, std::chrono::milliseconds timeout = 180s) {
    auto got = notify_->receive(timeout);
    ASSERT_TRUE(got) << "no " << message << "; output:\n" << output();
    EXPECT_EQ(*got, message);
  }

  proc::ExitStatus wait_exit(std::chrono::milliseconds timeout = 60s) {
    auto status = child_->wait_for(timeout);
    EXPECT_TRUE(status && *status) << "still running; output:\n" << output();
    if (!status || !*status) return {};
    child_.reset();
    return **status;
  }

  net::Result<net::http::ClientResponse> get(const std::string& path, bool h2 = false, std::string method = "GET",
                                             std::string body = {}) {
    net::http::ClientOptions o;
    o.h2c = h2;
    net::http::ClientRequest r;
    r.method = std::move(method);
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    r.body = std::move(body);
    return net::http::fetch(std::move(r), o);
  }

  fs::path root_, output_;
  unsigned short port_ = 0;
  int runs_ = 0;
  std::unique_ptr<NotifySocket> notify_;
  std::optional<proc::Child> child_;
  config::KelvJson manifest_;
};

TEST_F(RuntimeBinary, ServesInstalledApplicationsAndStopsInOrder) {
  install("hello", "minimal", "/hello");
  install("slow", "loop", "/slow");
  start({});
  expect_notification("READY=1");
  EXPECT_NE(output().find(fmt::format("Http server listening on: http://127.0.0.1:{}", port_)), std::string::npos)
      << output();
  auto health = get("/kelv/health");
  ASSERT_TRUE(health) << health.error().display();
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, "Helth OK\nMethod: GET\nPath:/kelv/health\nHost: 127.0.0.1");
  auto missing = get("/no/such/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);

  ASSERT_TRUE(child_->signal(SIGTERM));
  expect_notification("STOPPING=1");
  auto first = wait_exit();
  EXPECT_EQ(first.code(), 0) << first.text() << "\n" << output();
  EXPECT_NE(output().find("Kelv runtime is shutdown"), std::string::npos) << output();

  // The next start finds both applications installed and routes them from its first request.
  start({});
  expect_notification("READY=1");
  auto hello = get("/hello");
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->status, 200u);
  EXPECT_EQ(hello->body, "Hello, world!\n");

  // A request in flight when SIGTERM comes is answered (here: at its time-out) before the end.
  auto slow = std::async(std::launch::async, [&] { return get("/slow"); });
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child_->signal(SIGTERM));
  expect_notification("STOPPING=1");
  auto answered = slow.get();
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->status, 504u);
  EXPECT_EQ(answered->body, "Request exceeded max timeout time of 3 seconds and was timed out");
  auto second = wait_exit();
  EXPECT_EQ(second.code(), 0) << second.text();
  const std::string out = output();
  EXPECT_NE(out.find("Received CTRL-Shutdown, starting shutdown..."), std::string::npos) << out;
  EXPECT_NE(out.find("Kelv runtime is shutdown"), std::string::npos) << out;
}

TEST_F(RuntimeBinary, JavaScriptComponentOverBothProtocols) {
  auto js = js_component();
  ASSERT_FALSE(js.empty()) << "jco componentize (tests/tools, installed by scripts/setup) failed";
  install_bytes("web", std::move(js), "/js/*", "ALL");
  start({});
  expect_notification("READY=1");
  // The first start routes the installed application once the live synchronisation has read it.
  std::optional<net::http::ClientResponse> first;
  for (int i = 0; i < 60 && !(first && first->status == 200); ++i) {
    auto r = get("/js/hello");
    if (r) first = std::move(*r);
    if (!first || first->status != 200) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, "js:/js/hello");
  std::string body(1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto hello = get("/js/x?y=1", h2);
    ASSERT_TRUE(hello) << hello.error().display();
    EXPECT_EQ(hello->version, h2 ? 20u : 11u);
    EXPECT_EQ(hello->body, "js:/js/x?y=1");
    auto echoed = get("/js/echo", h2, "POST", body);
    ASSERT_TRUE(echoed) << echoed.error().display();
    EXPECT_EQ(echoed->status, 200u);
    EXPECT_TRUE(echoed->body == body) << echoed->body.size();
    auto missing = get("/elsewhere", h2);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);
  }
  // A spinning guest gets its 504 at the time-out while the health answer comes at once.
  auto spin = std::async(std::launch::async, [&] { return get("/js/spin"); });
  std::this_thread::sleep_for(300ms);
  auto health = get("/kelv/health", true);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(spin.wait_for(0s), std::future_status::timeout);
  auto timed_out = spin.get();
  ASSERT_TRUE(timed_out) << timed_out.error().display();
  EXPECT_EQ(timed_out->status, 504u);
  ASSERT_TRUE(child_->signal(SIGTERM));
  EXPECT_EQ(wait_exit().code(), 0) << output();
}

// curl against the running program: what `-w` printed; the body goes to `body`.
std::string curl(std::vector<std::string> args, const fs::path& written) {
  proc::SpawnOptions o;
  o.program = "curl";
  o.args = {"-sS"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.in = proc::Stream::null();
  o.out = proc::Stream::to_file(written, false);
  o.err = proc::Stream::null();
  auto child = proc::spawn(o);
  if (!child) return "curl did not start: " + child.error().full_display();
  auto status = child->wait();
  std::ifstream in(written);
  std::string out{std::istreambuf_iterator<char>(in), {}};
  if (!status || !status->success()) return "curl failed: " + out;
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(RuntimeBinary, JavaScriptComponentStreamsAndEchoesLargeBodiesToCurl) {
  auto js = js_component();
  ASSERT_FALSE(js.empty()) << "jco componentize (tests/tools, installed by scripts/setup) failed";
  install_bytes("web", std::move(js), "/js/*", "ALL");
  start({});
  expect_notification("READY=1");
  std::optional<net::http::ClientResponse> first;
  for (int i = 0; i < 60 && !(first && first->status == 200); ++i) {
    auto r = get("/js/hello");
    if (r) first = std::move(*r);
    if (!first || first->status != 200) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(first && first->status == 200);

  std::string four;
  for (int i = 0; i < 1024 * 4096; ++i) four += static_cast<char>('a' + (i % 4096) % 26);
  // 10 MiB that no pattern repeats in, so a misplaced piece shows.
  std::string ten(10 * 1024 * 1024, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : ten) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::ofstream(root_ / "ten", std::ios::binary) << ten;
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    const std::string version = proto == "--http1.1" ? "1.1" : "2";
    const fs::path head = root_ / "head", got = root_ / "got", written = root_ / "written";
    EXPECT_EQ(curl({proto, "-D", head.string(), "-o", got.string(), "-w", "%{http_code} %{http_version}",
                    base + "/js/stream"},
                   written),
              "200 " + version);
    const std::string streamed = file_text(got);
    EXPECT_EQ(streamed.size(), four.size());
    EXPECT_TRUE(streamed == four);
    // No length was declared: HTTP/1.1 sends the body chunked as the guest writes it.
    if (version == "1.1") {
      EXPECT_NE(file_text(head).find("Transfer-Encoding: chunked"), std::string::npos) << file_text(head);
    }
    EXPECT_EQ(curl({proto, "--data-binary", "@" + (root_ / "ten").string(), "-H", "content-type: application/octet-stream",
                    "-o", got.string(), "-w", "%{http_code} %{http_version}", base + "/js/echo"},
                   written),
              "200 " + version);
    const std::string echoed = file_text(got);
    EXPECT_EQ(echoed.size(), ten.size());
    EXPECT_TRUE(echoed == ten);
  }
  ASSERT_TRUE(child_->signal(SIGTERM));
  EXPECT_EQ(wait_exit().code(), 0) << output();
}

TEST_F(RuntimeBinary, ServingFailuresEndWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool with_kelv_home;
    std::string expected;
  };
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> taken;
  const std::vector<Case> cases{
      {"port in use", {}, true, "Unhandled error in Kelv-runtime: "},
      {"host not an IP literal", {"--host", "localhost"}, true, "invalid IP address syntax"},
      {"KELV_HOME unset", {}, false, "KELV_HOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "port in use") taken.emplace(io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), port_});
    else taken.reset();
    start(c.args, c.with_kelv_home);
    auto status = wait_exit(180s);
    EXPECT_EQ(status.code(), 1) << status.text() << "\n" << output();
    EXPECT_NE(output().find(c.expected), std::string::npos) << output();
  }
}

}  // namespace
}  // namespace kelv::runtime
