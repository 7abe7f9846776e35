// A client that asks for one route every 20 ms, over HTTP/1.1 or h2c, and keeps every answer; and
// the check of what it got while a build replaced another: every answer a 200 with the old or the
// new build's text, and no old one after the first new one.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/client.h"

namespace kelv::runtime::testing {

struct PolledAnswer {
  std::string error;  // empty: answered
  unsigned status = 0;
  std::string body;
};

class RoutePoller {
 public:
  RoutePoller(unsigned short port, std::string path, bool h2c)
      : thread_([this, port, path = std::move(path), h2c] {
          net::http::ClientOptions options;
          options.h2c = h2c;
          while (!stop_) {
            net::http::ClientRequest request;
            request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
            request.deadline = std::chrono::seconds(10);  // only stops a hung request
            auto answer = net::http::fetch(std::move(request), options);
            PolledAnswer polled;
            if (answer) {
              polled.status = answer->status;
              polled.body = answer->body;
            } else {
              polled.error = answer.error().display();
            }
            {
              std::lock_guard lock(mutex_);
              answers_.push_back(std::move(polled));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  RoutePoller(const RoutePoller&) = delete;
  RoutePoller& operator=(const RoutePoller&) = delete;
  ~RoutePoller() { stop(); }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // Waits until `more` answers came after the call (or 10 s passed).
  void wait_for(std::size_t more) {
    const std::size_t until = count() + more;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count() < until && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<PolledAnswer> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<PolledAnswer> answers_;
  std::thread thread_;  // last: starts once the members it uses exist
};

inline void expect_old_then_new(const std::vector<PolledAnswer>& answers, std::string_view old_text,
                                std::string_view new_text) {
  std::size_t olds = 0, news = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    if (!a.error.empty()) {
      ADD_FAILURE() << "answer " << i << " of " << answers.size() << " is missing: " << a.error;
      continue;
    }
    EXPECT_EQ(a.status, 200u) << "answer " << i << ": " << a.body;
    if (a.body == new_text) {
      ++news;
    } else if (a.body == old_text) {
      EXPECT_EQ(news, 0u) << "answer " << i << " is the old build's after " << news << " of the new one";
      ++olds;
    } else {
      ADD_FAILURE() << "answer " << i << " is neither build's: " << a.body;
    }
  }
  EXPECT_GT(olds, 0u) << "no answer before the switch";
  EXPECT_GT(news, 0u) << "no answer after the switch";
}

// A poller over each protocol.
class RouteClients {
 public:
  RouteClients(unsigned short port, const std::string& path) : http1_(port, path, false), h2c_(port, path, true) {}
  // Waits until each has `more` answers more.
  void wait_for(std::size_t more) {
    http1_.wait_for(more);
    h2c_.wait_for(more);
  }
  // Stops both and checks what each got.
  void expect_old_then_new(std::string_view old_text, std::string_view new_text) {
    for (auto* poller : {&http1_, &h2c_}) {
      SCOPED_TRACE(poller == &http1_ ? "HTTP/1.1" : "h2c");
      testing::expect_old_then_new(poller->stop(), old_text, new_text);
    }
  }

 private:
  RoutePoller http1_, h2c_;
};

}  // namespace kelv::runtime::testing
