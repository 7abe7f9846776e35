/*
 * Runs a node's background work until shutdown. run_background_tasks builds the node record,
 * starts four loops on its own executor (monthly reset, billing limits, retention, keep-alive),
 * then registers the node and makes one unconditional billing pass itself before it waits for the
 * token. Database work goes through off_loop, and a false result from net::sleep_for ends a loop.
 * Failures are logged and left to a later round. Registration and keep-alive set the same
 * process-wide flag, and the billing loop carries a BillingSeen from pass to pass so that it can
 * skip work when nothing changed.
 */
#include "kelv-scheduler/server_background_task.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelv-db/housekeeping.h"
#include "kelv-routes/off_loop.h"
#include "net/channel.h"
#include "telemetry/log.h"

namespace kelv::runtime::services {

namespace {

// Starts false and is set by whichever succeeds first, the registration or a keep-alive refresh.
// Nothing in this file sets it back to false, so a later failed refresh leaves it true.
std::atomic<bool> g_registered{false};

void log_error(const std::string& message) { telemetry::error(kBackgroundTarget, message); }

}  // namespace

bool node_registered() noexcept { return g_registered.load(std::memory_order_acquire); }
// The release store pairs with the acquire load above: a thread that reads true also sees what was
// written before the flag was set.
void set_node_registered(bool registered) noexcept { g_registered.store(registered, std::memory_order_release); }

// Gives one entry per address, not per interface, so an interface with an IPv4 and an IPv6 address
// appears twice under the same name.
std::expected<std::vector<kelv::db::IpAddrSet>, process_runtime::RunError> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return std::unexpected(
        process_runtime::RunError(process_runtime::RunErrorCode::InterfacesUnlisted,
                                  fmt::format("Os {{ code: {}, message: {:?} }}", errno, std::strerror(errno))));
  std::vector<kelv::db::IpAddrSet> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may report an interface without an address, and the family must not be read
    // through a null pointer.
    if (a->ifa_addr == nullptr) continue;
    // INET6_ADDRSTRLEN is the longer of the two text sizes, so one buffer serves both families.
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      // Other families, such as link-layer entries, have no IP text to give.
      continue;
    }
    out.push_back({a->ifa_name ? a->ifa_name : "", text});
  }
  ::freeifaddrs(list);
  return out;
}

// Works in UTC, the time of system_clock: 2026-03-17 05:00 is floored to its day, then the day is
// replaced by 1, giving 2026-03-01 00:00.
std::chrono::sys_seconds month_start(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(now)};
  return sys_seconds(sys_days(ymd.year() / ymd.month() / 1));
}

std::chrono::sys_seconds next_month_start(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(now)};
  // The month is added to a year_month, without the day: 31 January plus a month would otherwise
  // name a 31 February. The year carries over, so 2026-12 becomes 2027-01. An instant exactly at a
  // month's start gives the following month.
  const year_month next = ymd.year() / ymd.month() + months(1);
  return sys_seconds(sys_days(next / 1));
}

// Returns once the record is stored or the token is cancelled, so a caller can't take its return
// as success; node_registered tells that.
boost::asio::awaitable<void> register_node_with_retries(kelv::db::Node node, BackgroundTimings timings,
                                                        net::CancelToken token) {
  auto delay = timings.registration_first_retry;
  for (;;) {
    auto r = co_await off_loop(token, [&node] { return kelv::db::register_node(node); });
    if (r) {
      set_node_registered(true);
      co_return;
    }
    // A shutdown also ends the call without a result; it is checked before logging so that it
    // isn't reported as a failed registration.
    if (token.cancelled()) co_return;
    log_error("Failed to register the node: " + r.error().debug_form());
    // A record with this id exists already (a restart with a configured node id): the keep-alive
    // takes it over.
    if (r.error().code() == kelv::db::ErrorCode::FailedToSaveNodeInformation) {
      auto refreshed = co_await off_loop(token, [&node] { return kelv::db::refresh_node(node); });
      if (refreshed) {
        set_node_registered(true);
        co_return;
      }
    }
    if (!co_await net::sleep_for(delay, token)) co_return;
    // The wait doubles up to the ceiling: a first retry of 20ms with a ceiling of 40ms waits 20,
    // 40, 40 and so on. The first wait itself is not capped.
    delay = std::min(delay * 2, timings.registration_retry_ceiling);
  }
}

