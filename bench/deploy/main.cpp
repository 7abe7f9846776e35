// bench-deploy: what a deploy-and-cache of the JavaScript component costs over HTTP (the
// runtime's request service, a RocksDB store, memory and file cache layers, curl as the client),
// against its two unavoidable parts measured alone in the same run: reading the same body (file
// into memory, then the deploy-body reader) and compiling the binary. Target: the whole deploy
// within 1.5 times the two. Each side runs in a child process of its own, so that the peak
// resident memory, printed as a multiple of the body size, is that side's alone.
//
//   bench-deploy [rounds=5] [component.wasm]
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelv-db/db.h"
#include "../common/store_options.h"
#include "kelv-file/json.h"
#include "kelv-module-host/cache.h"
#include "kelv-module-host/engine.h"
#include "kelv-module-host/loaders.h"
#include "kelv-oauth2/claims.h"
#include "kelv-oauth2/token.h"
#include "kelv-file/deploy_body.h"
#include "kelv-runtime/http_runtime.h"
#include "kelv-runtime/init_runtime.h"
#include "kelv-routes/router.h"
#include "kelv-routes/shared_state.h"
#include "kelv-runtime-telemetry/meter.h"
#include "net/server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace mh = kelv::module_host;
namespace rc = kelv::runtime_conf;
using Clock = std::chrono::steady_clock;

// Used as both the organization id and the project id. The token's claims and curl's headers take
// it from here, so the two agree.
constexpr std::string_view kOrg = "00000000-0000-0000-0000-000000000000";
// token() signs with this key and deploy() hands the same one to the node through
// JWT_DECODING_KEY. Its data() is passed there as a C string, which works because the view covers
// a whole literal.
constexpr std::string_view kKey = "bench-deploy-key";
// Size of the per-round arrays below. main() clamps the round count to it, which keeps every round
// index in range.
constexpr int kMaxRounds = 16;

