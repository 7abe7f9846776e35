/*
 * Takes the process from its command line to its exit code. run() prepares the terminal, the data
 * directory, the configuration and the token key, then blocks on run_runtime(), which executes as
 * a coroutine on the main worker pool. That coroutine fills a RuntimeApp step by step with pools,
 * telemetry providers, shared state and background tasks, and then serves HTTP until the server
 * ends. Order matters: later steps use what earlier ones stored in the app, and a failure once the
 * pools are being built hands the partly filled app to shutdown_runtime_app().
 */
#include "kelv-runtime/startup.h"

#include <ifaddrs.h>
#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "kelv-config/dirs.h"
#include "kelv-db/db.h"
#include "kelv-db/migrations.h"
#include "kelv-db/sql_service.h"
#include "kelv-oauth2/token.h"
#include "kelv-runtime-conf/listing.h"
#include "kelv-runtime-conf/load.h"
#include "kelv-runtime-conf/options.h"
#include "kelv-runtime/app.h"
#include "kelv-runtime/banner.h"
#include "kelv-runtime/init_runtime.h"
#include "kelv-runtime/notify.h"
#include "kelv-serving/pool_link.h"
#include "kelv-runtime/services.h"
#include "kelv-runtime/startup_telemetry.h"
#include "support/term.h"
#include "telemetry/log.h"

namespace kelv::runtime {

namespace asio = boost::asio;
namespace term = support::term;

namespace {

constexpr std::string_view kTarget = "kelv_runtime";

// Puts a start-up sentence on top of a lower-level error and keeps that error as the cause, so
// full_display() can be used on the result whichever layer failed.
template <class E>
StartError context(std::string text, const E& cause) {
  return StartError(StartErrorCode::Failed, std::move(text), cause);
}

// Spawns a task on a pool and keeps its result.
template <class Task>
TaskHandle spawn_task(net::WorkerPool& pool, Task task) {
  // With use_future the task starts without anyone awaiting it, and its result or exception stays
  // in the returned handle until the handle is read.
  return asio::co_spawn(pool.executor(), std::move(task), asio::use_future);
}

}  // namespace

// A pool has one worker if single_worker is set, otherwise one per processor. On failure the
// original code is kept and the original error becomes the cause.
net::Result<std::unique_ptr<net::WorkerPool>> build_worker_pool(const std::string& name, bool single_worker) {
  auto pool = net::WorkerPool::create(name, single_worker ? 1 : net::processor_count(), net::kDefaultStackBytes);
  // For "request-pool" the text is "Failed to initialize request-pool!"; run_runtime() then puts
  // its own sentence on top, except for a pool whose table entry has none.
  if (!pool) return std::unexpected(net::Error(pool.error().code(), "Failed to initialize " + name + "!", pool.error()));
  return pool;
}

std::optional<std::string> private_network_address(const std::string& prefix) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    telemetry::error(kTarget, std::string("Failed extracting all network interfaces addressees in the runtime: ") +
                                  "Os {\n    code: " + std::to_string(errno) + ",\n}");
    return std::nullopt;
  }
  std::optional<std::string> found;
  // The loop stops at the first match, so the order in which the system lists its interfaces
  // decides between several candidates.
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs() may list an interface without an address, and its family must not be read then.
    if (i->ifa_addr == nullptr) continue;
    // INET6_ADDRSTRLEN is large enough for the longest IPv6 text and so for IPv4 as well. Should a
    // conversion fail, the zeroed buffer reads as an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (std::string_view(text).starts_with(prefix)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The configuration is taken by value so that it lives in the coroutine frame; the server