// A step's failure is logged unless the shutdown abandoned it; the steps after a shutdown are
// not begun.
boost::asio::awaitable<void> keep_node_alive_pass(const kelv::db::Node& node, net::CancelToken token) {
  // This node's own record is refreshed before old nodes are looked for. A failed refresh doesn't
  // stop the two clean-up steps, which concern the other nodes' records as well.
  if (auto r = co_await off_loop(token, [&node] { return kelv::db::refresh_node(node); }); !r) {
    if (token.cancelled()) co_return;
    log_error("Failed to update node in db: " + r.error().display());
  } else {
    set_node_registered(true);
  }
  if (token.cancelled()) co_return;
  if (auto r = co_await off_loop(token, [] { return kelv::db::deactivate_old_nodes(); }); !r) {
    if (token.cancelled()) co_return;
    log_error("Failed to update node in db: " + r.error().display());
  }
  if (token.cancelled()) co_return;
  if (auto r = co_await off_loop(token, [] { return kelv::db::delete_old_nodes(); }); !r && !token.cancelled())
    log_error("Failed to update node in db: " + r.error().display());
}

boost::asio::awaitable<void> keep_node_alive(kelv::db::Node node, BackgroundTimings timings, net::CancelToken token) {
  for (;;) {
    // (a co_await in a loop condition miscompiles under GCC 12)
    const bool go = co_await net::sleep_for(timings.keep_alive, token);
    if (!go) break;
    co_await keep_node_alive_pass(node, token);
  }
}

// With a null seen the pass always does its work; with one it may return early and, after a
// complete run, records what it saw.
boost::asio::awaitable<void> billing_pass(net::CancelToken token, BillingSeen* seen) {
  // Applications disabled before this month began stay off otherwise when this node (and every
  // other) was down or suspended at the month's first instant.
  const auto start = month_start(std::chrono::system_clock::now());
  const docdb::Datetime since{std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()};
  if (token.cancelled()) co_return;
  // The re-enable reads every disabled application and the two limit checks every application's
  // counters; they can only find something new when a record they read was written since they
  // last ran (applications, counters, packages), or, for the re-enable, when a month began.
  std::optional<kelv::db::StoreMark> mark;
  if (seen != nullptr) {
    const auto read_mark = [] { return kelv::db::app_db_mark(kelv::db::kBillingLimitTables); };
    // The mark is read before the work, so a write that lands during the pass shows as a changed
    // mark next time. If the read fails, mark stays empty and the pass runs.
    if (auto r = co_await off_loop(token, read_mark); r) mark = *r;
    if (token.cancelled()) co_return;
    // Both must match. With the same mark but a stored month of February and a start of 1 March,
    // the pass still runs, since applications disabled in February are now due back.
    if (mark && mark == seen->mark && start == seen->month) co_return;
  }
  bool done = true;
  // Re-enabling goes before the limit checks, so an application that comes back but has already
  // reached this month's limits is switched off again in the same pass.
  if (auto r = co_await off_loop(token, [since] { return kelv::db::reenable_applications_disabled_before(since); });
      !r) {
    done = false;
    if (!token.cancelled())
      log_error("Failed to run monthly application reset cron job with error: `" + r.error().display() + "`");
  }
  if (token.cancelled()) co_return;
  if (auto r = co_await off_loop(token, [] { return kelv::db::disable_applications_over_limits(); }); !r) {
    done = false;
    if (!token.cancelled())
      log_error("Failed to run job to disable application exceeding their limits: " + r.error().display());
  }
  if (token.cancelled()) co_return;
  if (auto r = co_await off_loop(token, [] { return kelv::db::disable_applications_over_job_limits(); }); !r) {
    done = false;
    if (!token.cancelled())
      log_error("Failed to run job to disable application jobs exceeding their limits: " + r.error().display());
  }
  // After a failed or abandoned step seen keeps its old value, so an unchanged mark can't make the
  // next pass skip the work that is still owed.
  if (seen != nullptr && done) *seen = BillingSeen{mark, start};
}

boost::asio::awaitable<void> disable_applications_over_limits(BackgroundTimings timings, net::CancelToken token) {
  BillingSeen seen;  // what the last pass that ran whole saw before it began
  for (;;) {
    // (a co_await in a loop condition miscompiles under GCC 12)
    const bool go = co_await net::sleep_for(timings.billing, token);
    if (!go) break;
    co_await billing_pass(token, &seen);
  }
}

// The wake-up is computed anew each round. A failed reset is not repeated here until the next
// month; meanwhile billing_pass also re-enables applications disabled before the month began.
boost::asio::awaitable<void> reset_monthly_application_status(net::CancelToken token) {
  for (;;) {
    // The wait runs on the monotonic clock: a change of the wall clock does not move it.
    const auto now = std::chrono::system_clock::now();
    const auto wake = next_month_start(now);
    if (!co_await net::sleep_for(wake - now, token)) co_return;
    if (auto r = co_await off_loop(token, [] { return kelv::db::reset_monthly_application_status(); });
        !r && !token.cancelled())
      log_error("Failed to run monthly application reset cron job with error: `" + r.error().display() + "`");
  }
}

