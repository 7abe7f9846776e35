// Test support: holds the SQL service's one thread with a first command until released, so the
// statements sent meanwhile wait in its queue. It lets go at the latest after `longest` (a test
// whose call waited for the service then ends, failing on its duration) and when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "kelv-db/sql_service.h"

namespace kelv::db::testing {

class HeldSqlService {
 public:
  explicit HeldSqlService(const std::shared_ptr<WasmSqlPool>& pool,
                          std::chrono::seconds longest = std::chrono::seconds(20))
      : state_(std::make_shared<State>()) {
    first_ = pool->send_query("held", "", {}, "test", std::nullopt, {}, [state = state_] {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->released; });
    });
    keeper_ = std::thread([state = state_, longest] {
      std::unique_lock lock(state->mutex);
      state->changed.wait_for(lock, longest, [&] { return state->released; });
      state->released = true;
      state->changed.notify_all();
    });
  }
  ~HeldSqlService() {
    release();
    keeper_.join();
  }
  HeldSqlService(const HeldSqlService&) = delete;
  HeldSqlService& operator=(const HeldSqlService&) = delete;

  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }
  // The holding command's answer ("Unknown database held"), once released.
  std::expected<QueryResult, SqlError> first_answer() { return first_.get(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  std::future<std::expected<QueryResult, SqlError>> first_;
  std::thread keeper_;
};

}  // namespace kelv::db::testing
