// The local telemetry collector: an OTLP receiver on the host and port of the runtime's
// `traces-endpoint` that stores what the runtime exports (its own events, the applications'
// captured output, the application meter) in the node database, through the runtime pool.
//
// This node's own exporters hand their log records over in process, as they are (no protocol
// message is built, see `logs_from_records`); everything else arrives as OTLP.
//
// Every export request becomes one `StoreLogs` or one `StoreMetrics` message; trace exports are
// accepted and dropped. An export is answered only once its message is in the pool's channel,
// so an acknowledged export is never lost (the pool writes everything it accepted, also at
// shutdown); while the channel is full a gRPC call waits and an OTLP/HTTP request is refused with
// 503 for a later try, which slows the exporter down instead of dropping. When credentials are configured every call must carry them as the metadata
// `x-api-key` / `x-api-secret` (compared in constant time) or it is refused.
//
// It speaks the protocol the runtime's exporters are set to: OTLP/gRPC, or OTLP/HTTP (POST
// /v1/logs, /v1/metrics and /v1/traces, binary protobuf or JSON, optionally gzip-compressed;
// credentials as the request headers of the same names), served by the platform's HTTP server.
//
// Mapping of a log record: `Log::create` with this node's version, id and host name; severity
// from its text (else its number); body as text (other kinds as JSON); `app_id` from the
// attribute of that name (`AppId::from_text`), the runtime's own identifier when there is none;
// `request_id` from `req_id`; every other attribute as text, in order. Mapping of a metric: one
// `Metric` per series (data point attribute set), its application and layer from the attributes
// `organization_id`, `project_id`, `application` and `layer`; points as whole numbers (rounded);
// exponential histograms and summaries are skipped, and an accepted export reports their points
// as a partial success (over either protocol).
//
// Thread safety: `Collector` members may be called from any thread; the receiver's threads run
// the conversions concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-db/node_db/log.h"
#include "kelv-db/node_db/metric.h"
#include "kelv-db/pool.h"
#include "kelv-runtime-conf/app_id.h"
#include "kelv-runtime-conf/config.h"
#include "support/error.h"
#include "telemetry/otlp.h"

namespace kelv::local_telemetry {

enum class CollectorErrorCode : std::uint8_t { InvalidEndpoint, Bind };
std::string_view debug_name(CollectorErrorCode code) noexcept;
using CollectorError = support::Error<CollectorErrorCode>;

// Who this node is, as the stored records name it.
struct NodeInfo {
  std::string version;
  kelv::runtime_conf::Uuid node_id;
  std::string name;  // the host name
};
// This runtime's version, the pool's node id and the host name.
NodeInfo local_node(const kelv::runtime_conf::Uuid& node_id);

// The identifier of the runtime's own records (reserved organisation and project, "Kelv-runtime").
kelv::runtime_conf::AppId runtime_app_id();

std::vector<db::node_db::Log> logs_from_export(const telemetry::otlp::pb_logs::ExportLogsServiceRequest& request,
                                               const NodeInfo& node);
// The same for records this node's own exporter hands over as they are: what `logs_from_export`
// makes of the export `to_proto` builds from the same events (a `target` attribute first, a
// `message` field that repeats the body left out, the fields' values as their protocol values).
std::vector<db::node_db::Log> logs_from_records(const telemetry::otlp::LocalLogs& logs, const NodeInfo& node);
std::vector<db::node_db::Metric> metrics_from_export(
    const telemetry::otlp::pb_metrics::ExportMetricsServiceRequest& request, const NodeInfo& node);
// The data points `metrics_from_export` leaves out (exponential histograms and summaries).
std::int64_t unstored_points(const telemetry::otlp::pb_metrics::ExportMetricsServiceRequest& request);
// The answer to a stored metrics export, over either protocol: the points left out reported as a
// partial success (rejected data points and a message); empty when all were kept.
telemetry::otlp::pb_metrics::ExportMetricsServiceResponse metrics_answer(
    const telemetry::otlp::pb_metrics::ExportMetricsServiceRequest& request);

struct Credentials {
  std::optional<std::string> api_key;
  std::optional<std::string> api_secret;
};

enum class CollectorProtocol : std::uint8_t { Grpc, Http };

struct CollectorOptions {
  // "http://host:port", "https://host:port" or "host:port" (a path is ignored); port 0 picks one.
  std::string endpoint;
  // Read at every call: the credentials every export must carry (none: calls are not checked).
  // Returning nothing refuses every call (the credentials are not known yet).
  std::function<std::optional<Credentials>()> credentials;
  // How long `shutdown` waits for calls in progress.
  std::chrono::milliseconds grace{5000};
  // The protocol of the runtime's exporters (`http` exporters send OTLP/HTTP).
  CollectorProtocol protocol = CollectorProtocol::Grpc;
};

class Collector {
 public:
  static std::expected<std::unique_ptr<Collector>, CollectorError> start(
      CollectorOptions options, std::shared_ptr<db::pool::runtime::RuntimePool> pool, NodeInfo node);
  ~Collector();
  int port() const noexcept;
  // Stops accepting calls and finishes those in progress. Idempotent.
  void shutdown();

  struct Impl;

 private:
  explicit Collector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The host:port a collector binds for an endpoint text, or InvalidEndpoint.
std::expected<std::string, CollectorError> listen_address(std::string_view endpoint);
// True when the endpoint's host is a loopback address or "localhost".
bool is_loopback_endpoint(std::string_view endpoint);

}  // namespace kelv::local_telemetry
