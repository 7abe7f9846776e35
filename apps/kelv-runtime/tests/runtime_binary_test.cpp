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
#include "kelv-db/db.h"
#include "kelv-file/content_hash.h"
#include "net/client.h"
#include "support/ascii.h"
#include "support/process.h"
#include "refusal_cases.h"
#include "support/testing/fixture_build.h"
#include "js_component.h"
#include "support/testing/tools.h"

namespace kelv::runtime {
namespace {

namespace fs = std::filesystem;
namespace proc = support::process;
using testing::js_component;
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
                     const std::string& method, std::optional<file::V1CorsTrigger> cors = std::nullopt) {
    file::KelvApplication p;
    // One pipeline run per application.
    p.correlation_id = fmt::format("0195f3a4-1111-7222-8333-{:012}", manifest_.wasm.size());
    p.name = name;
    p.application_version = "1.0.0";
    p.triggers = {file::Http{path, method, std::move(cors)}};
    p.compiled_application = std::move(bytes);
    ASSERT_FALSE(p.compiled_application.empty()) << name;
    ASSERT_TRUE(p.write_file(root_ / "kelv-home" / "wasm" / (name + ".kelvapplication")));
    manifest_.wasm[name].hash = file::application_content_hash(p);
    ASSERT_TRUE(config::write_kelv_json(root_ / "kelv-home", manifest_));
  }

  void start(std::vector<std::string> args, bool with_kelv_home = true) {
    proc::SpawnOptions o;
    o.program = KELV_RUNTIME_BINARY;
    // The node's own collector listens on the traces endpoint; its logs and metrics go there too,
    // as on a node of its own. Left at their default, the exporters would try a port where nothing
    // listens (or another test's collector) and hold every stop up while they retry.
    const std::string collector = fmt::format("http://127.0.0.1:{}", free_port());
    o.args = {"--port", std::to_string(port_), "--request-timeout", request_timeout_, "--traces-endpoint", collector,
              "--logs-endpoint", collector, "--metrics-endpoint", collector};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env_add = {{"HOME", (root_ / "home").string()},
                 {"XDG_DATA_HOME", (root_ / "home" / "data").string()},
                 {"XDG_CONFIG_HOME", (root_ / "home" / "config").string()},
                 {"XDG_CACHE_HOME", (root_ / "home" / "cache").string()},
                 {"NOTIFY_SOCKET", notify_->path().string()},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& e : env_) o.env_add.push_back(e);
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

  // Whether the program has printed `text` within `timeout`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 60s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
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

  // Runs `text` on the program's store while the program is stopped (the embedded store takes one
  // process at a time) and gives its last result.
  std::optional<docdb::Value> store_query(const std::string& text) {
    runtime_conf::TrackedDatabase o;
    o.app_db_conn.value = o.node_db_conn.value = "rocksdb://" + (root_ / "home" / ".kelv" / "db-v2").string();
    o.app_db_capacity.value = o.node_db_capacity.value = 4;
    o.app_db_namespace.value = o.node_db_namespace.value = "vesk";
    o.app_db_name.value = o.node_db_name.value = "kelv";
    o.app_db_migration.value = o.node_db_migration.value = false;
    o.app_db_maximum_number_of_applications_for_org.value = 5;
    o.node_db_delete_logs_older_than.value = "30d";
    kelv::db::reset_databases();
    std::optional<docdb::Value> last;
    if (auto opened = kelv::db::init_db("127.0.0.1", "kelv-localhost", o, false); !opened) {
      ADD_FAILURE() << opened.error().display();
    } else if (auto r = kelv::db::get_db()->query(text, {}); !r) {
      ADD_FAILURE() << text << ": " << r.error().display();
    } else if (auto checked = r->check(); !checked) {
      ADD_FAILURE() << text << ": " << checked.error().display();
    } else if (auto v = r->take(r->size() - 1)) {
      last = std::move(*v);
    }
    kelv::db::reset_databases();
    return last;
  }

  fs::path root_, output_;
  unsigned short port_ = 0;
  std::string request_timeout_ = "3";
  int runs_ = 0;
  std::unique_ptr<NotifySocket> notify_;
  std::optional<proc::Child> child_;
  config::KelvJson manifest_;
  std::vector<std::pair<std::string, std::string>> env_;  // more environment for the program
};

TEST_F(RuntimeBinary, ServesInstalledApplicationsAndStopsInOrder) {
  install("hello", "minimal", "/hello");
  install("slow", "loop", "/slow");
  start({});
  expect_notification("READY=1");
  EXPECT_NE(output().find(fmt::format("Http server listening on: http://127.0.0.1:{}", port_)), std::string::npos)
      << output();
  // The only empty line after the start line is the listening block's own: a migration report with
  // nothing to say prints none. (The process runtime's line may come before or after the block.)
  auto no_stray_empty_line = [&] {
    const std::string out = output();
    for (auto at = out.find("is now starting\n\n"); at != std::string::npos;
         at = out.find("is now starting\n\n", at + 1))
      if (out.compare(at + 17, 24, "Http server listening on") != 0) return false;
    return true;
  };
  EXPECT_TRUE(no_stray_empty_line()) << output();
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
  EXPECT_TRUE(no_stray_empty_line()) << output();
  auto hello = get("/hello");
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->status, 200u);
  EXPECT_EQ(hello->body, "Hello, world!\n");