boost::asio::awaitable<void> retention_pass(std::string retention, net::CancelToken token) {
  // Logs and metrics are deleted independently: a failure with the logs is logged and the metrics
  // still get their turn.
  if (auto r = co_await off_loop(token, [&] { return kelv::db::delete_old_logs(retention); }); !r && !token.cancelled())
    log_error(r.error().display());
  if (token.cancelled()) co_return;
  if (auto r = co_await off_loop(token, [&] { return kelv::db::delete_old_metrics(retention); }); !r && !token.cancelled())
    log_error(r.error().display());
}

boost::asio::awaitable<void> delete_old_logs_and_metrics(std::string retention, BackgroundTimings timings,
                                                         net::CancelToken token) {
  for (;;) {
    // (a co_await in a loop condition miscompiles under GCC 12)
    const bool go = co_await net::sleep_for(timings.retention, token);
    if (!go) break;
    co_await retention_pass(retention, token);
  }
}

namespace {

// A task of the node, started on this executor, whose end the shutdown waits for.
struct Started {
  std::shared_ptr<net::OneShot<bool>::Receiver> ended;  // true: ended normally
};

// An exception that escapes the task is caught by the completion handler and becomes false in the
// receiver. Nobody looks at it before the shutdown, so the other tasks run on.
Started start_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  auto [sender, receiver] = net::OneShot<bool>::make(ex);
  auto shared_sender = std::make_shared<net::OneShot<bool>::Sender>(std::move(sender));
  boost::asio::co_spawn(ex, std::move(task), [shared_sender](std::exception_ptr e) { shared_sender->send(!e); });
  return {std::make_shared<net::OneShot<bool>::Receiver>(std::move(receiver))};
}

}  // namespace

boost::asio::awaitable<void> run_background_tasks(std::shared_ptr<const kelv::runtime_conf::TrackedRuntimeConfig> config,
                                                  std::optional<std::string> private_address, net::CancelToken token,
                                                  bool verbose, BackgroundTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<kelv::db::IpAddrSet> addresses;
  // A failure here isn't fatal: the node is then registered with an empty address list.
  if (auto listed = list_interface_addresses())
    addresses = std::move(*listed);
  else
    log_error("Failed extracting all network interfaces addressees in the runtime: " + listed.error().display());
  const auto& server = config->server;
  kelv::db::Node node = kelv::db::Node::create(server.node_id.value, kNodeVersion, server.region.value, *config,
                                               std::move(private_address), std::move(addresses));

  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<Started> tasks;
  // The shutdown below waits for the tasks in this order. Each coroutine takes its arguments by
  // value, so the keep-alive has its own copy of node.
  tasks.push_back(start_task(ex, reset_monthly_application_status(token)));
  tasks.push_back(start_task(ex, disable_applications_over_limits(timings, token)));
  tasks.push_back(start_task(ex, delete_old_logs_and_metrics(config->database.node_db_delete_logs_older_than.value, timings, token)));
  tasks.push_back(start_task(ex, keep_node_alive(node, timings, token)));
  // Awaited here rather than started as a task, so the billing pass below begins only after
  // registration succeeded or the shutdown came. The four loops already run meanwhile.
  co_await register_node_with_retries(node, timings, token);
  // A new month may have begun while no node ran.
  co_await billing_pass(token);

  co_await token.wait();
  if (verbose) std::fputs("Shutdown signal received, server-background-tasks is shutting down\n", stdout);
  for (auto& t : tasks) {
    // Each task gets a fresh timer, so the waits add up: with four tasks that all hang, the
    // shutdown takes about four times shutdown_wait.
    boost::asio::steady_timer timer(ex, timings.shutdown_wait);
    // The first of the two to finish decides: index 0 is the task's end, index 1 the timer. A
    // missing value counts as a failure, like false. These two lines go to stderr whatever verbose
    // says.
    auto r = co_await (t.ended->receive() || timer.async_wait(boost::asio::use_awaitable));
    if (r.index() == 1) {
      std::fputs("Background task timed out during shutdown\n", stderr);
    } else if (auto ended = std::get<0>(r); !ended || !*ended) {
      std::fputs("Server background task failed during shutdown: the task panicked\n", stderr);
    }
  }
  if (verbose && server.deploy_layer.value == kelv::runtime_conf::Layer::Memory)
    std::fputs("No backup of the database will be performed because deploy-layer is set to Memory\n", stdout);
  if (verbose) std::fputs("server-background-tasks is shutdown\n", stdout);
  std::fflush(stdout);
}

}  // namespace kelv::runtime::services
