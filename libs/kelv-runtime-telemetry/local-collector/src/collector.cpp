#include <fmt/format.h>

#include <atomic>

#include "kelv-runtime-local-telemetry/collector.h"
#include "receivers.h"

namespace kelv::local_telemetry {

using db::pool::runtime::RuntimePool;
using db::pool::runtime::RuntimeQuery;

std::string_view debug_name(CollectorErrorCode code) noexcept {
  switch (code) {
    case CollectorErrorCode::InvalidEndpoint: return "InvalidEndpoint";
    case CollectorErrorCode::Bind: return "Bind";
  }
  return "Unknown";
}

std::expected<std::string, CollectorError> listen_address(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  const auto colon = rest.rfind(':');
  const bool bracketed = rest.starts_with('[');
  if (rest.empty() || colon == std::string_view::npos || colon + 1 == rest.size() ||
      (bracketed && rest.find(']') > colon) ||
      rest.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected(
        CollectorError(CollectorErrorCode::InvalidEndpoint,
                       fmt::format("The telemetry endpoint \"{}\" does not name a host and port", endpoint)));
  return std::string(rest);
}

bool is_loopback_endpoint(std::string_view endpoint) {
  auto address = listen_address(endpoint);
  if (!address) return false;
  std::string_view host = std::string_view(*address).substr(0, address->rfind(':'));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

namespace {

// Equal texts, in a time that depends only on the lengths.
bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

// How long a call may wait for room in the pool: until shortly before the caller's deadline (at
// most 30 s when it set none, so that shutdown is not held up by a call that waits forever).
std::chrono::steady_clock::time_point wait_limit(std::chrono::system_clock::time_point deadline) {
  const auto now = std::chrono::system_clock::now();
  auto left = deadline - now;
  if (deadline == std::chrono::system_clock::time_point::max() || left > std::chrono::seconds(30))
    left = std::chrono::seconds(30);
  left -= std::min<std::chrono::system_clock::duration>(left / 4, std::chrono::milliseconds(500));
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

}  // namespace

namespace detail {

Authorize make_authorize(std::function<std::optional<Credentials>()> credentials) {
  return [credentials = std::move(credentials)](const telemetry::otlp::MetadataLookup& metadata) {
    if (!credentials) return true;
    auto expected = credentials();
    if (!expected) return false;
    auto check = [&](std::string_view key, const std::optional<std::string>& value) {
      if (!value) return true;
      auto given = metadata(key);
      return given.has_value() && same_secret(*given, *value);
    };
    // Both are checked whatever the first gives, so the answer's timing does not tell which failed.
    const bool key_ok = check("x-api-key", expected->api_key);
    const bool secret_ok = check("x-api-secret", expected->api_secret);
    return key_ok && secret_ok;
  };
}

}  // namespace detail

struct Collector::Impl {
  std::unique_ptr<telemetry::otlp::Receiver> receiver;
  std::unique_ptr<detail::HttpReceiver> http;
  std::chrono::milliseconds grace{5000};
  std::atomic<bool> down{false};
};

std::expected<std::unique_ptr<Collector>, CollectorError> Collector::start(CollectorOptions options,
                                                                           std::shared_ptr<RuntimePool> pool,
                                                                           NodeInfo node) {
  auto address = listen_address(options.endpoint);
  if (!address) return std::unexpected(address.error());
  if (options.protocol == CollectorProtocol::Http) {
    auto http = detail::HttpReceiver::start(*address, detail::make_authorize(options.credentials), std::move(pool),
                                            std::move(node));
    if (!http) return std::unexpected(http.error());
    auto impl = std::make_unique<Impl>();
    impl->http = std::move(*http);
    impl->grace = options.grace;
    return std::unique_ptr<Collector>(new Collector(std::move(impl)));
  }
  telemetry::otlp::ReceiverCallbacks callbacks;
  callbacks.authorize = detail::make_authorize(options.credentials);
  // An export is answered only once its records are in the pool's channel (waiting while it is
  // full, but not past the caller's deadline: an answer the caller no longer waits for would make
  // it send the records again); a closed or still full channel refuses it, so the sender keeps
  // the records and tries again.
  callbacks.accept_logs = [pool, node](const telemetry::otlp::pb_logs::ExportLogsServiceRequest& request,
                                       std::chrono::system_clock::time_point deadline) {
    auto logs = logs_from_export(request, node);
    if (logs.empty()) return true;
    return pool->send_blocking_until(RuntimeQuery::StoreLogs{std::move(logs)}, wait_limit(deadline)).has_value();
  };
  callbacks.accept_local_logs = [pool, node](const telemetry::otlp::LocalLogs& records,
                                             std::chrono::system_clock::time_point deadline) {
    auto logs = logs_from_records(records, node);
    if (logs.empty()) return true;
    return pool->send_blocking_until(RuntimeQuery::StoreLogs{std::move(logs)}, wait_limit(deadline)).has_value();
  };
  callbacks.accept_metrics = [pool, node](const telemetry::otlp::pb_metrics::ExportMetricsServiceRequest& request,
                                          std::chrono::system_clock::time_point deadline,
                                          telemetry::otlp::pb_metrics::ExportMetricsServiceResponse& answer) {
    auto metrics = metrics_from_export(request, node);
    if (!metrics.empty() &&
        !pool->send_blocking_until(RuntimeQuery::StoreMetrics{std::move(metrics)}, wait_limit(deadline)).has_value())
      return false;
    answer = metrics_answer(request);  // the points of kinds that are not stored, as over OTLP/HTTP
    return true;
  };
  // No trace callback: spans are accepted and dropped, and this node's own exporters need not
  // build them at all.
  auto receiver = telemetry::otlp::Receiver::start(*address, std::move(callbacks));
  if (!receiver) {
    auto code = receiver.error().code() == telemetry::otlp::ErrorCode::Bind ? CollectorErrorCode::Bind
                                                                            : CollectorErrorCode::InvalidEndpoint;
    return std::unexpected(CollectorError(code, receiver.error().display()));
  }
  auto impl = std::make_unique<Impl>();
  impl->receiver = std::move(*receiver);
  impl->grace = options.grace;
  return std::unique_ptr<Collector>(new Collector(std::move(impl)));
}

Collector::Collector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Collector::~Collector() { shutdown(); }

int Collector::port() const noexcept { return impl_->http ? impl_->http->port() : impl_->receiver->port(); }

void Collector::shutdown() {
  if (impl_->down.exchange(true)) return;
  if (impl_->http) impl_->http->shutdown(impl_->grace);
  else impl_->receiver->shutdown(impl_->grace);
}

}  // namespace kelv::local_telemetry
