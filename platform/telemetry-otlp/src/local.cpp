/*
 * Keeps the process-wide list of listening receivers and hands exports straight to their
 * callbacks. A sender splits its endpoint with split_host_port, passes the parts to find_local,
 * and can keep the receiver it got until local_generation changes. One mutex guards the list,
 * while each receiver has its own shared mutex, held shared for the length of a handover and
 * exclusively by close(). A handover checks that the receiver is open, then the credentials, and
 * only then runs the callback whose answer becomes the result.
 */
#include "local.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

namespace telemetry::otlp::detail {

namespace {

struct Entry {
  std::string host;
  int port = 0;
  std::shared_ptr<LocalReceiver> receiver;
};

std::mutex g_mutex;
std::vector<Entry>& entries() {
  static std::vector<Entry> e;  // guarded by g_mutex
  return e;
}
// Moved on under g_mutex but read without it, so a sender can check for changes without contending
// for the list.
std::atomic<std::uint64_t> g_generation{1};

bool loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}
bool wildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Whether a connection to `to` reaches a socket listening on `listening` (same port).
bool reaches(std::string_view to, std::string_view listening) {
  if (to == listening) return true;
  return loopback(to) && (loopback(listening) || wildcard(listening));
}

}  // namespace

std::pair<std::string, int> split_host_port(std::string_view address) {
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  if (auto slash = address.find('/'); slash != std::string_view::npos) address = address.substr(0, slash);
  // The last colon is the one before the port, even in a bracketed v6 address. For "[::1]" it
  // falls inside the brackets, the host part becomes "[:", and the check below returns the whole
  // text with -1.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), -1};
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return {std::string(address), -1};  // v6 without brackets
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text: "4317x", "70000" and an empty port all give -1, with
  // the host still returned. Port 0 passes here and is turned away by find_local.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) port = -1;
  return {std::string(host), port};
}

void register_local(std::string host, int port, std::shared_ptr<LocalReceiver> receiver) {
  std::lock_guard lock(g_mutex);
  entries().push_back(Entry{std::move(host), port, std::move(receiver)});
  // Raised after the list has changed and before the lock is released, so whoever sees the new
  // number and then looks up finds the new list.
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

void unregister_local(const LocalReceiver* receiver) {
  std::lock_guard lock(g_mutex);
  // Matches by identity, not address, and drops only the list's share: a sender still holding the
  // pointer keeps the object alive.
  std::erase_if(entries(), [&](const Entry& e) { return e.receiver.get() == receiver; });
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<LocalReceiver> find_local(std::string_view host, int port) {
  if (port <= 0) return nullptr;
  std::lock_guard lock(g_mutex);
  // The earliest registered match wins. The returned shared_ptr stays valid after the lock is
  // released and the entry removed.
  for (const auto& e : entries())
    if (e.port == port && reaches(host, e.host)) return e.receiver;
  return nullptr;
}

std::uint64_t local_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

bool LocalReceiver::authorized(const Headers& headers) const {
  if (!callbacks_.authorize) return true;
  // Keys compare exactly, case included, and the first of duplicate headers wins. The views point
  // into `headers`, so they are good only while that vector is.
  MetadataLookup lookup = [&](std::string_view key) -> std::optional<std::string_view> {
    for (const auto& [k, v] : headers)
      if (k == key) return std::string_view(v);
    return std::nullopt;
  };
  return callbacks_.authorize(lookup);
}

Handed LocalReceiver::logs(const pb_logs::ExportLogsServiceRequest& request,
                           std::chrono::system_clock::time_point deadline, const Headers& headers) {
  // Held until the callback returns, which is what lets close() wait for it. A callback must
  // therefore not close its own receiver.
  std::shared_lock lock(mutex_);
  // Tested before anything reads callbacks_, which may be gone once the receiver has closed.
  if (!open_) return Handed::Closed;
  if (!authorized(headers)) return Handed::Unauthorized;
  // accept_logs takes precedence and on_logs is then not called. With neither set the export still
  // counts as taken.
  if (callbacks_.accept_logs) return callbacks_.accept_logs(request, deadline) ? Handed::Taken : Handed::Refused;
  if (callbacks_.on_logs) callbacks_.on_logs(request);
  return Handed::Taken;
}

Handed LocalReceiver::local_logs(const LocalLogs& logs, std::chrono::system_clock::time_point deadline,
                                 const Headers& headers) {
  std::shared_lock lock(mutex_);
  if (!open_) return Handed::Closed;
  if (!authorized(headers)) return Handed::Unauthorized;
  return callbacks_.accept_local_logs(logs, deadline) ? Handed::Taken : Handed::Refused;
}

Handed LocalReceiver::metrics(const pb_metrics::ExportMetricsServiceRequest& request,
                              std::chrono::system_clock::time_point deadline, const Headers& headers) {
  std::shared_lock lock(mutex_);
  if (!open_) return Handed::Closed;
  if (!authorized(headers)) return Handed::Unauthorized;
  if (callbacks_.accept_metrics) {
    pb_metrics::ExportMetricsServiceResponse answer;  // its partial success is for outside senders
    return callbacks_.accept_metrics(request, deadline, answer) ? Handed::Taken : Handed::Refused;
  }
  if (callbacks_.on_metrics) callbacks_.on_metrics(request);
  return Handed::Taken;
}

Handed LocalReceiver::traces(const pb_trace::ExportTraceServiceRequest& request, const Headers& headers) {
  std::shared_lock lock(mutex_);
  if (!open_) return Handed::Closed;
  if (!authorized(headers)) return Handed::Unauthorized;
  if (callbacks_.on_traces) callbacks_.on_traces(request);
  return Handed::Taken;
}

void LocalReceiver::close() {
  // The exclusive lock is granted once running handovers have released theirs. Later ones find
  // open_ false and return before touching the callbacks.
  std::unique_lock lock(mutex_);
  open_ = false;
}

}  // namespace telemetry::otlp::detail
