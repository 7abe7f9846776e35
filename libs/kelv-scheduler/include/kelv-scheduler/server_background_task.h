// The node's registration and its periodic housekeeping: the monthly reset of disabled
// applications, the billing-limit check, the retention of logs and metrics and the keep-alive.
//
// Every database request runs off the event loop (off_loop.h), so the keep-alive refreshes the
// node record every 30 seconds even while a billing or retention request waits on the database;
// otherwise other nodes would take this node for dead and release its claims.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelv-db/app_db.h"
#include "kelv-db/housekeeping.h"
#include "kelv-runtime-conf/config.h"
#include "kelv-scheduler/error.h"
#include "net/cancel.h"

namespace kelv::runtime::services {

inline constexpr std::string_view kBackgroundTarget = "kelv_runtime::services::server_background_task";
inline constexpr std::string_view kNodeVersion = "1.3.2";

// The addresses of the host's network interfaces (IPv4 and IPv6) with their interface names, in
// the order the system lists them; InterfacesUnlisted with the system's text when the listing fails.
std::expected<std::vector<kelv::db::IpAddrSet>, process_runtime::RunError> list_interface_addresses();

// 00:00:00 UTC on the first day of the month after `now`'s month.
std::chrono::sys_seconds next_month_start(std::chrono::system_clock::time_point now);
// 00:00:00 UTC on the first day of `now`'s month.
std::chrono::sys_seconds month_start(std::chrono::system_clock::time_point now);

// Whether this node's record exists: the scheduler claims nothing before (its claims would be
// released by every other node's release pass at once).
bool node_registered() noexcept;
void set_node_registered(bool registered) noexcept;

struct BackgroundTimings {
  std::chrono::milliseconds keep_alive{30'000};
  std::chrono::milliseconds billing{30'000};
  std::chrono::milliseconds retention{3'600'000};
  std::chrono::milliseconds registration_first_retry{1'000};
  std::chrono::milliseconds registration_retry_ceiling{30'000};
  std::chrono::milliseconds shutdown_wait{10'000};
};

// Inserts the node record, retrying with back-off until it succeeds or the token fires.
boost::asio::awaitable<void> register_node_with_retries(kelv::db::Node node, BackgroundTimings timings,
                                                        net::CancelToken token);
// One keep-alive pass: refresh this node, deactivate silent nodes, delete long-dead ones. Each
// pass abandons its database requests when `token` fires and begins no further step.
boost::asio::awaitable<void> keep_node_alive_pass(const kelv::db::Node& node, net::CancelToken token = {});
boost::asio::awaitable<void> keep_node_alive(kelv::db::Node node, BackgroundTimings timings, net::CancelToken token);
// What a billing pass saw before it last ran whole: the mark of the tables its statements read
// (kBillingLimitTables) and the month whose start the re-enable compared with.
struct BillingSeen {
  std::optional<kelv::db::StoreMark> mark;
  std::chrono::sys_seconds month{};
};
// One billing pass: re-enable applications disabled before this month, then the two limits.
// With `seen`, the pass reads nothing more when the mark of the tables it reads and the month are
// those of `*seen` (nothing it could act on has changed), and `*seen` then holds what it saw
// before a pass that ran whole.
boost::asio::awaitable<void> billing_pass(net::CancelToken token = {}, BillingSeen* seen = nullptr);
boost::asio::awaitable<void> disable_applications_over_limits(BackgroundTimings timings, net::CancelToken token);
boost::asio::awaitable<void> reset_monthly_application_status(net::CancelToken token);
boost::asio::awaitable<void> retention_pass(std::string retention, net::CancelToken token = {});
boost::asio::awaitable<void> delete_old_logs_and_metrics(std::string retention, BackgroundTimings timings,
                                                         net::CancelToken token);

// The whole task: registration, the four tasks, the shutdown's bounded waits and its lines.
boost::asio::awaitable<void> run_background_tasks(std::shared_ptr<const kelv::runtime_conf::TrackedRuntimeConfig> config,
                                                  std::optional<std::string> private_address, net::CancelToken token,
                                                  bool verbose, BackgroundTimings timings = {});

}  // namespace kelv::runtime::services
