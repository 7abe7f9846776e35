// Commits whose request or answer is lost on the way: the etcd store learns what happened before
// commit() answers, so a lost answer is not applied twice and a lost request is not reported as
// done. A proxy in front of one member cuts the connection at the chosen moment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "docdb/kv.h"
#include "etcd_cluster.h"

namespace {

using docdb::testing::EtcdCluster;

// Forwards loopback connections to `target_port`. Once armed, the next request-sized chunk from
// the client (the small frames of flow control and pings pass) is either dropped with the
// connection, or forwarded and its answer dropped with the connection.
class CuttingProxy {
 public:
  enum class Mode { Pass, LoseRequest, LoseAnswer };

  explicit CuttingProxy(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CuttingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    // Pumps may still start a timer while they end, so join in rounds until none is left.
    for (;;) {
      std::vector<std::thread> pumps;
      {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) c->close_both();
        pumps.swap(pumps_);
      }
      if (pumps.empty()) break;
      for (auto& t : pumps) t.join();
    }
  }

  int port() const { return port_; }
  void arm(Mode m) { armed_ = m; }
  int cuts() const { return cuts_.load(); }

 private:
  struct Connection {
    int client = -1;
    int server = -1;
    std::atomic<bool> cut{false};      // the answers are dropped
    std::atomic<bool> swallow{false};  // the requests are dropped
    std::once_flag closed;
    void close_both() {
      std::call_once(closed, [&] {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
      });
    }
  };

  static bool write_all(int fd, const char* p, ssize_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= w;
    }
    return true;
  }

  void accept_loop() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      auto c = std::make_shared<Connection>();
      c->client = client;
      c->server = server;
      std::lock_guard lock(mutex_);
      connections_.push_back(c);
      pumps_.emplace_back([this, c] { upstream(c); });
      pumps_.emplace_back([c] { downstream(*c); });
    }
  }

  // Once armed: LoseRequest swallows what the client sends from then on and closes the
  // connection after the client's deadline passed; LoseAnswer forwards the request whole but
  // nothing of the answer, and closes the connection once the member has applied it.
  void upstream(std::shared_ptr<Connection> c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c->client, buf, sizeof buf, 0);
      if (n <= 0) break;
      Mode m = n > 40 ? armed_.exchange(Mode::Pass) : Mode::Pass;
      if (m != Mode::Pass) {
        cuts_.fetch_add(1);
        if (m == Mode::LoseRequest) c->swallow = true;
        c->cut = true;
        std::lock_guard lock(mutex_);
        pumps_.emplace_back([c, m] {
          std::this_thread::sleep_for(std::chrono::milliseconds(m == Mode::LoseRequest ? 4000 : 300));
          c->close_both();
        });
      }
      if (c->swallow) continue;
      if (!write_all(c->server, buf, n)) break;
    }
    c->close_both();
  }

  static void downstream(Connection& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.server, buf, sizeof buf, 0);
      if (n <= 0 || c.cut) break;
      if (!write_all(c.client, buf, n)) break;
    }
    c.close_both();
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Mode> armed_{Mode::Pass};
  std::atomic<int> cuts_{0};
  std::thread acceptor_;
  std::mutex mutex_;  // guards connections_ and pumps_
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> pumps_;
};

TEST(EtcdOutcome, ALostRequestOrAnswerIsResolvedBeforeTheCommitAnswers) {
  auto started = EtcdCluster::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& cluster = **started;
  const int member_port = std::stoi(cluster.endpoint(0).substr(cluster.endpoint(0).rfind(':') + 1));
  CuttingProxy proxy(member_port);
  // The proxy is the endpoint in use; the other members are where the store turns to.
  const std::string address =
      fmt::format("etcd://127.0.0.1:{},{},{}/outcome", proxy.port(), cluster.endpoint(1), cluster.endpoint(2));
  auto store = docdb::kv::open_store(address);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  auto increment = [&] {
    auto t = (*store)->begin(false);
    std::string v;
    auto found = t->get("counter", &v);
    EXPECT_TRUE(found.has_value());
    EXPECT_TRUE(t->put("counter", std::to_string(found.value_or(false) ? std::stoi(v) + 1 : 1)));
    return t->commit();
  };
  auto counter = [&] {
    auto t = (*store)->begin(true);
    std::string v;
    EXPECT_EQ(t->get("counter", &v), true);
    return v;
  };

  struct Case {
    const char* name;
    CuttingProxy::Mode mode;
  };
  int expected = 0;
  for (const auto& c : {Case{"answer lost", CuttingProxy::Mode::LoseAnswer},
                        Case{"request lost", CuttingProxy::Mode::LoseRequest}}) {
    // A fresh connection through the proxy: the first endpoint again, used once.
    auto warm = docdb::kv::open_store(fmt::format("etcd://127.0.0.1:{}/outcome", proxy.port()));
    ASSERT_TRUE(warm.has_value()) << warm.error().display();
    {
      // Its first commit also takes the lease of its commit markers, which must not be what is cut.
      auto first = (*warm)->begin(false);
      ASSERT_TRUE(first->put("scratch", "x"));
      ASSERT_TRUE(first->commit());
    }
    auto t = (*warm)->begin(false);
    std::string v;
    auto found = t->get("counter", &v);
    ASSERT_TRUE(found.has_value()) << c.name;
    ASSERT_TRUE(t->put("counter", std::to_string(++expected)));
    const int cuts = proxy.cuts();
    proxy.arm(c.mode);
    auto r = t->commit();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(proxy.cuts(), cuts + 1) << c.name;
    EXPECT_EQ(counter(), std::to_string(expected)) << c.name;  // applied exactly once
  }
  // The store that began on the proxy goes on through the others.
  proxy.arm(CuttingProxy::Mode::LoseAnswer);
  ASSERT_TRUE(increment());
  EXPECT_EQ(counter(), std::to_string(expected + 1));
}

}  // namespace
