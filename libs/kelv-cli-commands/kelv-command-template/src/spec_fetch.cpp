#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal.h"
#include "net/cancel.h"
#include "net/client.h"

namespace kelv::tpl {

std::expected<FetchedSpecification, std::string> fetch_specification(const std::string& url) {
  using namespace std::chrono_literals;
  net::http::ClientOptions options;
  options.timeouts.connect = 30s;
  options.timeouts.first_byte = 120s;
  options.timeouts.between_bytes = 120s;
  options.max_body_bytes = 64ull << 20;
  options.user_agent = "kelv-cli";
  net::CancelToken cancel;
  // The whole fetch gets 120 seconds, whatever the peer's pace.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, 120s, [&] { return done; })) cancel.cancel();
  });
  auto response = net::http::fetch({.method = "GET", .url = url, .cancel = cancel}, options);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  watchdog.join();
  if (!response) return std::unexpected(response.error().display());
  FetchedSpecification out{.body = std::move(response->body)};
  if (auto it = response->headers.find(boost::beast::http::field::content_type); it != response->headers.end())
    out.content_type = std::string(it->value());
  return out;
}

}  // namespace kelv::tpl
