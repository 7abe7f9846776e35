// The etcd back end beyond the seam's common contract (kv_test.cpp runs that on etcd too): its
// addresses, the refusals of etcd's limits, compaction, members that die under write load, and
// two processes sharing one store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "docdb/kv.h"
#include "etcd_cluster.h"
#include "kv/backends.h"
#include "support/process.h"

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

// The counter test runs this binary twice more, as the two processes; this entry is what they run.
TEST(EtcdTwoProcesses, CounterWorker) {
  const char* address = std::getenv("KELV_DOCDB_COUNTER_WORKER");
  if (address == nullptr) return;  // only a child process of the test below does the work
  const int increments = std::atoi(std::getenv("KELV_DOCDB_COUNTER_INCREMENTS"));
  auto store = docdb::kv::open_store(address);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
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
  constexpr int kIncrements = 40;  // per thread
  std::vector<support::process::Child> children;
  for (int p = 0; p < 2; ++p) {
    support::process::SpawnOptions o{.program = "/proc/self/exe",
                                     .args = {"--gtest_filter=EtcdTwoProcesses.CounterWorker"}};
    o.env_add = {{"KELV_DOCDB_COUNTER_WORKER", address},
                 {"KELV_DOCDB_COUNTER_INCREMENTS", std::to_string(kIncrements)}};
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
  EXPECT_EQ(v, std::to_string(2 * 8 * kIncrements));
}

}  // namespace
