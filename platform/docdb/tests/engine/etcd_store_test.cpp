// The etcd back end beyond the seam's common contract (kv_test.cpp runs that on etcd too): its
// addresses, the refusals of etcd's limits, compaction, members that die under write load, and
// two processes sharing one store.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "docdb/client.h"
#include "docdb/kv.h"
#include "encoding/keys.h"
#include "etcd_cluster.h"
#include "kv/backends.h"
#include "support/process.h"
#include "support/testing/ports.h"

namespace {

using docdb::kv::KvErrorCode;
using docdb::testing::EtcdCluster;
using Clock = std::chrono::steady_clock;

std::unique_ptr<EtcdCluster> start_cluster() {
  auto c = EtcdCluster::start();
  if (!c) {
    ADD_FAILURE() << c.error();
    return nullptr;
  }
  return std::move(*c);
}

std::string unique_root(const std::string& name) { return fmt::format("{}-{}", name, ::getpid()); }

std::expected<void, docdb::kv::KvError> put(docdb::kv::Store& s, const std::string& k, const std::string& v) {
  auto t = s.begin(false);
  if (auto r = t->put(k, v); !r) return r;
  return t->commit();
}

TEST(EtcdAddress, ParsesEndpointsAndRootAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    std::vector<std::string> endpoints;
    std::string root;
  };
  for (const auto& c : std::vector<Case>{
           {"etcd://127.0.0.1:2379", {"127.0.0.1:2379"}, ""},
           {"etcd://a:1,b:2,c:3", {"a:1", "b:2", "c:3"}, ""},
           {"etcd://a:1,b:2/apps/eu", {"a:1", "b:2"}, "apps/eu/"},
           {"etcd://[::1]:2379/x/", {"[::1]:2379"}, "x/"},
       }) {
    auto a = docdb::kv::parse_etcd_address(c.text);
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error().display();
    EXPECT_EQ(a->endpoints, c.endpoints) << c.text;
    EXPECT_EQ(a->root, c.root) << c.text;
  }
  for (auto bad : {"etcd://", "etcd:///root", "etcd://host", "etcd://host:", "etcd://host:0", "etcd://host:70000",
                   "etcd://:2379", "etcd://a:1,,b:2", "etcd://a:x"}) {
    auto a = docdb::kv::parse_etcd_address(bad);
    ASSERT_FALSE(a.has_value()) << bad;
    EXPECT_EQ(a.error().code(), KvErrorCode::InvalidAddress);
    auto s = docdb::kv::open_store(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error().code(), KvErrorCode::InvalidAddress) << bad;
  }
}

TEST(EtcdAddress, UnknownBackEndsAreNamedInTheError) {
  for (auto a : {"tikv://pd:2379", "postgres://u:secret@h/db"}) {
    auto s = docdb::kv::open_store(a);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), KvErrorCode::InvalidAddress);
    for (auto name : {"\"memory\"", "rocksdb://", "etcd://"}) {
      EXPECT_NE(s.error().display().find(name), std::string::npos) << s.error().display();
    }
    EXPECT_EQ(s.error().display().find("secret"), std::string::npos) << s.error().display();
  }
  EXPECT_NE(docdb::kv::open_store("tikv://pd:2379").error().display().find("TiKV"), std::string::npos);
}

TEST(EtcdAddress, AClusterThatNobodyServesIsAClearError) {
  // A port just freed: nothing listens there.
  auto s = docdb::kv::open_store("etcd://127.0.0.1:1/x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), KvErrorCode::Io);
  EXPECT_NE(s.error().display().find("cannot reach the etcd cluster"), std::string::npos) << s.error().display();
}

class EtcdStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = start_cluster().release(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    auto s = docdb::kv::open_store(
        cluster_->address(unique_root(::testing::UnitTest::GetInstance()->current_test_info()->name())));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    store_ = *s;
  }
  static EtcdCluster* cluster_;
  std::shared_ptr<docdb::kv::Store> store_;
};
EtcdCluster* EtcdStore::cluster_ = nullptr;

TEST_F(EtcdStore, StoresUnderDifferentRootsDoNotSeeEachOther) {
  auto other = docdb::kv::open_store(cluster_->address(unique_root("other-root"))).value();
  ASSERT_TRUE(put(*store_, "k", "mine"));
  ASSERT_TRUE(put(*other, "k", "theirs"));
  ASSERT_TRUE(put(*other, "zz", "theirs"));
  auto t = store_->begin(true);
  std::string v;
  ASSERT_EQ(t->get("k", &v), true);
  EXPECT_EQ(v, "mine");
  int n = 0;
  ASSERT_TRUE(t->scan("", "", {}, [&](std::string_view, std::string_view) { return ++n, true; }));
  EXPECT_EQ(n, 1);
  // The same address opened twice shares one store (and its channels).
  EXPECT_EQ(docdb::kv::open_store(store_->address()).value().get(), store_.get());
}