// reference below points into it and is used after many suspensions. A StartError means start-up
// did not get as far as serving, while a server that fails later is reported through RunOutcome.
asio::awaitable<std::expected<RunOutcome, StartError>> run_runtime(runtime_conf::TrackedRuntimeConfig config) {
  const bool verbose = config.verbose.value;
  const auto& server = config.server;
  std::printf("%s v%s is now starting\n", term::paint("Kelv runtime", term::bold(term::Color::Green)).c_str(),
              term::paint(server.runtime_version.value, term::bold(term::Color::Blue)).c_str());
  std::fflush(stdout);
  write_node_info_file(config);

  // Asking for either script turns the run into a one-off: it writes the script and ends with Ok,
  // before the database is initialized or a pool exists.
  if (config.database.app_db_migration_script_out.value || config.database.node_db_migration_script_out.value) {
    if (auto r = kelv::db::migrations::write_migration_script(config.database, server.domain.value); !r) {
      co_return std::unexpected(context("Failed to create migration script", r.error()));
    }
    co_return RunOutcome::Ok;
  }

  auto app = std::make_unique<RuntimeApp>(verbose);
  if (auto r = kelv::db::init_db(server.domain.value, server.region.value, config.database, verbose); !r) {
    co_return std::unexpected(context("Failed to initialize the database", r.error()));
  }

  // Builds the pools in order; a failure shuts down what exists and fails.
  struct PoolSpec {
    const char* name;
    bool single;
    // Pointer to the RuntimeApp member that receives the pool, which lets one loop fill six
    // different members.
    std::unique_ptr<net::WorkerPool> RuntimeApp::*slot;
    // Null means the pool's own error text is used without a further sentence around it.
    const char* context;
  };
  static constexpr PoolSpec kPools[] = {
      {"request-pool", false, &RuntimeApp::request_pool, "Failed to initialize request-pool"},
      {"shutdown-pool", true, &RuntimeApp::shutdown_pool, "Failed to initialize shutdown-pool"},
      {"utility-pool", true, &RuntimeApp::utility_pool, "Failed to initialize utility-pool"},
      {"telemetry-pool", true, &RuntimeApp::telemetry_pool, "Failed to initialize telemetry-pool"},
      {"process-pool", false, &RuntimeApp::process_pool, "Failed to initialize process-pool"},
      {"server_background-pool", true, &RuntimeApp::server_background_pool, nullptr},
  };
  // Finished pools are stored in the app at once. If utility-pool, the third entry, fails,
  // request-pool and shutdown-pool are already in the app and are shut down with it.
  for (const auto& spec : kPools) {
    auto pool = build_worker_pool(spec.name, spec.single);
    if (!pool) {
      co_await shutdown_runtime_app(std::move(app));
      // Without a context sentence the error's own text becomes the message and its first cause
      // the detail. The cause chain may be empty, so it is checked before element 0 is read.
      co_return std::unexpected(spec.context ? context(spec.context, pool.error())
                                             : StartError(StartErrorCode::Failed, pool.error().display(),
                                                          support::ForeignError{"Os", pool.error().cause_chain().empty()
                                                                                              ? std::string()
                                                                                              : pool.error().cause_chain()[0]}));
    }
    (*app).*spec.slot = std::move(*pool);
  }

  // Both database pools need room for at least one message.
  if (server.runtime_pool_size.value == 0) {
    co_await shutdown_runtime_app(std::move(app));
    co_return std::unexpected(context("Failed to initialize the runtime pool",
                                      support::ForeignError{"InvalidValue", "runtime-pool-size must be at least 1"}));
  }
  // After a load the allocator keeps the memory its requests and records freed (tens of MB
  // over the threads' arenas after a million requests) unless told to hand it back; the pool
  // knows when the load's last records are written.
  auto pool = create_runtime_pool(server.runtime_pool_size.value, server.node_id.value, [] { ::malloc_trim(0); });
  if (!pool) {
    co_await shutdown_runtime_app(std::move(app));
    co_return std::unexpected(context("Failed to initialize the runtime pool", pool.error()));
  }
  // Stored before the next steps because the collector and init_runtime() take the pool from the
  // app, and so that a later failure hands it to the shutdown as well.
  app->runtime_pool = *pool;
  app->collector = spawn_task(*app->telemetry_pool, run_telemetry_collector(config.open_telemetry.traces_endpoint.value,
                                                                            config.open_telemetry.protocol.value,
                                                                            app->token3, app->runtime_pool, verbose));
  telemetry_resource(server.node_id.value, server.region.value);
  telemetry_config(config.open_telemetry);
  auto tracer = init_trace_exporter();
  if (!tracer) {
    co_await shutdown_runtime_app(std::move(app));
    co_return std::unexpected(context("Failed to initialize otel-tracing!", tracer.error()));
  }
  // Each provider goes into the app as soon as it exists: if the logger fails next, the shutdown
  // still receives the tracer.
  app->tracer = *tracer;
  auto logger = init_log_exporter();
  if (!logger) {
    co_await shutdown_runtime_app(std::move(app));
    co_return std::unexpected(context("Failed to initialize otel-logs!", logger.error()));
  }
  app->logger = *logger;
  auto meter = init_metrics_exporter();
  if (!meter) {
    co_await shutdown_runtime_app(std::move(app));
    co_return std::unexpected(context("Failed to initialize otel-metrics!", meter.error()));
  }
  app->meter = *meter;
  kelv::runtime::init_telemetry(app->logger, app->tracer, app->meter, verbose, server.region.value);
  app->sql_service = kelv::db::WasmSqlPool::create(static_cast<std::size_t>(server.runtime_pool_size.value));

  std::optional<std::string> private_address;
  // Without a configured prefix the interfaces are not searched and the address stays empty.
  if (server.private_network_starts_with.value) private_address = private_network_address(*server.private_network_starts_with.value);

  auto state = init_runtime(InitRuntimeArgs{app->utility_pool->executor(), config, private_address, app->runtime_pool,
                                            app->sql_service});
  if (!state) {
    co_await shutdown_runtime_app(std::move(app));
    co_return std::unexpected(context("Failed to initialize SharedState!", state.error()));
  }
  // A second reference beside the one inside state; both have to be dropped before the shutdown
  // below.
  SharedStatePtr shared = *state;

  // This task, the node tasks and the collector have separate tokens, so they can be stopped at
  // different moments from the server.
  app->trigger_sync = spawn_task(*app->utility_pool, run_trigger_sync(app->token2, shared, verbose));
  app->node_tasks = spawn_task(*app->server_background_pool,
                               register_node_and_run_background_tasks(private_address, app->token4, shared, verbose));
  // Installed here, not when the task first runs: the server answers before the shutdown pool's
  // thread may have run it, and a SIGTERM in between would end the process unhandled.
  auto signals = net::install_termination_signals(app->shutdown_pool->executor());
  asio::co_spawn(app->shutdown_pool->executor(), wait_for_shutdown_signal(app->shutdown_token, std::move(signals)),
                 asio::detached);
  // Uses the same token as the signal wait and the HTTP server, so scheduled runs and request
  // serving are told to stop together.
  app->process_runtime = spawn_task(*app->process_pool, start_process_runtime(config, shared, app->shutdown_token));

  // Suspends here for the whole serving time. The callback reports readiness to the service
  // manager, and its result is ignored because running without such a manager is normal.
  auto served = co_await run_http_server(shared, app->shutdown_token, config, *app->request_pool,
                                         [] { notify_service_manager("READY=1"); });
  RunOutcome outcome = RunOutcome::Ok;
  if (!served) {
    telemetry::error(kTarget, "Unhandled error in Kelv-runtime: " + served.error().full_display());
    // The failure is kept as an outcome rather than returned at once, so that the orderly shutdown
    // below runs in this case too.
    outcome = RunOutcome::ServingFailed;
  }
  // Both of this frame's references to the shared state go before the shutdown, which could
  // otherwise not bring about the state's destruction while it runs.
  shared.reset();
  state->reset();
  co_await shutdown_runtime_app(std::move(app));
  co_return outcome;
}

