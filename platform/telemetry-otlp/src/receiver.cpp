/*
 * Runs the gRPC collector server for logs, metrics and traces, and makes the same callbacks
 * reachable from inside the process. Receiver::start builds the services around one shared
 * ReceiverCallbacks, binds the port, and registers a LocalReceiver only once the server is up.
 * Each Export call first passes check_call, then goes to the callback for its signal, whose answer
 * becomes the gRPC status. Shutdown goes the other way: the in-process route is closed first, then
 * the server is stopped and waited for.
 */
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "local.h"
#include "telemetry/otlp.h"

namespace telemetry::otlp {

namespace {

// Asks the receiver's `authorize` with the call's metadata; OK when there is none.
grpc::Status check_call(const ReceiverCallbacks& cb, grpc::ServerContext* ctx) {
  if (!cb.authorize) return grpc::Status::OK;
  const auto& metadata = ctx->client_metadata();
  MetadataLookup lookup = [&](std::string_view key) -> std::optional<std::string_view> {
    // Metadata strings are not null-terminated, so lengths are carried both ways. The returned
    // view points into the call's own metadata and must not outlive the call.
    auto it = metadata.find(grpc::string_ref(key.data(), key.size()));
    if (it == metadata.end()) return std::nullopt;
    return std::string_view(it->second.data(), it->second.size());
  };
  if (!cb.authorize(lookup)) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong credentials");
  return grpc::Status::OK;
}

// OTLP senders treat UNAVAILABLE as retryable, so a refused batch can be sent again, unlike one
// turned away as UNAUTHENTICATED.
const grpc::Status kRefused(grpc::StatusCode::UNAVAILABLE, "the collector cannot take the export now");

class LogsService final : public pb_logs::LogsService::Service {
 public:
  explicit LogsService(const ReceiverCallbacks& cb) : cb_(cb) {}
  grpc::Status Export(grpc::ServerContext* ctx, const pb_logs::ExportLogsServiceRequest* req,
                      pb_logs::ExportLogsServiceResponse*) override {
    if (auto s = check_call(cb_, ctx); !s.ok()) return s;
    // The client's deadline is passed on so that the callback can tell how long the sender will
    // wait.
    if (cb_.accept_logs) return cb_.accept_logs(*req, ctx->deadline()) ? grpc::Status::OK : kRefused;
    if (cb_.on_logs) cb_.on_logs(*req);
    return grpc::Status::OK;
  }

 private:
  const ReceiverCallbacks& cb_;
};

class MetricsService final : public pb_metrics::MetricsService::Service {
 public:
  explicit MetricsService(const ReceiverCallbacks& cb) : cb_(cb) {}
  grpc::Status Export(grpc::ServerContext* ctx, const pb_metrics::ExportMetricsServiceRequest* req,
                      pb_metrics::ExportMetricsServiceResponse* res) override {
    if (auto s = check_call(cb_, ctx); !s.ok()) return s;
    // The callback gets the response itself, so it can report a partial success to the sender
    // while still returning true.
    if (cb_.accept_metrics) return cb_.accept_metrics(*req, ctx->deadline(), *res) ? grpc::Status::OK : kRefused;
    if (cb_.on_metrics) cb_.on_metrics(*req);
    return grpc::Status::OK;
  }

 private:
  const ReceiverCallbacks& cb_;
};

class TraceService final : public pb_trace::TraceService::Service {
 public:
  explicit TraceService(const ReceiverCallbacks& cb) : cb_(cb) {}
  grpc::Status Export(grpc::ServerContext* ctx, const pb_trace::ExportTraceServiceRequest* req,
                      pb_trace::ExportTraceServiceResponse*) override {
    if (auto s = check_call(cb_, ctx); !s.ok()) return s;
    if (cb_.on_traces) cb_.on_traces(*req);
    return grpc::Status::OK;
  }

 private:
  const ReceiverCallbacks& cb_;
};

}  // namespace

// Member order matters: the services refer to `callbacks`, so it comes first and is destroyed
// last, and `server` follows the services it calls so that it goes before them. Those references
// also mean an Impl must stay at one address, hence the unique_ptr.
struct Receiver::Impl {
  ReceiverCallbacks callbacks;
  LogsService logs{callbacks};
  MetricsService metrics{callbacks};
  TraceService traces{callbacks};
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<detail::LocalReceiver> local;  // how exporters of this process reach it
  int port = 0;
  bool down = false;
};

std::expected<std::unique_ptr<Receiver>, Error> Receiver::start(std::string_view address,
                                                                ReceiverCallbacks callbacks) {
  std::string addr(address);
  if (auto scheme = addr.find("://"); scheme != std::string::npos) addr = addr.substr(scheme + 3);
  if (auto slash = addr.find('/'); slash != std::string::npos) addr.resize(slash);
  if (addr.empty() || addr.find(':') == std::string::npos)
    return std::unexpected(Error(ErrorCode::InvalidEndpoint, fmt::format("invalid collector address \"{}\"", address)));
  auto impl = std::make_unique<Impl>();
  // The services already refer to this member, so they see the callbacks assigned now. This must
  // come before the server starts and before LocalReceiver, whose constructor records which
  // callbacks are set.
  impl->callbacks = std::move(callbacks);
  grpc::ServerBuilder builder;
  // gRPC writes the bound port to impl->port when the server starts. With ":0" in the address that
  // is the free port the system picked.
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &impl->port);
  builder.RegisterService(&impl->logs);
  builder.RegisterService(&impl->metrics);
  builder.RegisterService(&impl->traces);
  // 67,108,864 bytes, in place of gRPC's default limit of 4 MiB for a received message.
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0)
    return std::unexpected(Error(ErrorCode::Bind, fmt::format("cannot listen on {}", addr)));
  impl->local = std::make_shared<detail::LocalReceiver>(impl->callbacks);
  // Only the host comes from the address. The port must be the bound one, since the address may
  // say 0, which find_local does not match.
  detail::register_local(detail::split_host_port(addr).first, impl->port, impl->local);
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Zero grace cancels network calls still running; after an explicit shutdown this does nothing.
Receiver::~Receiver() { shutdown(std::chrono::milliseconds(0)); }

int Receiver::port() const noexcept { return impl_->port; }

void Receiver::shutdown(std::chrono::milliseconds grace) {
  if (impl_->down) return;
  impl_->down = true;
  // Removal comes first so that new lookups miss and the generation moves; close() then turns away
  // senders that kept the pointer. close() waits for running in-process callbacks however long
  // they take, as `grace` bounds only the network calls below.
  detail::unregister_local(impl_->local.get());
  impl_->local->close();
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  // The callbacks live in Impl, so handlers have to be finished before the destructor frees it.
  impl_->server->Wait();
}

}  // namespace telemetry::otlp