TEST_F(EtcdStore, CommitsBeyondTheClustersLimitsFailWholeNamingTheFlag) {
  struct Case {
    const char* name;
    int puts;
    std::size_t value_size;
    const char* flag;
  };
  // The test cluster runs with --max-txn-ops 10000 and --max-request-bytes 10 MiB.
  for (const auto& c : std::vector<Case>{{"operations", 10001, 1, "--max-txn-ops"},
                                         {"bytes", 2, 6u << 20, "--max-request-bytes"}}) {
    auto t = store_->begin(false);
    for (int i = 0; i < c.puts; ++i) ASSERT_TRUE(t->put(fmt::format("{}/{:05}", c.name, i), std::string(c.value_size, 'v')));
    auto r = t->commit();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), KvErrorCode::Io) << c.name;
    EXPECT_NE(r.error().display().find(c.flag), std::string::npos) << r.error().display();
    auto check = store_->begin(true);
    std::string v;
    EXPECT_EQ(check->get(fmt::format("{}/{:05}", c.name, 0), &v), false) << c.name;
  }
  EXPECT_TRUE(put(*store_, "after", "fine"));
}

TEST_F(EtcdStore, ASnapshotCompactedAwayIsAConflict) {
  ASSERT_TRUE(put(*store_, "a", "1"));
  ASSERT_TRUE(put(*store_, "b", "1"));
  auto reader = store_->begin(true);
  std::string v;
  ASSERT_EQ(reader->get("a", &v), true);
  for (int i = 2; i < 5; ++i) ASSERT_TRUE(put(*store_, "b", std::to_string(i)));
  ASSERT_TRUE(cluster_->compact()) << "etcdctl compact failed";
  auto r = reader->get("b", &v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), KvErrorCode::Conflict);
  EXPECT_TRUE(docdb::kv::retryable(r.error()));
  auto again = store_->begin(true);
  ASSERT_EQ(again->get("b", &v), true);
  EXPECT_EQ(v, "4");
}

// Two engines on one store, as two nodes are (the same endpoints in another order open a store
// of their own): the second runs a statement with definitions cached before the first removed a
// field and the records lost it. Checking the records against those definitions refuses them
// ("Couldn't coerce value for field ..."); that refusal is a lost race, not the statement's error:
// a statement of its own runs again with the new definitions, one inside a transaction answers
// Conflict so that its caller runs the transaction again.
TEST_F(EtcdStore, AStatementRefusedUnderDefinitionsAnotherNodeChangedLostARace) {
  const std::string root = unique_root("outdated-definitions");
  const std::string address = cluster_->address(root);
  std::string reversed = "etcd://";
  for (int i = EtcdCluster::kMembers - 1; i >= 0; --i) reversed += cluster_->endpoint(i) + (i ? "," : "");
  reversed += "/" + root;
  auto a = docdb::Client::connect(address).value();
  auto b = docdb::Client::connect(reversed).value();
  ASSERT_TRUE(a.use("app", "app"));
  ASSERT_TRUE(b.use("app", "app"));
  auto run = [](docdb::Client& c, const std::string& text) {
    auto r = c.query(text);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.has_value() ? r->check() : std::expected<void, docdb::DbError>(std::unexpected(r.error()));
  };
  ASSERT_TRUE(run(a, "DEFINE TABLE t SCHEMAFULL; DEFINE FIELD g ON t TYPE number DEFAULT 0; CREATE t:1;"));
  struct Case {
    const char* name;
    const char* statement;
    bool answers_conflict;  // else it succeeds at once
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{"own statement", "UPDATE t SET g = {}", false},
                                         {"transaction", "BEGIN; UPDATE t SET g = {}; COMMIT;", true}}) {
    SCOPED_TRACE(c.name);
    const std::string field = fmt::format("f{}", ++n);
    ASSERT_TRUE(run(a, fmt::format("DEFINE FIELD {0} ON t TYPE number; UPDATE t SET {0} = 1;", field)));
    // Past the engine's periodic look at the stored definitions, so b's next statement loads the
    // ones with the field; the rest runs well within the next look.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto seen = b.query("SELECT * FROM t:1");
    ASSERT_TRUE(seen && seen->check());
    ASSERT_TRUE(run(a, fmt::format("REMOVE FIELD {0} ON t; UPDATE t;", field)));
    auto r = run(b, fmt::format(fmt::runtime(c.statement), n));
    if (c.answers_conflict) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), docdb::DbErrorCode::Conflict) << r.error().display();
      r = run(b, fmt::format(fmt::runtime(c.statement), n));
    }
    EXPECT_TRUE(r.has_value()) << r.error().display();
    auto stored = a.query("SELECT VALUE g FROM t:1");
    ASSERT_TRUE(stored && stored->check());
    auto g = stored->take_first(0);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    ASSERT_NE(g->as_int(), nullptr);
    EXPECT_EQ(*g->as_int(), n);
  }
}

