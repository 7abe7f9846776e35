// What the collector's two receivers share: the credentials check, and the OTLP/HTTP receiver
// (the gRPC one is `telemetry::otlp::Receiver`).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kelv-runtime-local-telemetry/collector.h"

namespace kelv::local_telemetry::detail {

using Authorize = std::function<bool(const telemetry::otlp::MetadataLookup&)>;

// True when the call carries the configured credentials (or none are configured); false as long
// as the credentials are not known.
Authorize make_authorize(std::function<std::optional<Credentials>()> credentials);

// OTLP/HTTP on the platform's HTTP server, on threads of its own. Each export is answered once
// its message is in the pool's channel; with no room there it is refused with 503 for a later try.
class HttpReceiver {
 public:
  static std::expected<std::unique_ptr<HttpReceiver>, CollectorError> start(
      std::string_view address, Authorize authorize, std::shared_ptr<db::pool::runtime::RuntimePool> pool,
      NodeInfo node);
  ~HttpReceiver();
  int port() const noexcept;
  // Stops accepting, lets the requests in progress end (at most `grace`), stops the threads.
  void shutdown(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit HttpReceiver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelv::local_telemetry::detail
