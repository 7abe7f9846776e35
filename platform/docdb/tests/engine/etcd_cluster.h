// A 3-member etcd cluster for tests: started on free loopback ports with its data in a temporary
// folder, its members stopped (or killed and started again) by process id.
//
//   auto cluster = EtcdCluster::start();         // waits until every member is healthy
//   auto store = docdb::kv::open_store(cluster->address("my-test")).value();
//   cluster->kill(cluster->leader());             // SIGKILL, reaped
//   cluster->restart(i);
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace docdb::testing {

class EtcdCluster {
 public:
  static constexpr int kMembers = 3;

  // Starts the cluster; an error text when etcd is missing or the cluster does not become healthy.
  // The ports are free when picked but not held until etcd binds them, and on a busy machine
  // another process may take one first (that member then never starts): such a boot is tried
  // again from scratch. The error keeps the end of each member's log, as its folder goes.
  static std::expected<std::unique_ptr<EtcdCluster>, std::string> start() {
    std::string failures;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto c = std::unique_ptr<EtcdCluster>(new EtcdCluster());
      auto r = c->boot();
      if (r) return c;
      failures += fmt::format("attempt {}: {}\n{}", attempt, r.error(), c->log_tails());
    }
    return std::unexpected(failures);
  }

  ~EtcdCluster() {
    for (auto& m : members_) {
      if (m.child) (void)m.child->terminate(std::chrono::seconds(5));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // "etcd://a,b,c/<root>": a store of the cluster's own under `root`.
  std::string address(const std::string& root) const {
    std::string out = "etcd://";
    for (int i = 0; i < kMembers; ++i) out += (i ? "," : "") + endpoint(i);
    return out + "/" + root;
  }
  std::string endpoint(int i) const { return fmt::format("127.0.0.1:{}", members_[i].client_port); }
  pid_t pid(int i) const { return members_[i].child ? members_[i].child->pid() : -1; }
  bool running(int i) const { return members_[i].child.has_value(); }

  // SIGKILL to member `i`, by its process id, and reaped.
  void kill(int i) {
    auto& m = members_[i];
    if (!m.child) return;
    (void)m.child->signal(SIGKILL);
    (void)m.child->wait();
    m.child.reset();
  }
  std::expected<void, std::string> restart(int i) { return launch(i, "existing"); }
  // Every member SIGKILLed and started again (a quorum only comes back with all of them).
  std::expected<void, std::string> restart_all() {
    for (int i = 0; i < kMembers; ++i) kill(i);
    for (int i = 0; i < kMembers; ++i) {
      if (auto r = launch(i, "existing", false); !r) return r;
    }
    return wait_healthy();
  }

  // The index of the member that leads now, when the running members agree on one.
  std::optional<int> leader() const {
    auto out = etcdctl({"--endpoints=" + running_endpoints(), "endpoint", "status", "--write-out=json"});
    if (!out) return std::nullopt;
    auto doc = nlohmann::json::parse(*out, nullptr, false);
    if (!doc.is_array()) return std::nullopt;
    for (const auto& entry : doc) {
      const auto& status = entry["Status"];
      if (status["header"]["member_id"] == status["leader"]) {
        const std::string ep = entry["Endpoint"].get<std::string>();
        for (int i = 0; i < kMembers; ++i) {
          if (ep.ends_with(endpoint(i))) return i;
        }
      }
    }
    return std::nullopt;
  }

  // Compacts the cluster's history up to its newest revision; false when etcdctl failed.
  bool compact() const {
    auto out = etcdctl({"--endpoints=" + running_endpoints(), "endpoint", "status", "--write-out=json"});
    if (!out) return false;
    auto doc = nlohmann::json::parse(*out, nullptr, false);
    if (!doc.is_array() || doc.empty()) return false;
    const auto revision = doc[0]["Status"]["header"]["revision"].get<std::int64_t>();
    return etcdctl({"--endpoints=" + running_endpoints(), "compact", std::to_string(revision), "--physical"})
        .has_value();
  }

  // Switches on etcd's authentication: a root user (which etcd requires first) and `user` with
  // read and write rights on the keys under `prefix` only.
  std::expected<void, std::string> enable_auth(const std::string& user, const std::string& password,
                                               const std::string& prefix) {
    const std::string at = "--endpoints=" + running_endpoints();
    const std::vector<std::vector<std::string>> steps = {
        {at, "user", "add", "root:root-secret", "--interactive=false"},
        {at, "role", "add", "app"},
        {at, "role", "grant-permission", "app", "readwrite", prefix, "--prefix=true"},
        {at, "user", "add", user + ":" + password, "--interactive=false"},
        {at, "user", "grant-role", user, "app"},
        {at, "auth", "enable"},
    };
    for (const auto& step : steps) {
      if (!etcdctl(step)) return std::unexpected("etcdctl " + step[1] + " " + step[2] + " failed (see " + dir_.string() + ")");
    }
    root_login_ = "root:root-secret";  // from now on etcdctl signs in too
    return {};
  }

  const std::filesystem::path& folder() const { return dir_; }

  // The last lines of each member's log.
  std::string log_tails(std::size_t lines = 8) const {
    std::string out;
    for (int i = 0; i < kMembers; ++i) {
      std::ifstream in(dir_ / fmt::format("m{}.log", i));
      std::deque<std::string> last;
      for (std::string line; std::getline(in, line);) {
        last.push_back(std::move(line));
        if (last.size() > lines) last.pop_front();
      }
      out += fmt::format("m{} (ports {}, {}):\n", i, members_[i].client_port, members_[i].peer_port);
      for (const auto& line : last) out += "  " + line + "\n";
    }
    return out;
  }

 private:
  struct Member {
    int client_port = 0;
    int peer_port = 0;
    std::optional<support::process::Child> child;
  };

  EtcdCluster() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("docdb-etcd-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
  }

  // Free loopback ports: all sockets stay bound until every port is taken, so none repeats.
  static std::vector<int> free_ports(int n) {
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ports.push_back(0);
      } else {
        ports.push_back(ntohs(a.sin_port));
      }
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    return ports;
  }

  std::expected<void, std::string> boot() {
    auto ports = free_ports(2 * kMembers);
    for (int i = 0; i < kMembers; ++i) {
      members_[i].client_port = ports[2 * i];
      members_[i].peer_port = ports[2 * i + 1];
    }
    for (int i = 0; i < kMembers; ++i) {
      if (auto r = launch(i, "new", false); !r) return r;
    }
    return wait_healthy();
  }

  std::expected<void, std::string> launch(int i, const std::string& state, bool wait = true) {
    std::string initial;
    for (int j = 0; j < kMembers; ++j) {
      initial += fmt::format("{}m{}=http://127.0.0.1:{}", j ? "," : "", j, members_[j].peer_port);
    }
    const std::string client = fmt::format("http://127.0.0.1:{}", members_[i].client_port);
    const std::string peer = fmt::format("http://127.0.0.1:{}", members_[i].peer_port);
    support::process::SpawnOptions o{.program = "etcd"};
    // Short heartbeats keep elections in the tests short; the limits are raised the way the
    // runtime's README tells operators to.
    o.args = {"--name", fmt::format("m{}", i), "--data-dir", (dir_ / fmt::format("m{}", i)).string(),
              "--listen-client-urls", client, "--advertise-client-urls", client,
              "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
              "--initial-cluster", initial, "--initial-cluster-state", state,
              "--initial-cluster-token", dir_.filename().string(),
              "--heartbeat-interval", "50", "--election-timeout", "500",
              "--max-txn-ops", "10000", "--max-request-bytes", "10485760",
              "--auto-compaction-mode", "periodic", "--auto-compaction-retention", "1h",
              "--logger", "zap", "--log-outputs", "stderr"};
    o.out = support::process::Stream::to_file(dir_ / fmt::format("m{}.log", i));
    o.err_to_out = true;
    o.in = support::process::Stream::null();
    auto child = support::process::spawn(o);
    if (!child) return std::unexpected("cannot start etcd (scripts/setup installs it): " + child.error().display());
    members_[i].child = std::move(*child);
    if (!wait) return {};
    return wait_healthy();
  }

  std::string running_endpoints() const {
    std::string joined;
    for (int i = 0; i < kMembers; ++i) {
      if (running(i)) joined += (joined.empty() ? "" : ",") + endpoint(i);
    }
    return joined;
  }

  std::expected<void, std::string> wait_healthy() {
    const std::string joined = running_endpoints();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (etcdctl({"--endpoints=" + joined, "--command-timeout=2s", "endpoint", "health"})) return {};
      // A member that has ended (its port taken, say) will not become healthy.
      for (int i = 0; i < kMembers; ++i) {
        if (auto& c = members_[i].child; c) {
          if (auto ended = c->try_wait(); ended && *ended)
            return std::unexpected(fmt::format("etcd member m{} ended: {}", i, (*ended)->text()));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::unexpected("the etcd cluster did not become healthy within 30 s (logs in " + dir_.string() + ")");
  }

  // Runs etcdctl (v3 API); its standard output when it succeeds.
  std::optional<std::string> etcdctl(std::vector<std::string> args) const {
    static std::atomic<int> counter{0};
    const auto out = dir_ / fmt::format("etcdctl-{}.out", counter.fetch_add(1));
    if (!root_login_.empty()) args.push_back("--user=" + root_login_);
    support::process::SpawnOptions o{.program = "etcdctl", .args = std::move(args)};
    o.env_add = {{"ETCDCTL_API", "3"}};
    o.out = support::process::Stream::to_file(out, false);
    o.err = support::process::Stream::null();
    o.in = support::process::Stream::null();
    auto status = support::process::run(o);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::error_code ec;
    std::filesystem::remove(out, ec);
    if (!status || !status->success()) return std::nullopt;
    return text.str();
  }

  std::filesystem::path dir_;
  std::array<Member, kMembers> members_;
  std::string root_login_;  // "user:password" for etcdctl once authentication is on
};

}  // namespace docdb::testing