// Writers commit without pause while a follower is killed (and started again) and then the leader
// is: no commit fails, the longest wait between two acknowledged commits stays within a few
// elections, and every acknowledged commit is there afterwards, key by key.
TEST(EtcdFaults, WritesGoOnThroughTheDeathOfAFollowerAndOfTheLeader) {
  auto cluster = start_cluster();
  ASSERT_NE(cluster, nullptr);
  auto store = docdb::kv::open_store(cluster->address("faults")).value();
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> acknowledged;  // guarded by mu
  std::atomic<std::int64_t> last_ack{Clock::now().time_since_epoch().count()};
  std::atomic<std::int64_t> longest_gap{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string key = fmt::format("w{}/{:06}", w, i);
        auto r = put(*store, key, "v" + key);
        if (!r) {
          failures.fetch_add(1);
          ADD_FAILURE() << key << ": " << r.error().display();
          continue;
        }
        const auto now = Clock::now().time_since_epoch().count();
        const auto gap = now - last_ack.exchange(now);
        std::int64_t seen = longest_gap.load();
        while (gap > seen && !longest_gap.compare_exchange_weak(seen, gap)) {
        }
        std::lock_guard lock(mu);
        acknowledged.push_back(key);
      }
    });
  }
  auto leader = cluster->leader();
  ASSERT_TRUE(leader.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const int follower = (*leader + 1) % EtcdCluster::kMembers;
  cluster->kill(follower);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(cluster->restart(follower));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  leader = cluster->leader();
  ASSERT_TRUE(leader.has_value());
  cluster->kill(*leader);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  stop = true;
  for (auto& t : writers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_LT(std::chrono::nanoseconds(longest_gap.load()), std::chrono::seconds(5));
  ASSERT_GT(acknowledged.size(), 100u);
  auto check = store->begin(true);
  std::string v;
  for (const auto& key : acknowledged) {
    ASSERT_EQ(check->get(key, &v), true) << key;
    EXPECT_EQ(v, "v" + key);
  }
}

// A client whose first endpoint is dead (from the start, or once it has been used) goes on with
// the next one.
TEST(EtcdFaults, AClientWhoseEndpointDiedFailsOverToTheNext) {
  auto cluster = start_cluster();
  ASSERT_NE(cluster, nullptr);
  auto store = docdb::kv::open_store(cluster->address("failover")).value();
  ASSERT_TRUE(put(*store, "before", "1"));
  cluster->kill(0);  // the endpoint listed first, the one in use
  ASSERT_TRUE(put(*store, "after", "1"));
  auto fresh = docdb::kv::open_store(cluster->address("failover-fresh"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  ASSERT_TRUE(put(**fresh, "k", "1"));
  auto t = store->begin(true);
  std::string v;
  EXPECT_EQ(t->get("before", &v), true);
  EXPECT_EQ(t->get("after", &v), true);
}

// Without a quorum, every call ends by the store's request deadline (a few seconds) with an
// error naming the cluster, ends earlier by the caller's own deadline, and a stop requested by
// the caller (a shutdown) abandons it at once with Cancelled: reads, commits and a commit's
// marker lease alike. Once the quorum is back the same calls succeed.
TEST(EtcdFaults, WithoutAQuorumCallsEndByTheirDeadlineOrTheCallersStop) {
  auto cluster = start_cluster();
  ASSERT_NE(cluster, nullptr);
  auto store = docdb::kv::open_store(cluster->address("no-quorum")).value();
  auto fresh_lease = docdb::kv::open_store(cluster->address("no-quorum-fresh")).value();
  ASSERT_TRUE(put(*store, "k", "1"));
  cluster->kill(1);
  cluster->kill(2);
  auto read = [&](docdb::kv::Store& s) -> std::expected<void, docdb::kv::KvError> {
    auto t = s.begin(true);
    std::string v;
    auto r = t->get("k", &v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  struct Case {
    const char* name;
    std::function<std::expected<void, docdb::kv::KvError>()> call;
  };
  const std::vector<Case> calls = {
      {"read", [&] { return read(*store); }},
      {"commit", [&] { return put(*store, "k", "2"); }},
      {"commit taking its lease", [&] { return put(*fresh_lease, "k", "3"); }},
  };
  for (const auto& c : calls) {
    auto began = Clock::now();
    auto r = c.call();
    auto took = Clock::now() - began;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), KvErrorCode::Io) << c.name << ": " << r.error().display();
    EXPECT_NE(r.error().display().find("etcd"), std::string::npos) << r.error().display();
    // The request deadline (5 s), with the commit's grace to learn an unknown outcome (3 s); a
    // generous ceiling only stops a hung call.
    EXPECT_LT(took, std::chrono::seconds(15)) << c.name;

    began = Clock::now();
    {
      docdb::kv::ScopedCallLimits limits(std::stop_token{}, Clock::now() + std::chrono::milliseconds(700));
      r = c.call();
    }
    took = Clock::now() - began;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_LT(took, std::chrono::milliseconds(700 + 1500)) << c.name << ": the caller's deadline";

    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    began = Clock::now();
    {
      docdb::kv::ScopedCallLimits limits(stop.get_token());
      r = c.call();
    }
    took = Clock::now() - began;
    stopper.join();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), KvErrorCode::Cancelled) << c.name << ": " << r.error().display();
    EXPECT_LT(took, std::chrono::milliseconds(300 + 700)) << c.name << ": the caller's stop";
    // A stop requested before the call: it is not even sent.
    began = Clock::now();
    {
      docdb::kv::ScopedCallLimits limits(stop.get_token());
      r = c.call();
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), KvErrorCode::Cancelled) << c.name;
    EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(100)) << c.name;
  }
  ASSERT_TRUE(cluster->restart(1));
  ASSERT_TRUE(cluster->restart(2));
  for (const auto& c : calls) {
    std::expected<void, docdb::kv::KvError> r;
    // The members may still be electing their leader.
    for (int i = 0; i < 5 && !(r = c.call()); ++i) {
    }
    EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
  }
}

