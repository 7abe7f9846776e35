// Receivers of this process, as this process's exporters find them by address. An export to a
// receiver that lives in the same process is handed to its callbacks as it stands: no encoding,
// no connection, no second copy of the records (a node's own collector takes every log line the
// node writes, so that path is busy).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/otlp.h"

namespace telemetry::otlp::detail {

// How a handed-over export went, as the sender reads a gRPC status.
enum class Handed { Taken, Refused, Unauthorized, Closed };

class LocalReceiver {
 public:
  explicit LocalReceiver(const ReceiverCallbacks& callbacks)
      : callbacks_(callbacks),
        takes_traces_(static_cast<bool>(callbacks.on_traces)),
        takes_local_logs_(static_cast<bool>(callbacks.accept_local_logs)) {}

  using Headers = std::vector<std::pair<std::string, std::string>>;
  Handed logs(const pb_logs::ExportLogsServiceRequest& request, std::chrono::system_clock::time_point deadline,
              const Headers& headers);
  // Only for a receiver that takes them (takes_local_logs).
  Handed local_logs(const LocalLogs& logs, std::chrono::system_clock::time_point deadline, const Headers& headers);
  Handed metrics(const pb_metrics::ExportMetricsServiceRequest& request, std::chrono::system_clock::time_point deadline,
                 const Headers& headers);
  Handed traces(const pb_trace::ExportTraceServiceRequest& request, const Headers& headers);
  // False when the receiver has nothing to do with spans: they need not be built for it.
  bool takes_traces() const noexcept { return takes_traces_; }
  // True when it takes log records as they are: no protocol message need be built for it.
  bool takes_local_logs() const noexcept { return takes_local_logs_; }

  // No handover after this returns; those in progress have ended.
  void close();

 private:
  bool authorized(const Headers& headers) const;

  const ReceiverCallbacks& callbacks_;  // the receiver's own: not touched after close()
  const bool takes_traces_;
  const bool takes_local_logs_;
  std::shared_mutex mutex_;
  bool open_ = true;  // guarded by mutex_
};

// A receiver listening on `host`:`port` (the host as it was given to it: an address, a name or
// a wildcard).
void register_local(std::string host, int port, std::shared_ptr<LocalReceiver> receiver);
void unregister_local(const LocalReceiver* receiver);
// The receiver of this process that an export to `host`:`port` reaches, if any.
std::shared_ptr<LocalReceiver> find_local(std::string_view host, int port);
// Changes with every registration and removal, so a sender can keep what it found until then.
std::uint64_t local_generation() noexcept;

// "host:port", "[v6]:port" or "scheme://host:port/" split; port -1 when there is none.
std::pair<std::string, int> split_host_port(std::string_view address);

}  // namespace telemetry::otlp::detail
