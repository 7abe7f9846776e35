// A recording account service for the library's tests: answers each POST from a script and keeps
// every request; and a sink that keeps log records.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/testing/local_server.h"
#include "telemetry/log.h"

namespace kelv::command::testing {

// Holds its own strings, so a test can inspect a request after the server has finished with it.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string authorization;
  std::string user_agent;
  std::string content_type;
};

class AccountService final : public net::http::Handler {
 public:
  using Script = std::function<net::http::Response(const Seen&)>;
  explicit AccountService(Script script) : script_(std::move(script)) {}
  boost::asio::awaitable<net::http::Response> handle(net::http::Request& r) override {
    Seen s{r.method, r.target, r.body, std::string(r.headers["authorization"]), std::string(r.headers["user-agent"]),
           std::string(r.headers["content-type"])};
    {
      // The lock covers only the append. The script runs after it is released, so a script may
      // call seen() without deadlock, but concurrent requests may also run it at the same time.
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
    }
    co_return script_(s);
  }
  // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

inline net::http::Response json_answer(unsigned status, std::string body) {
  return net::http::Response::text(status, std::move(body), "application/json");
}

struct Record {
  telemetry::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public telemetry::Sink {
 public:
  LogCapture() {
    // The old level is saved before it is raised to Trace, and the destructor puts it back.
    // Without the raise, detailed records could be filtered out before they reach a sink.
    previous_ = telemetry::max_level();
    telemetry::set_max_level(telemetry::Level::Trace);
  }
  ~LogCapture() override { telemetry::set_max_level(previous_); }
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mutex_);
    records_.push_back({e.level, std::string(e.target), std::string(e.message)});
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  telemetry::Level previous_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a capture for the scope of a test.
struct CapturedLog {
  // Members are initialised before the constructor body, so the level is already raised when the
  // sink is registered.
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();
  CapturedLog() {
    telemetry::clear_sinks();
    telemetry::add_sink(sink);
  }
  // Clears all sinks, not just this one, so two captures must not overlap in scope.
  ~CapturedLog() { telemetry::clear_sinks(); }
  std::vector<Record> records() const { return sink->records(); }
};

}  // namespace kelv::command::testing