// Returns the process's exit code: 0 after a clean run or a written migration script, 1 for a bad
// token key, a failed main pool, a StartError or a server that failed.
int run(int argc, char** argv) {
  // Must come before the first paint() call, since the banner below is already styled.
  support::term::set_styling(support::term::detect_styling());
  if (auto banner = render_figlet_standard("Kelv runtime")) {
    std::printf("%s\n", term::paint(*banner, term::bold(term::Color::Cyan)).c_str());
  }
  // A missing data directory is reported but does not stop the start.
  if (!kelv::config::create_user_dirs()) {
    std::fputs("Failed to set up the data directory for Kelv.\nProgressing without the user data-directory.\n", stderr);
  }
  runtime_conf::TrackedRuntimeConfig config = runtime_conf::load_runtime_config_or_exit(argc, argv);
  if (config.verbose.value) {
    runtime_conf::print_configuration(config, stdout);
    std::fputs("\n", stdout);
  }
  for (const auto& warning : runtime_conf::startup_warnings(config)) telemetry::warn(kTarget, warning);

  // Token checks read the key at every call; a key they would refuse stops the start instead.
  auto key = oauth2::jwt_decoding_key();
  if (!key) {
    std::fprintf(stderr, "Failed to initialize the token key: %s\n", key.error().display().c_str());
    return 1;
  }
  if (key->is_default) {
    telemetry::warn("Kelv::Auth",
                    "JWT_DECODING_KEY is not set: tokens are checked with the built-in default key, which every "
                    "copy of kelv knows; set JWT_DECODING_KEY outside local development");
  }

  auto main_runtime = net::WorkerPool::create("kelv-runtime", net::processor_count(), net::kDefaultStackBytes);
  if (!main_runtime) {
    const std::string shown = config.verbose.value ? std::string(main_runtime.error().debug()) + " {\n    message: \"" +
                                                         main_runtime.error().full_display() + "\",\n}"
                                                   : main_runtime.error().full_display();
    std::fprintf(stderr, "%s: %s\n", term::paint("Failed to initiate main kelv-runtime", term::bold(term::Color::Red)).c_str(),
                 shown.c_str());
    return 1;
  }
  // The configuration is moved into the coroutine and must not be read after this line. get()
  // blocks the calling thread until run_runtime() has finished, and rethrows if it ended with an
  // exception; the pool is stopped and joined after that.
  auto result = asio::co_spawn((*main_runtime)->executor(), run_runtime(std::move(config)), asio::use_future).get();
  (*main_runtime)->shutdown();
  (*main_runtime)->join();
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", term::paint("Kelv runtime error", term::bold(term::Color::Red)).c_str(),
                 result.error().full_display().c_str());
    return 1;
  }
  std::puts("Kelv runtime is shutdown");
  std::fflush(stdout);
  // ServingFailed still prints the shutdown message above, because the shutdown did take place,
  // but it exits with 1 so a supervisor can see the failure.
  return *result == RunOutcome::Ok ? 0 : 1;
}

}  // namespace kelv::runtime