// Travels from child to parent as raw bytes through a pipe, so it must stay trivially copyable: a
// string or vector here would arrive as a pointer into another process. On 64-bit Linux it is
// about 400 bytes, small enough for a pipe to take in one write.
struct Numbers {
  double read_s[kMaxRounds] = {};
  double compile_s[kMaxRounds] = {};
  double deploy_s[kMaxRounds] = {};
  long peak_kib = 0;
  long before_kib = 0;  // resident before the first deploy (store, engine, server)
  // Stays 0 until a run has finished, so an early return counts as a failure.
  int ok = 0;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sorts a copy, so the caller's values keep their round order. An even count averages the middle
// two: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. Needs n >= 1.
double median(const double* v, int n) {
  std::vector<double> s(v, v + n);
  std::sort(s.begin(), s.end());
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// The second field of statm counts resident pages. With 4096-byte pages each is 4 KiB, so 1000
// pages give 4000.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A file that can't be opened gives an empty vector, which main() reports as unreadable.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a list of one application, the shape the deploy-body reader parses. The version also goes
// into the hash and the pipeline id, so round 2 sends "1.0.2", "bench-1.0.2" and "pipe-1.0.2", and
// no two rounds share any of them.
std::string body_for(const std::string& version, std::vector<std::uint8_t> wasm) {
  kelv::file::KelvNonCompiledApplicationData item;
  auto& m = item.appplication_metadata;
  m.name = "bench";
  m.hash = "bench-" + version;
  m.version = version;
  m.pipeline_id = "pipe-" + version;
  m.regions = {"kelv-localhost"};
  m.triggers = {kelv::file::Http{"/bench", "GET", std::nullopt}};
  item.application.name = "bench";
  item.application.application_version = version;
  item.application.triggers = m.triggers;
  item.application.compiled_application = std::move(wasm);
  return kelv::file::to_json_text(kelv::file::to_json(std::vector{item}));
}

// deploy() makes one token before its first round and sends it with each request; its expiry is
// one hour after it is made.
std::string token() {
  kelv::oauth2::Claims claims;
  claims.aud = "deployment";
  // Wall-clock time, as the claims count seconds since the Unix epoch; the steady clock used for
  // the timings has no such origin.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  claims.iat = static_cast<std::uint64_t>(now);
  claims.exp = static_cast<std::uint64_t>(now + 3600);
  claims.sub = kelv::oauth2::Uuid::parse("0190d2a4-8c6e-7b3f-9a1d-2e4f6a8b0c1d").value();
  claims.session_id = kelv::oauth2::Uuid::parse("0190d2a4-8c6e-7b3f-9a1d-2e4f6a8b0c1e").value();
  kelv::oauth2::Organization org;
  org.organization_id = std::string(kOrg);
  org.host = {"127.0.0.1", 0};
  kelv::oauth2::Project project;
  project.project_id = std::string(kOrg);
  project.regions = {"kelv-localhost"};
  org.projects = {project};
  claims.organizations = {org};
  return kelv::oauth2::encode_token(claims, kKey).value();
}

// The two parts alone, for round `r`: the body read from its file and parsed, the binary
// compiled.
bool part(const fs::path& file, int r, Numbers& n) {
  auto started = Clock::now();
  std::ifstream in(file, std::ios::binary);
  std::string body{std::istreambuf_iterator<char>(in), {}};
  auto list = kelv::file::parse_non_compiled_application_list(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  n.read_s[r] = seconds_since(started);
  if (!list) return false;
  body = std::string();
  // The clock restarts before the engine is created, so compile_s includes setting up a new engine
  // in each round.
  started = Clock::now();
  auto engine = mh::create_engine_handle(mh::engine_config());
  if (!engine) return false;
  auto artefact = mh::compile_and_serialize(*engine, list->front().application.compiled_application);
  n.compile_s[r] = seconds_since(started);
  return artefact.has_value();
}

// Stops at the first failing round and leaves ok at 0.
void parts(const std::vector<fs::path>& bodies, Numbers& n) {
  for (std::size_t r = 0; r < bodies.size(); ++r) {
    if (!part(bodies[r], static_cast<int>(r), n)) return;
  }
  n.ok = 1;
}

// The whole deploy: a node in this process, curl sending each body. `paired`: each round
// measures the two parts alone just before its deploy, so that both see the same machine load.
void deploy(const std::vector<fs::path>& bodies, const fs::path& dir, Numbers& n, bool paired) {
  ::setenv("JWT_DECODING_KEY", kKey.data(), 1);
  // Holds the store, the file cache and curl's answer. main() passes a different directory for
  // each deploy run, so the second starts without the first one's store or cached builds.
  fs::create_directories(dir);
  const rc::TrackedDatabase o = bench::store_options("rocksdb://" + (dir / "db").string());
  if (!kelv::db::init_db("127.0.0.1", "kelv-localhost", o, false)) return;
  kelv::runtime::otel::install_application_meter(std::make_shared<kelv::runtime::otel::ApplicationMeter>("kelv-localhost"));

  rc::TrackedRuntimeConfig config;
  config.server.region.value = "kelv-localhost";
  config.server.domain.value = "127.0.0.1";
  config.server.target_triple.value = "x86_64-unknown-linux-gnu";
  config.server.runtime_version.value = "1.3.2";
  config.server.deploy_layer.value = rc::Layer::FileSystem;
  config.server.node_id.value = rc::Uuid::parse("0195f3a4-1111-7222-8333-444455556666").value();
  config.cache.wasm_max_deploy_size.value = 500;
  auto pool = net::WorkerPool::create("request-pool", 4).value();
  auto utility = net::WorkerPool::create("utility-pool", 1).value();
  auto state = std::make_shared<kelv::runtime::SharedState>();
  state->config = std::make_shared<const rc::TrackedRuntimeConfig>(config);
  state->runtime = utility->executor();
  auto engine = mh::create_engine_handle().value();
  mh::LayeredCache cache(engine);
  cache.add_layer(std::make_unique<mh::MemoryCacheLayer>(engine, mh::MemoryCacheSettings{}), rc::Layer::Memory)
      .add_layer(std::make_unique<mh::FileCacheLayer>((dir / "cache").string(), engine), rc::Layer::FileSystem);
  state->module_cache = std::make_shared<kelv::runtime::ModuleCache>(std::move(cache));
  state->router = std::make_shared<kelv::runtime::RuntimeRouter>();
  if (!kelv::runtime::fill_route_table(*state->router, config, std::nullopt, {})) return;
  auto server = net::http::Server::create(*pool, std::make_shared<kelv::runtime::RequestService>(state, "bench"),
                                          kelv::runtime::server_options(config, "bench"));
  // Port 0 lets the system pick a free port, which curl's URL then takes from `bound`.
  auto bound = server->bind(pool->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) return;
  net::CancelToken stop;
  asio::co_spawn(pool->executor(), server->run(stop), asio::detached);

  const std::string auth = token();
  n.before_kib = resident_kib();
  bool all_ok = true;
  for (std::size_t r = 0; r < bodies.size(); ++r) {
    // A failed part marks the run as failed but doesn't end it: the later rounds still run and
    // print their own errors.
    if (paired && !part(bodies[r], static_cast<int>(r), n)) all_ok = false;
    const fs::path answer = dir / "answer";
    // The answer's body goes to a file, so curl's standard output carries the status code alone.
    // The doubled braces are fmt's escape for the single ones curl expects, and --data-binary
    // sends the file's bytes unchanged.
    const std::string cmd = fmt::format(
        "curl -s -o '{}' -w '%{{http_code}}' -X POST -H 'content-type: application/json' "
        "-H 'Kelv-Application-Name: bench' -H 'Kelv-Organization-Id: {}' -H 'Kelv-Project-Id: {}' "
        "-H 'authorization: Bearer {}' --data-binary @'{}' http://127.0.0.1:{}/kelv/deployandcache/application",
        answer.string(), kOrg, kOrg, auth, bodies[r].string(), bound->port());
    // The time runs until pclose has seen curl exit, so it includes starting the shell and curl,
    // and curl's own reading of the body file.
    const auto started = Clock::now();
    char code[8] = {};
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      if (!std::fgets(code, sizeof code, p)) code[0] = 0;
      ::pclose(p);
    }
    n.deploy_s[r] = seconds_since(started);
    std::ifstream in(answer);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (std::string(code) != "200" || text != "Ok") {
      std::fprintf(stderr, "round %zu: %s %s\n", r, code, text.c_str());
      all_ok = false;
    }
  }
  stop.cancel();
  server->close_listener();
  // shutdown() runs on the request pool's executor, so the wait has to end before that pool is
  // shut down.
  asio::co_spawn(pool->executor(), server->shutdown(std::chrono::seconds(1)), asio::use_future).wait();
  pool->shutdown();
  utility->shutdown();
  n.ok = all_ok ? 1 : 0;
}

// Runs `work` in a forked child and returns the Numbers it filled in. The child works on a copy of
// the parent's memory, so what `work` changes through its captures is lost; only the struct comes
// back. Threads don't survive a fork, so `work` must create its own pools, as deploy() does.
template <class F>
Numbers in_child(F&& work) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Numbers n;
    work(n);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    // In KiB on Linux. RUSAGE_SELF leaves out the curl processes, so their memory isn't counted as
    // the node's.
    n.peak_kib = self.ru_maxrss;
    if (write(fds[1], &n, sizeof n) != sizeof n) _exit(2);
    // _exit skips static destructors and the flushing of stdio buffers copied from the parent.
    _exit(0);
  }
  // With this end still open in the parent, the read below would never see end of file if the
  // child died before writing. Closed, the read comes up short and ok becomes 0.
  close(fds[1]);
  Numbers n;
  if (read(fds[0], &n, sizeof n) != sizeof n) n.ok = 0;
  close(fds[0]);
  int status = 0;
  // Returns once the child is gone, so the runs follow one another and don't compete for the
  // machine.
  waitpid(pid, &status, 0);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0 and becomes 1 round; 99 becomes 16.
  const int rounds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 5, 1, kMaxRounds);
  const fs::path component = argc > 2 ? fs::path(argv[2]) : fs::path(BENCH_DEPLOY_COMPONENT);
  const auto wasm = read_bytes(component);
  if (wasm.empty()) {
    std::fprintf(stderr, "cannot read %s\n", component.c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("kelv-bench-deploy-{}", ::getpid());
  fs::create_directories(dir);
  // One body per round: each deploy is a new version that replaces the previous build.
  std::vector<fs::path> bodies;
  std::size_t body_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    bodies.push_back(dir / fmt::format("body-{}.json", r));
    const std::string text = body_for(fmt::format("1.0.{}", r), wasm);
    // The last body's size stands for all of them, as they differ only in the digits of the
    // version.
    body_bytes = text.size();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // child reads it.
    std::ofstream(bodies.back(), std::ios::binary) << text;
  }

  // Times: one node, each round's parts measured just before its deploy. Peaks: each side alone.
  const Numbers timed = in_child([&](Numbers& n) { deploy(bodies, dir / "timed", n, true); });
  const Numbers alone = in_child([&](Numbers& n) { parts(bodies, n); });
  // Unpaired, so read_s and compile_s stay 0 here and the peak contains no separate parse or
  // compile.
  const Numbers whole = in_child([&](Numbers& n) { deploy(bodies, dir / "peak", n, false); });
  // Comes before the check, so failed runs are cleaned up too.
  fs::remove_all(dir);
  if (!timed.ok || !alone.ok || !whole.ok) {
    std::fprintf(stderr, "a run failed (paired ok=%d, parts ok=%d, deploy ok=%d)\n", timed.ok, alone.ok, whole.ok);
    return 1;
  }
  double ratios[kMaxRounds] = {};
  // Each deploy is divided by its own round's parts before the median is taken. Deploys of 3, 4
  // and 10 s against parts of 2, 4 and 5 s give 1.5, 1 and 2, so 1.5x; dividing the medians would
  // give 4 / 4 = 1x.
  for (int r = 0; r < rounds; ++r) ratios[r] = timed.deploy_s[r] / (timed.read_s[r] + timed.compile_s[r]);
  const double body = static_cast<double>(body_bytes);
  fmt::print("component {:.1f} MiB, deploy body {:.1f} MiB, {} rounds (medians)\n", wasm.size() / 1048576.0,
             body / 1048576.0, rounds);
  fmt::print("read the body alone:      {:7.3f} s\n", median(timed.read_s, rounds));
  fmt::print("compile the binary alone: {:7.3f} s\n", median(timed.compile_s, rounds));
  fmt::print("deploy over HTTP:         {:7.3f} s; per round / (read + compile): median {:.2f}x (target <= 1.5x)\n",
             median(timed.deploy_s, rounds), median(ratios, rounds));
  const double apart = median(alone.read_s, rounds) + median(alone.compile_s, rounds);
  fmt::print("unpaired (each side in a process of its own): deploy {:.3f} s / (read {:.3f} s + compile {:.3f} s) = "
             "{:.2f}x\n",
             median(whole.deploy_s, rounds), median(alone.read_s, rounds), median(alone.compile_s, rounds),
             median(whole.deploy_s, rounds) / apart);
  fmt::print("peak memory, parts alone: {:.1f} MiB = {:.2f}x the body\n", alone.peak_kib / 1024.0,
             alone.peak_kib * 1024.0 / body);
  // With a 50 MiB body, a 300 MiB peak and 100 MiB before the first deploy, this prints 6.00x the
  // body and 4.00x above idle.
  fmt::print("peak memory, deploying:   {:.1f} MiB = {:.2f}x the body ({:.2f}x above the idle node's {:.1f} MiB)\n",
             whole.peak_kib / 1024.0, whole.peak_kib * 1024.0 / body,
             (whole.peak_kib - whole.before_kib) * 1024.0 / body, whole.before_kib / 1024.0);
  return 0;
}