  // A request in flight when SIGTERM comes is answered (here: at its time-out) before the end.
  // The signal waits until the guest has the request (its line is logged as its instance is
  // made): the drain lasts the request time-out from the signal, so a request that reached its
  // guest only after the signal would be cut off.
  auto slow = std::async(std::launch::async, [&] { return get("/slow"); });
  ASSERT_TRUE(wait_for_output("uri=/slow")) << output();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child_->signal(SIGTERM));
  expect_notification("STOPPING=1");
  auto answered = slow.get();
  ASSERT_TRUE(answered) << answered.error().display() << "\n" << output();
  EXPECT_EQ(answered->status, 504u);
  EXPECT_EQ(answered->body, "Request exceeded max timeout time of 3 seconds and was timed out");
  auto second = wait_exit();
  EXPECT_EQ(second.code(), 0) << second.text();
  const std::string out = output();
  EXPECT_NE(out.find("Received CTRL-Shutdown, starting shutdown..."), std::string::npos) << out;
  EXPECT_NE(out.find("Kelv runtime is shutdown"), std::string::npos) << out;
}

// A guest whose start function spins is stopped at the request time-out, so SIGTERM during its
// instantiation still ends the runtime within the drain (the request time-out): its request gets
// the time-out's 504 and the runtime exits cleanly.
TEST_F(RuntimeBinary, AStartFunctionThatLoopsDoesNotHoldUpTheShutdown) {
  install("hello", "minimal", "/hello");
  install("spin-start", "start_loop", "/start-loop");
  start({});
  expect_notification("READY=1");
  // The first start routes the installed applications once the live synchronisation has read
  // them: the other one answering says it has.
  std::optional<net::http::ClientResponse> hello;
  for (int i = 0; i < 60 && !(hello && hello->status == 200); ++i) {
    auto r = get("/hello");
    if (r) hello = std::move(*r);
    if (!hello || hello->status != 200) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(hello && hello->status == 200) << output();
  auto spinning = std::async(std::launch::async, [&] { return get("/start-loop"); });
  ASSERT_TRUE(wait_for_output("uri=/start-loop")) << output();
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(child_->signal(SIGTERM));
  expect_notification("STOPPING=1");
  auto answered = spinning.get();
  ASSERT_TRUE(answered) << answered.error().display() << "\n" << output();
  EXPECT_EQ(answered->status, 504u);
  EXPECT_EQ(answered->body, "Request exceeded max timeout time of 3 seconds and was timed out");
  auto status = wait_exit();
  EXPECT_EQ(status.code(), 0) << status.text() << "\n" << output();
  // The drain is the request time-out (3 s); the rest is the runtime's own stop.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
}

// A request time-out longer than the clock can count is one never reached: the drain at shutdown
// that waits up to it for the requests in flight does not overflow.
TEST_F(RuntimeBinary, ARequestTimeOutBeyondTheClockStillStops) {
  for (const char* timeout : {"100000000000", "18446744073709551615"}) {
    SCOPED_TRACE(timeout);
    request_timeout_ = timeout;
    start({});
    expect_notification("READY=1");
    auto health = get("/kelv/health");
    ASSERT_TRUE(health) << health.error().display();
    EXPECT_EQ(health->status, 200u);
    ASSERT_TRUE(child_->signal(SIGTERM));
    expect_notification("STOPPING=1");
    auto status = wait_exit();
    EXPECT_EQ(status.code(), 0) << status.text() << "\n" << output();
    EXPECT_EQ(output().find("runtime error"), std::string::npos) << output();
  }
}

TEST_F(RuntimeBinary, JavaScriptComponentOverBothProtocols) {
  // The interpreted guest echoes a megabyte, which can near the fixture's 3 s on a loaded machine;
  // the spinning guests below still meet this time-out well within the client's.
  request_timeout_ = "10";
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
  // Spinning guests get their 504 at the time-out while the health answer and other guests'
  // answers come at once (more of them than a worker starts at once: they stop counting as new
  // soon, and never hold up the requests behind them).
  std::vector<std::future<net::Result<net::http::ClientResponse>>> spins;
  for (int i = 0; i < 3; ++i) spins.push_back(std::async(std::launch::async, [&] { return get("/js/spin"); }));
  std::this_thread::sleep_for(300ms);
  auto health = get("/kelv/health", true);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  for (auto& spin : spins) EXPECT_EQ(spin.wait_for(0s), std::future_status::timeout);
  auto meanwhile = get("/js/meanwhile");
  ASSERT_TRUE(meanwhile) << meanwhile.error().display();
  EXPECT_EQ(meanwhile->body, "js:/js/meanwhile");
  for (auto& spin : spins) {
    auto timed_out = spin.get();
    ASSERT_TRUE(timed_out) << timed_out.error().display();
    EXPECT_EQ(timed_out->status, 504u);
  }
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
  // The interpreted guest moves megabytes: far from the fixture's 3 s on a loaded machine.
  request_timeout_ = "120";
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

// The C handler of tests/fixtures/c-http (wasi:http imports declared by hand), installed through
// KELV_HOME, over curl's HTTP/1.1 and HTTP/2 (prior knowledge). The second start installs nothing
// and serves at once: greeting, echo, a set status, every error-code case with its status and
// text, preflight, 404, the trap, and the time-out while the health answer comes. Then the rows
// of the store are flipped: suspended gives 503, not enabled by the platform 429.
TEST_F(RuntimeBinary, CHandlerOverCurlFromTheSecondStart) {
  install_bytes("c", component("c-http"), "/c/*", "ALL", file::V1CorsTrigger{{"https://site.example"}, {"x-c"}});
  start({"--verbose"});
  expect_notification("READY=1");
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  const fs::path got = root_ / "got", written = root_ / "written";
  // The first start routes the installed application once the live synchronisation has read it.
  std::string first;
  for (int i = 0; i < 120 && first != "200"; ++i) {
    first = curl({"-o", got.string(), "-w", "%{http_code}", base + "/c/"}, written);
    if (first != "200") std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(first, "200") << output();
  EXPECT_EQ(file_text(got), "Hello from C\n");
  EXPECT_NE(output().find("Deploying c"), std::string::npos) << output();
  ASSERT_TRUE(child_->signal(SIGTERM));
  expect_notification("STOPPING=1");
  ASSERT_EQ(wait_exit().code(), 0) << output();

  start({"--verbose"});
  expect_notification("READY=1");
  EXPECT_EQ(output().find("Deploying c"), std::string::npos) << output();
  const std::string fields_none = "FieldSizePayload {\n    field-name: None,\n    field-size: None,\n}";
  struct Case {
    std::string path;
    std::string status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/c/", "200", "Hello from C\n"},
      {"/c/status/201", "201", "status\n"},
      // No body on a 204; an interim status is no answer.
      {"/c/status/204", "204", ""},
      {"/c/status/103", "500", "Internal Server Error"},
      {"/c/error/DNS-timeout", "504", "Dns timeout"},
      {"/c/error/DNS-error", "502", "Dns error, rcode: , info_code: 0"},
      {"/c/error/destination-not-found", "500", "Destination not found"},
      {"/c/error/destination-unavailable", "503", "Destination unavailable"},
      {"/c/error/destination-IP-prohibited", "502", "Destination ip prohibited"},
      {"/c/error/destination-IP-unroutable", "502", "Destination ip un-routable"},
      {"/c/error/connection-refused", "502", "Connection refused"},
      {"/c/error/connection-terminated", "502", "Connection terminated"},
      {"/c/error/connection-timeout", "504", "Connection timeout"},
      {"/c/error/connection-read-timeout", "504", "Connection read timeout"},
      {"/c/error/connection-write-timeout", "504", "Connection write timeout"},
      {"/c/error/connection-limit-reached", "503", "Connection limit reached"},
      {"/c/error/TLS-protocol-error", "502", "Tls protocol error"},
      {"/c/error/TLS-certificate-error", "502", "Tls certificate error"},
      {"/c/error/TLS-alert-received", "502", "Tls alert received, id: 0, message:  "},
      {"/c/error/HTTP-request-denied", "403", "Http request denied"},
      {"/c/error/HTTP-request-length-required", "411", "Http request length required"},
      {"/c/error/HTTP-request-body-size", "413", "Http request body size is to large: 0"},
      {"/c/error/HTTP-request-method-invalid", "405", "Http request method invalid"},
      {"/c/error/HTTP-request-URI-invalid", "406", "Http request uri invalid"},
      {"/c/error/HTTP-request-URI-too-long", "414", "Http request uri to long"},
      {"/c/error/HTTP-request-header-section-size", "413", "Http request header section size: 0"},
      {"/c/error/HTTP-request-header-size", "413", "Http request header size, field: None"},
      {"/c/error/HTTP-request-trailer-section-size", "413", "Http request trailer section size: 0"},
      {"/c/error/HTTP-request-trailer-size", "413", "Http request trailer size, field: " + fields_none},
      {"/c/error/HTTP-response-incomplete", "502", "Http response incomplete"},
      {"/c/error/HTTP-response-header-section-size", "502", "Http response header section size: 0"},
      {"/c/error/HTTP-response-header-size", "502", "Http response header size, field: " + fields_none},
      {"/c/error/HTTP-response-body-size", "502", "Http response body size: 0"},
      {"/c/error/HTTP-response-trailer-section-size", "502", "Http response trailer section size: 0"},
      {"/c/error/HTTP-response-trailer-size", "502", "Http response trailer size, field: " + fields_none},
      {"/c/error/HTTP-response-transfer-coding", "502", "Http response transfer coding: "},
      {"/c/error/HTTP-response-content-coding", "502", "Http response content coding: "},
      {"/c/error/HTTP-response-timeout", "504", "Http response timeout"},
      {"/c/error/HTTP-upgrade-failed", "502", "Http upgrade failed"},
      {"/c/error/HTTP-protocol-error", "502", "Http protocol error"},
      {"/c/error/loop-detected", "502", "Proxy loop detected"},
      {"/c/error/configuration-error", "500", "Proxy configuration error"},
      {"/c/error/internal-error", "500", ""},
      {"/c/error/internal-error/guest-message", "500", "guest-message"},
      {"/elsewhere", "404", ""},
  };
  std::string body(1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(root_ / "body", std::ios::binary) << body;
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    const std::string version = proto == "--http1.1" ? "1.1" : "2";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(curl({proto, "-o", got.string(), "-w", "%{http_code} %{http_version}", base + c.path}, written),
                c.status + " " + version);
      if (c.status != "404") EXPECT_EQ(file_text(got), c.body);
      else EXPECT_NE(file_text(got).find("Content is not found on Kelv"), std::string::npos);
    }
    EXPECT_EQ(curl({proto, "--data-binary", "@" + (root_ / "body").string(), "-o", got.string(), "-w", "%{http_code}",
                    base + "/c/echo"},
                   written),
              "200");
    EXPECT_TRUE(file_text(got) == body) << file_text(got).size();
    // Preflight: the listed origin is answered, with the route's headers and methods.
    const fs::path head = root_ / "head";
    EXPECT_EQ(curl({proto, "-X", "OPTIONS", "-H", "Origin: https://site.example", "-H",
                    "Access-Control-Request-Method: POST", "-D", head.string(), "-o", got.string(), "-w", "%{http_code}",
                    base + "/c/echo"},
                   written),
              "200");
    std::string lower = support::ascii::lower(file_text(head));
    EXPECT_NE(lower.find("access-control-allow-origin: https://site.example\r\n"), std::string::npos) << lower;
    EXPECT_NE(lower.find("access-control-allow-headers: x-c\r\n"), std::string::npos) << lower;
    EXPECT_NE(lower.find("access-control-allow-methods: delete, post, get, options, put, patch\r\n"), std::string::npos)
        << lower;
    EXPECT_NE(lower.find("vary: origin\r\n"), std::string::npos) << lower;
    EXPECT_TRUE(file_text(got).empty());
    // A trap ends the HTTP/1.1 connection without an answer and resets the HTTP/2 stream.
    EXPECT_EQ(curl({proto, "-o", got.string(), "-w", "%{http_code}", base + "/c/trap"}, written).rfind("curl failed", 0),
              0u);
  }
  // Two looping guests, one per protocol, get their 504 at the time-out; the health answer comes
  // meanwhile.
  const fs::path loop1 = root_ / "loop1", loop2 = root_ / "loop2";
  auto h1 = std::async(std::launch::async, [&] {
    return curl({"--http1.1", "-o", loop1.string(), "-w", "%{http_code}", base + "/c/loop"}, root_ / "w1");
  });
  auto h2 = std::async(std::launch::async, [&] {
    return curl({"--http2-prior-knowledge", "-o", loop2.string(), "-w", "%{http_code}", base + "/c/loop"}, root_ / "w2");
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(curl({"--http2-prior-knowledge", "-o", got.string(), "-w", "%{http_code}", base + "/kelv/health"}, written),
            "200");
  EXPECT_EQ(h1.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(h1.get(), "504");
  EXPECT_EQ(h2.get(), "504");
  for (const auto& loop : {loop1, loop2})
    EXPECT_EQ(file_text(loop), "Request exceeded max timeout time of 3 seconds and was timed out");
  ASSERT_TRUE(child_->signal(SIGTERM));
  expect_notification("STOPPING=1");
  ASSERT_EQ(wait_exit().code(), 0) << output();

  // The application's rows flipped in the store while the program is stopped.
  struct Flip {
    const char* name;
    std::string update;
    std::string status;
    std::string body_part;
  };
  const Flip flips[] = {
      {"suspended", "UPDATE application_region SET is_suspended = true;", "503", "Uri /c/x?y=1 is disabled."},
      {"not enabled by the platform",
       "UPDATE application_region SET is_suspended = false, kelv_status.is_active = false;", "429",
       "This application has exceeded its allowed request limit for this month."},
  };
  for (const auto& flip : flips) {
    SCOPED_TRACE(flip.name);
    ASSERT_TRUE(store_query(flip.update));
    start({});
    expect_notification("READY=1");
    for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
      SCOPED_TRACE(proto);
      const fs::path head = root_ / "head";
      EXPECT_EQ(curl({proto, "-D", head.string(), "-o", got.string(), "-w", "%{http_code}", base + "/c/x?y=1"}, written),
                flip.status);
      EXPECT_NE(file_text(got).find(flip.body_part), std::string::npos) << file_text(got);
      if (flip.status == "429") {
        std::string lower = support::ascii::lower(file_text(head));
        EXPECT_NE(lower.find("retry-after: "), std::string::npos) << lower;
      }
    }
    ASSERT_TRUE(child_->signal(SIGTERM));
    expect_notification("STOPPING=1");
    ASSERT_EQ(wait_exit().code(), 0) << output();
  }
}

// Every refusal of both authorisation checks, with tokens of an outside library and the program's
// own signing key, over both protocols: after the stop the store holds one audit record per
// refusal, each with its "login" text. The reserved organisation's access token lists the routes.
TEST_F(RuntimeBinary, AuthRefusalsAreAuditedOnceEach) {
  const std::string key = "a-key-of-this-test";
  const auto tokens = testing::mint_refusal_tokens(key);
  if (tokens.empty()) {
    if (std::system("node --version > /dev/null 2>&1") != 0) KELV_MISSING_TOOL("node", "jsonwebtoken");
    FAIL() << "minting tokens with jsonwebtoken (tests/tools) failed";
  }
  env_.emplace_back("JWT_DECODING_KEY", key);
  install("hello", "minimal", "/hello");
  start({});
  expect_notification("READY=1");
  const std::string base = fmt::format("http://127.0.0.1:{}", port_);
  const auto cases = testing::refusal_cases();
  std::map<std::string, int> expected;  // "login" text -> records
  testing::expect_refusals(cases, tokens, base);
  for (const auto& c : cases) expected[c.login] += 2;  // once per protocol
  // The installed application is routed once the live synchronisation has read it.
  net::http::ClientRequest listing;
  listing.url = base + "/kelv/active-routes";
  listing.headers.set("authorization", "Bearer " + tokens.at("access_reserved"));
  std::optional<nlohmann::ordered_json> hello;
  std::string body;
  for (int i = 0; i < 60 && !hello; ++i) {
    auto r = net::http::fetch(listing);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->status, 200u) << r->body;
    EXPECT_EQ(r->headers["content-type"], "application/json");
    body = r->body;
    const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
    ASSERT_TRUE(json.is_array()) << body;
    EXPECT_EQ(json.dump(2), body);
    for (const auto& e : json)
      if (e.value("path", "") == "/hello") hello = e;
    if (!hello) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(hello) << body;
  EXPECT_EQ((*hello)["method"], "GET");
  EXPECT_NE((*hello)["app_id"].get<std::string>().find("hello"), std::string::npos) << hello->dump();
  EXPECT_TRUE((*hello)["cors"].is_null());
  EXPECT_EQ((*hello)["kelv_active"], true);
  EXPECT_EQ((*hello)["is_suspended"], false);
  ASSERT_TRUE(child_->signal(SIGTERM));
  EXPECT_EQ(wait_exit().code(), 0) << output();

  auto records = store_query("SELECT * FROM audit;");
  ASSERT_TRUE(records && records->as_array());
  std::map<std::string, int> found;
  for (const auto& record : *records->as_array()) {
    const auto json = record.to_json();
    EXPECT_EQ(json.value("status", ""), "Failure") << json.dump();
    for (const auto& v : json["values"])
      if (v.value("context", "") == "login" && v["value"].is_string()) ++found[v["value"].get<std::string>()];
  }
  EXPECT_EQ(found, expected) << records->to_json().dump(1);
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
      {"installation error", {}, true, "is not its hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "port in use") taken.emplace(io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), port_});
    else taken.reset();
    if (c.name == "installation error") {
      // A package whose content is not what kelv.json records for it.
      install("broken", "minimal", "/broken");
      manifest_.wasm["broken"].hash = std::string(64, '0');
      ASSERT_TRUE(config::write_kelv_json(root_ / "kelv-home", manifest_));
    }
    start(c.args, c.with_kelv_home);
    auto status = wait_exit(180s);
    EXPECT_EQ(status.code(), 1) << status.text() << "\n" << output();
    EXPECT_NE(output().find(c.expected), std::string::npos) << output();
  }
}

}  // namespace
}  // namespace kelv::runtime