// Scopes nest: the inner deadline never passes the outer one, and an inner scope without a stop
// keeps the outer stop; leaving a scope restores the outer limits.
TEST(CallLimits, ScopesNestAndRestore) {
  EXPECT_FALSE(docdb::kv::current_call_limits().stop.stop_possible());
  std::stop_source outer_stop;
  const auto soon = Clock::now() + std::chrono::seconds(1);
  {
    docdb::kv::ScopedCallLimits outer(outer_stop.get_token(), soon);
    {
      docdb::kv::ScopedCallLimits inner(std::stop_token{}, soon + std::chrono::seconds(5));
      EXPECT_EQ(docdb::kv::current_call_limits().deadline, soon);
      outer_stop.request_stop();
      EXPECT_TRUE(docdb::kv::current_call_limits().stop.stop_requested());
    }
    EXPECT_EQ(docdb::kv::current_call_limits().deadline, soon);
  }
  EXPECT_EQ(docdb::kv::current_call_limits().deadline, Clock::time_point::max());
  EXPECT_FALSE(docdb::kv::current_call_limits().stop.stop_possible());
}

// The counter test runs this binary twice more, as the two processes; this entry is what they run.
TEST(EtcdTwoProcesses, CounterWorker) {
  const char* address = std::getenv("KELV_DOCDB_COUNTER_WORKER");
  if (address == nullptr)
    GTEST_SKIP() << "the child process of EtcdTwoProcesses.ConflictingWritersLoseNoUpdate, which runs it";
  const int increments = std::atoi(std::getenv("KELV_DOCDB_COUNTER_INCREMENTS"));
  auto store = docdb::kv::open_store(address);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(getpid() * 16 + t));
      std::uniform_int_distribution<int> jitter(0, 2000);
      for (int i = 0; i < increments; ++i) {
        for (;;) {
          auto tx = (*store)->begin(false);
          std::string v;
          auto found = tx->get("counter", &v);
          ASSERT_TRUE(found.has_value()) << found.error().display();
          ASSERT_TRUE(tx->put("counter", std::to_string((*found ? std::stoi(v) : 0) + 1)));
          auto r = tx->commit();
          if (r) break;
          ASSERT_TRUE(docdb::kv::retryable(r.error())) << r.error().display();
          // As callers of the store do: a writer that lost steps back a little, so sixteen of
          // them on one key do not spend the cluster on attempts bound to lose.
          std::this_thread::sleep_for(std::chrono::microseconds(jitter(rng)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Two processes of 8 threads each increment one counter on one store: conflicting writers across
// processes lose no update.
TEST(EtcdTwoProcesses, ConflictingWritersLoseNoUpdate) {
  auto cluster = start_cluster();
  ASSERT_NE(cluster, nullptr);
  const std::string address = cluster->address("counter");
  // 40 per thread keeps the suite's run short on one contended key; the full load (10,000 per
  // thread, 160,000 in all) is run on an optimised build with KELV_DOCDB_COUNTER_PER_THREAD.
  const char* per_thread = std::getenv("KELV_DOCDB_COUNTER_PER_THREAD");
  const int increments = per_thread != nullptr ? std::atoi(per_thread) : 40;
  ASSERT_GT(increments, 0);
  std::vector<support::process::Child> children;
  for (int p = 0; p < 2; ++p) {
    support::process::SpawnOptions o{.program = "/proc/self/exe",
                                     .args = {"--gtest_filter=EtcdTwoProcesses.CounterWorker"}};
    o.env_add = {{"KELV_DOCDB_COUNTER_WORKER", address},
                 {"KELV_DOCDB_COUNTER_INCREMENTS", std::to_string(increments)}};
    o.out = support::process::Stream::to_file(cluster->folder() / fmt::format("worker{}.log", p));
    o.err_to_out = true;
    auto child = support::process::spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    children.push_back(std::move(*child));
  }
  for (auto& c : children) {
    auto status = c.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->text() << " (log in " << cluster->folder() << ")";
  }
  auto store = docdb::kv::open_store(address).value();
  auto t = store->begin(true);
  std::string v;
  ASSERT_EQ(t->get("counter", &v), true);
  EXPECT_EQ(v, std::to_string(2 * 8 * increments));
}

// The definitions test runs this binary once more as the other node; this entry is what it runs.
// "next-write": one create warms its cached definitions, then after the other node's DEFINE INDEX
// one more create. "stream": creates records until told to stop.
TEST(EtcdTwoProcesses, DefinitionsWorker) {
  const char* address = std::getenv("KELV_DOCDB_DDL_WORKER");
  if (address == nullptr) GTEST_SKIP() << "the child process of the EtcdTwoProcesses definitions tests, which run it";
  const std::filesystem::path dir = std::getenv("KELV_DOCDB_DDL_DIR");
  const std::string mode = std::getenv("KELV_DOCDB_DDL_MODE");
  auto client = docdb::Client::connect(address);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  ASSERT_TRUE(client->use("app", "app"));
  auto wait_for = [&](const char* name) {
    for (int i = 0; i < 6000 && !std::filesystem::exists(dir / name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(dir / name);
  };
  auto touch = [&](const char* name) { std::ofstream(dir / name) << "x"; };
  if (mode == "next-write") {
    auto first = client->query("CREATE t:1 SET k = 1");
    ASSERT_TRUE(first && first->check()) << (first ? first->check().error().display() : first.error().display());
    touch("ready");
    ASSERT_TRUE(wait_for("go"));
    // Its cached definitions know no index; its first write after the other node's DDL must
    // still write the index entry, and succeed without the caller retrying.
    auto next = client->query("CREATE t:2 SET k = 2");
    ASSERT_TRUE(next && next->check()) << (next ? next->check().error().display() : next.error().display());
    return;
  }
  for (int i = 0; !std::filesystem::exists(dir / "stop") && i < 100000; ++i) {
    auto r = client->query("CREATE u SET k = $i", {{"i", docdb::Value(static_cast<std::int64_t>(i))}});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto c = r->check();
    ASSERT_TRUE(c || c.error().code() == docdb::DbErrorCode::Conflict) << c.error().display();
    if (i == 20) touch("ready");
  }
}

struct DefinitionsNode {
  std::filesystem::path dir;
  support::process::Child child;
};

// Starts the other node of the definitions tests in `mode`.
std::optional<DefinitionsNode> start_definitions_node(EtcdCluster& cluster, const std::string& address,
                                                      const std::string& mode) {
  DefinitionsNode node{cluster.folder() / ("ddl-" + mode), {}};
  std::filesystem::create_directories(node.dir);
  support::process::SpawnOptions o{.program = "/proc/self/exe", .args = {"--gtest_filter=EtcdTwoProcesses.DefinitionsWorker"}};
  o.env_add = {{"KELV_DOCDB_DDL_WORKER", address}, {"KELV_DOCDB_DDL_DIR", node.dir.string()}, {"KELV_DOCDB_DDL_MODE", mode}};
  o.out = support::process::Stream::to_file(node.dir / "worker.log");
  o.err_to_out = true;
  auto child = support::process::spawn(o);
  if (!child) {
    ADD_FAILURE() << child.error().display();
    return std::nullopt;
  }
  node.child = std::move(*child);
  for (int i = 0; i < 6000 && !std::filesystem::exists(node.dir / "ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(node.dir / "ready")) << "the other node never got ready (log in " << node.dir << ")";
  return node;
}

// Keys under `prefix` in the store at `address`.
int count_keys(const std::string& address, const std::string& prefix) {
  auto store = docdb::kv::open_store(address).value();
  auto t = store->begin(true);
  int n = 0;
  EXPECT_TRUE(t->scan(prefix, docdb::enc::prefix_end(prefix), {}, [&](std::string_view, std::string_view) { return ++n, true; }));
  return n;
}

// Runs `text` until it does not lose a conflict.
void run_until_committed(docdb::Client& client, const std::string& text) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto r = client.query(text);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto c = r->check();
    if (c) return;
    ASSERT_EQ(c.error().code(), docdb::DbErrorCode::Conflict) << c.error().display();
  }
  FAIL() << text << " kept conflicting";
}

// Two processes on one store, each with its cached definitions: an index one node defines gets
// the entries of the other node's next write (which knew no index when it began), and the
// entries of records the other node writes while the index is being built.
TEST(EtcdTwoProcesses, DefinitionsOfOneNodeReachTheOthersWrites) {
  auto cluster = start_cluster();
  ASSERT_NE(cluster, nullptr);
  const std::string address = cluster->address("definitions");
  const std::string db = docdb::enc::db_prefix("app", "app");
  auto client = docdb::Client::connect(address).value();
  ASSERT_TRUE(client.use("app", "app"));
  {
    auto node = start_definitions_node(*cluster, address, "next-write");
    ASSERT_TRUE(node.has_value());
    run_until_committed(client, "DEFINE INDEX by_k ON t FIELDS k");
    std::ofstream(node->dir / "go") << "x";
    auto status = node->child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->text() << " (log in " << node->dir << ")";
    EXPECT_EQ(count_keys(address, docdb::enc::index_prefix(db, "t", "by_k")), 2);
  }
  {
    auto node = start_definitions_node(*cluster, address, "stream");
    ASSERT_TRUE(node.has_value());
    run_until_committed(client, "DEFINE INDEX by_k ON u FIELDS k");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other node writes on with the index
    std::ofstream(node->dir / "stop") << "x";
    auto status = node->child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->text() << " (log in " << node->dir << ")";
    const int records = count_keys(address, docdb::enc::table_prefix(db, "u"));
    EXPECT_GT(records, 20);
    EXPECT_EQ(count_keys(address, docdb::enc::index_prefix(db, "u", "by_k")), records);
  }
  {
    // The same inside a transaction of the text's own (as migrations define their indexes).
    auto node = start_definitions_node(*cluster, address, "stream-again");
    ASSERT_TRUE(node.has_value());
    run_until_committed(client, "BEGIN; DEFINE INDEX by_k2 ON u FIELDS k; COMMIT;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(node->dir / "stop") << "x";
    auto status = node->child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->text() << " (log in " << node->dir << ")";
    const int records = count_keys(address, docdb::enc::table_prefix(db, "u"));
    EXPECT_EQ(count_keys(address, docdb::enc::index_prefix(db, "u", "by_k2")), records);
  }
}

// A fence that an index build left behind (its node died before replacing it) holds the
// database's writes only until its deadline; one past its deadline holds nothing.
TEST(EtcdTwoProcesses, AFenceLeftBehindHoldsWritesOnlyUntilItsDeadline) {
  auto cluster = start_cluster();
  ASSERT_NE(cluster, nullptr);
  const std::string address = cluster->address("fence");
  const std::string db = docdb::enc::db_prefix("app", "app");
  auto client = docdb::Client::connect(address).value();
  ASSERT_TRUE(client.use("app", "app"));
  run_until_committed(client, "CREATE t:0 SET k = 0");
  auto fence = [&](std::int64_t deadline_ms) {
    auto store = docdb::kv::open_store(address).value();
    auto t = store->begin(false);
    ASSERT_TRUE(t->put(docdb::enc::def_key(db, 'v', "", ""), fmt::format("fence {} dead-node", deadline_ms)));
    ASSERT_TRUE(t->commit());
  };
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // (deadline from now, whether it holds the write)
  const std::vector<std::pair<std::int64_t, bool>> cases{{-1000, false}, {4000, true}};
  int n = 1;
  for (const auto& [deadline, holds] : cases) {
    fence(now_ms() + deadline);
    const auto began = std::chrono::steady_clock::now();
    run_until_committed(client, fmt::format("CREATE t:{} SET k = {}", n, n));
    const auto waited = std::chrono::steady_clock::now() - began;
    if (holds) {
      EXPECT_GE(waited, std::chrono::milliseconds(3000)) << "a standing fence did not hold the write";
    } else {
      EXPECT_LT(waited, std::chrono::milliseconds(3000)) << "an expired fence held the write";
    }
    ++n;
  }
  EXPECT_EQ(count_keys(address, docdb::enc::table_prefix(db, "t")), 3);
}

// With etcd's authentication on, a store signs in with its login and every call carries the
// token; a wrong password or no login is refused clearly (the password never shows), a token
// the cluster forgot (its members restarted) is replaced by signing in again, and the user's
// rights are etcd's: keys outside its prefix are refused.
TEST(EtcdAuth, SignsInRefreshesItsTokenAndNeverShowsThePassword) {
  auto cluster = start_cluster();
  ASSERT_NE(cluster, nullptr);
  const std::string root = unique_root("auth");
  ASSERT_TRUE(cluster->enable_auth("app", "pa55-word", root + "/")) << "cannot enable auth";
  const std::string address = cluster->address(root);
  const docdb::kv::StoreLogin good{"app", "pa55-word"};
  auto store = docdb::kv::open_store(address, &good);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  EXPECT_TRUE((*store)->signed_in());
  ASSERT_TRUE(put(**store, "k", "v1"));

  const docdb::kv::StoreLogin wrong{"app", "not-the-pa55"};
  struct Case {
    const char* what;
    std::string address;
    const docdb::kv::StoreLogin* login;
    KvErrorCode code;
  };
  for (const Case& c : {Case{"wrong password", address, &wrong, KvErrorCode::Auth},
                        Case{"no login", cluster->address(root + "-nologin"), nullptr, KvErrorCode::Io}}) {
    auto refused = docdb::kv::open_store(c.address, c.login);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().code(), c.code) << c.what << ": " << refused.error().display();
    EXPECT_EQ(refused.error().display().find("pa55"), std::string::npos) << refused.error().display();
  }
  // Through the client, as the runtime opens its database: signed in, queries run.
  auto client = docdb::Client::connect_signed_in(address, 0, "app", "pa55-word");
  ASSERT_TRUE(client.has_value()) << client.error().display();
  ASSERT_TRUE(client->use("app", "app"));
  auto created = client->query("CREATE t:1 SET v = 1");
  ASSERT_TRUE(created && created->check());
  auto denied = docdb::Client::connect_signed_in(address + "-other", 0, "app", "wrong");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code(), docdb::DbErrorCode::Auth);

  // Simple tokens live in the members' memory: after a restart of every member the store's token
  // is unknown, and its next calls sign in again by themselves.
  ASSERT_TRUE(cluster->restart_all());
  ASSERT_TRUE(put(**store, "k", "v2"));
  auto t = (*store)->begin(true);
  std::string v;
  ASSERT_EQ(t->get("k", &v), true);
  EXPECT_EQ(v, "v2");
}


// Whether a member just spawned accepts connections on `port` before it ends (its port taken)
// or a ceiling that only stops a hung start passes.
bool listens_soon(support::process::Child& child, int port) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (auto ended = child.try_wait(); ended && *ended) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// etcds://: a member serving TLS that also asks for a client certificate. The store checks the
// member's certificate (against the CA file given; the system's trust store does not know the
// test CA, so without it the member is refused) and presents its own.
TEST(EtcdTls, TalksTlsWithTheMemberAndPresentsItsClientCertificate) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("docdb-etcd-tls-{}", ::getpid());
  std::filesystem::remove_all(dir);
  const std::string d = dir.string();
  ASSERT_EQ(std::system(fmt::format("sh '{}/tests/certs/make-test-certs.sh' '{}'", KELV_SOURCE_DIR, d).c_str()), 0);
  ASSERT_EQ(std::system(fmt::format("cd '{0}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-subj /CN=kelv-client -keyout client.key -out client.csr 2>/dev/null && "
                                    "printf 'extendedKeyUsage=clientAuth\\n' > client.cnf && "
                                    "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                                    "-extfile client.cnf -out client.pem 2>/dev/null && "
                                    // the member's certificate for its address (a host name would be
                                    // resolved through c-ares, which leaks at exit under the sanitizer)
                                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-subj /CN=127.0.0.1 -keyout ip.key -out ip.csr 2>/dev/null && "
                                    "printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > ip.cnf && "
                                    "openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                                    "-extfile ip.cnf -out ip.pem 2>/dev/null",
                                    d)
                            .c_str()),
            0);
  // The ports are free when picked but not held until etcd binds them: on a busy machine another
  // process may take one first, and that member ends at once. Such a start is made again on new
  // ports; a member that is running is waited for until it listens (a slow start is not a failure).
  int port = 0;
  std::optional<support::process::Child> member;
  for (int start = 0; start < 3 && !member; ++start) {
    port = support::testing::free_loopback_port();
    const int peer = support::testing::free_loopback_port();
    support::process::SpawnOptions o{.program = "etcd"};
    o.args = {"--name", "tls", "--data-dir", d + "/data",
              "--listen-client-urls", fmt::format("https://127.0.0.1:{}", port),
              "--advertise-client-urls", fmt::format("https://127.0.0.1:{}", port),
              "--cert-file", d + "/ip.pem", "--key-file", d + "/ip.key",
              "--client-cert-auth", "--trusted-ca-file", d + "/ca.pem",
              "--listen-peer-urls", fmt::format("http://127.0.0.1:{}", peer),
              "--initial-advertise-peer-urls", fmt::format("http://127.0.0.1:{}", peer),
              "--initial-cluster", fmt::format("tls=http://127.0.0.1:{}", peer)};
    o.out = support::process::Stream::to_file(dir / fmt::format("etcd-{}.log", start));
    o.err_to_out = true;
    o.in = support::process::Stream::null();
    auto child = support::process::spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    if (listens_soon(*child, port)) {
      member = std::move(*child);
    } else {
      (void)child->terminate(std::chrono::seconds(5));
      std::filesystem::remove_all(dir / "data");
    }
  }
  ASSERT_TRUE(member.has_value()) << "the etcd member never listened (logs in " << d << ")";
  const std::string base = fmt::format("etcds://127.0.0.1:{}/tls", port);
  const std::string trusted = base + "?ca=" + d + "/ca.pem&cert=" + d + "/client.pem&key=" + d + "/client.key";
  std::shared_ptr<docdb::kv::Store> store;
  {
    auto s = docdb::kv::open_store(trusted);
    ASSERT_TRUE(s.has_value()) << s.error().display() << " (log in " << d << ")";
    store = *s;
  }
  ASSERT_TRUE(put(*store, "k", "over tls"));
  auto t = store->begin(true);
  std::string v;
  ASSERT_EQ(t->get("k", &v), true);
  EXPECT_EQ(v, "over tls");

  auto untrusted = docdb::kv::open_store(base + "?cert=" + d + "/client.pem&key=" + d + "/client.key");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().code(), KvErrorCode::Io) << untrusted.error().display();
  for (auto bad : {"etcd://127.0.0.1:2379?ca=/x", "etcds://127.0.0.1:2379?cert=/x", "etcds://127.0.0.1:2379?pin=1"}) {
    auto a = docdb::kv::open_store(bad);
    ASSERT_FALSE(a.has_value()) << bad;
    EXPECT_EQ(a.error().code(), KvErrorCode::InvalidAddress) << bad;
  }
  auto missing = docdb::kv::open_store(base + "?ca=" + d + "/no-such.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("no-such.pem"), std::string::npos) << missing.error().display();
  (void)member->terminate(std::chrono::seconds(5));
  std::filesystem::remove_all(dir);
  // gRPC tears its channels down on threads of its own; a refused handshake's state may still be
  // on its way out when the process ends, which the leak checker reports. Wait for the teardown.
  store.reset();
  grpc_init();
  grpc_shutdown_blocking();
}

}  // namespace
