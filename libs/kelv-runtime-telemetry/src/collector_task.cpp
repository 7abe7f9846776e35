/*
 * Runs the local telemetry collector inside one coroutine: it fills the options, starts the
 * collector, suspends until the cancel token fires and then shuts the collector down. The
 * credentials come from the telemetry configuration kept by setup.cpp, fetched through a callback
 * and not copied in at the start.
 */
#include "kelv-runtime-telemetry/collector_task.h"

#include <boost/asio/use_awaitable.hpp>

#include "kelv-runtime-telemetry/setup.h"
#include "telemetry/log.h"

namespace kelv::runtime::otel {

namespace {

constexpr std::string_view kTarget = "kelv_runtime_local_telemetry";

// The credentials of the kept telemetry configuration; nothing until it is kept.
std::optional<kelv::local_telemetry::Credentials> kept_credentials() {
  auto config = kept_telemetry_config();
  if (!config) return std::nullopt;
  return kelv::local_telemetry::Credentials{config->api_key.value, config->api_secret.value};
}

}  // namespace

boost::asio::awaitable<std::expected<void, kelv::local_telemetry::CollectorError>> run_telemetry_collector(
    std::string traces_endpoint, kelv::runtime_conf::OpenTelemetryEndpoint protocol, net::CancelToken token, std::shared_ptr<kelv::db::pool::runtime::RuntimePool> pool,
    bool verbose) {
  using namespace kelv::local_telemetry;
  CollectorOptions options;
  options.endpoint = traces_endpoint;
  // Reads the kept configuration at each call, so a configuration kept after the collector has
  // started is still picked up.
  options.credentials = [] { return kept_credentials(); };
  options.protocol = protocol == kelv::runtime_conf::OpenTelemetryEndpoint::Http ? CollectorProtocol::Http
                                                                                 : CollectorProtocol::Grpc;
  // The pool is dereferenced here for its node id, so it must not be null.
  auto collector = Collector::start(std::move(options), pool, local_node(pool->node_id()));
  if (!collector) {
    telemetry::error(kTarget, "Failed to start the local telemetry collector: " + collector.error().display());
    co_return std::unexpected(collector.error());
  }
  if (verbose)
    telemetry::info(kTarget, "Local telemetry collector is listening",
                    {{"endpoint", traces_endpoint}, {"port", (*collector)->port()}});
  // The coroutine's frame holds the collector, so it has to stay suspended here for as long as the
  // collector should serve.
  co_await token.wait();
  (*collector)->shutdown();
  if (verbose) telemetry::info(kTarget, "Local telemetry collector is stopped");
  co_return std::expected<void, CollectorError>{};
}

}  // namespace kelv::runtime::otel
