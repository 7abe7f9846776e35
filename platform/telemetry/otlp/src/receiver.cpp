/*
 * Runs a gRPC server that takes in logs, metrics and traces and passes each request to the
 * callback for its kind. Starting cleans up the address, puts the callbacks and the three services
 * into one heap object, registers the services and binds the port. The services only refer to the
 * callbacks, so that object has to outlive the server. Shutdown stops the server and waits for it;
 * destruction does the same with no grace.
 */
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp.h"

namespace telemetry::otlp {

namespace {

class LogsService final : public pb_logs::LogsService::Service {
 public:
  explicit LogsService(const ReceiverCallbacks& cb) : cb_(cb) {}
  grpc::Status Export(grpc::ServerContext*, const pb_logs::ExportLogsServiceRequest* req,
                      pb_logs::ExportLogsServiceResponse*) override {
    // An unset callback means the request is dropped, yet the client still gets OK. gRPC owns the
    // request, so a callback must copy what it wants to keep after returning.
    if (cb_.on_logs) cb_.on_logs(*req);
    return grpc::Status::OK;
  }

 private:
  const ReceiverCallbacks& cb_;
};

class MetricsService final : public pb_metrics::MetricsService::Service {
 public:
  explicit MetricsService(const ReceiverCallbacks& cb) : cb_(cb) {}
  grpc::Status Export(grpc::ServerContext*, const pb_metrics::ExportMetricsServiceRequest* req,
                      pb_metrics::ExportMetricsServiceResponse*) override {
    if (cb_.on_metrics) cb_.on_metrics(*req);
    return grpc::Status::OK;
  }

 private:
  const ReceiverCallbacks& cb_;
};

class TraceService final : public pb_trace::TraceService::Service {
 public:
  explicit TraceService(const ReceiverCallbacks& cb) : cb_(cb) {}
  grpc::Status Export(grpc::ServerContext*, const pb_trace::ExportTraceServiceRequest* req,
                      pb_trace::ExportTraceServiceResponse*) override {
    if (cb_.on_traces) cb_.on_traces(*req);
    return grpc::Status::OK;
  }

 private:
  const ReceiverCallbacks& cb_;
};

}  // namespace

// Member order matters: `callbacks` precedes the services that bind references to it, and `server`
// follows them, so it is destroyed before them.
struct Receiver::Impl {
  ReceiverCallbacks callbacks;
  LogsService logs{callbacks};
  MetricsService metrics{callbacks};
  TraceService traces{callbacks};
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool down = false;
};

std::expected<std::unique_ptr<Receiver>, Error> Receiver::start(std::string_view address,
                                                                ReceiverCallbacks callbacks) {
  std::string addr(address);
  if (addr.starts_with("http://")) addr = addr.substr(7);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  if (addr.empty() || addr.find(':') == std::string::npos)
    return std::unexpected(Error(ErrorCode::InvalidEndpoint, fmt::format("invalid collector address \"{}\"", address)));
  auto impl = std::make_unique<Impl>();
  // Assigned in place: the services already hold references to this member and see the new
  // callbacks.
  impl->callbacks = std::move(callbacks);
  grpc::ServerBuilder builder;
  // gRPC writes the bound port through this pointer during BuildAndStart, so asking for port 0
  // yields the port the system chose.
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &impl->port);
  builder.RegisterService(&impl->logs);
  builder.RegisterService(&impl->metrics);
  builder.RegisterService(&impl->traces);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0)
    return std::unexpected(Error(ErrorCode::Bind, fmt::format("cannot listen on {}", addr)));
  return std::unique_ptr<Receiver>(new Receiver(std::move(impl)));
}

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Receiver::~Receiver() { shutdown(std::chrono::milliseconds(0)); }

int Receiver::port() const noexcept { return impl_->port; }

void Receiver::shutdown(std::chrono::milliseconds grace) {
  // Makes a repeated call harmless, such as the destructor's after an explicit shutdown.
  if (impl_->down) return;
  impl_->down = true;
  // Calls still running at the deadline are cancelled; Wait then returns once the server has
  // finished shutting down.
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  impl_->server->Wait();
}

}  // namespace telemetry::otlp
