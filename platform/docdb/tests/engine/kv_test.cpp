#include "docdb/kv.h"

#include <gtest/gtest.h>
#include <rocksdb/file_system.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/table_properties.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_store.h"
#include "kv/backends.h"

namespace {

using docdb::kv::KvErrorCode;
using docdb::kv::ScanOptions;
using docdb::kv::Store;

std::string temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("docdb-kv-" + name + "-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string out = dir.string();
  for (std::size_t i = std::filesystem::temp_directory_path().string().size() + 1; i < out.size(); ++i) {
    if (out[i] == '/') out[i] = '_';
  }
  std::filesystem::remove_all(out);
  return out;
}

std::string fmt_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%05d", i);
  return b;
}

class KvBackends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    scratch_.emplace(GetParam());
    const std::string& address = scratch_->address();
    ASSERT_FALSE(address.empty());
    auto s = docdb::kv::open_store(address);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    store_ = *s;
  }
  void TearDown() override {
    store_.reset();
    scratch_.reset();
  }
  void put(const std::string& k, const std::string& v) {
    auto t = store_->begin(false);
    ASSERT_TRUE(t->put(k, v));
    ASSERT_TRUE(t->commit());
  }
  std::vector<std::string> keys(docdb::kv::Transaction& t, std::string_view b, std::string_view e, ScanOptions o) {
    std::vector<std::string> out;
    auto r = t.scan(b, e, o, [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return true;
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  std::optional<docdb::testing::ScratchStore> scratch_;
  std::shared_ptr<Store> store_;
};

TEST_P(KvBackends, GetPutDeleteAndOrderedScans) {
  for (auto k : {"a", "b1", "b2", "b3", "c"}) put(k, std::string("v") + k);
  auto t = store_->begin(false);
  std::string v;
  ASSERT_EQ(t->get("b2", &v), true);
  EXPECT_EQ(v, "vb2");
  EXPECT_EQ(t->get("zz", &v), false);
  // Own writes are visible to gets and merged into scans in both directions.
  ASSERT_TRUE(t->put("b25", "x"));
  ASSERT_TRUE(t->del("b1"));
  EXPECT_EQ(keys(*t, "b", "c", {}), (std::vector<std::string>{"b2", "b25", "b3"}));
  EXPECT_EQ(keys(*t, "b", "c", {.reverse = true}), (std::vector<std::string>{"b3", "b25", "b2"}));
  EXPECT_EQ(keys(*t, "b", "c", {.reverse = true, .limit = 2}), (std::vector<std::string>{"b3", "b25"}));
  EXPECT_EQ(keys(*t, "", "", {}), (std::vector<std::string>{"a", "b2", "b25", "b3", "c"}));
  EXPECT_EQ(keys(*t, "", "", {.reverse = true, .limit = 1}), (std::vector<std::string>{"c"}));
  ASSERT_TRUE(t->commit());
  auto r = store_->begin(true);
  EXPECT_EQ(r->get("b1", &v), false);
  EXPECT_EQ(keys(*r, "b", "b3", {}), (std::vector<std::string>{"b2", "b25"}));
  EXPECT_EQ(r->put("q", "q").error().code(), KvErrorCode::ReadOnly);
}

TEST_P(KvBackends, ScansCrossChunkBoundariesWithBufferedWrites) {
  auto w = store_->begin(false);
  for (int i = 0; i < 1000; i += 2) ASSERT_TRUE(w->put(fmt_key(i), "s"));
  ASSERT_TRUE(w->commit());
  auto t = store_->begin(false);
  for (int i = 1; i < 1000; i += 2) ASSERT_TRUE(t->put(fmt_key(i), "o"));
  for (int rev = 0; rev < 2; ++rev) {
    auto got = keys(*t, "", "", {.reverse = rev == 1});
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], fmt_key(rev ? 999 - i : i));
  }
}

// Scans announced with prefetch_scans give what they give without it: buffered writes merged,
// ranges longer than a chunk continued, a range announced but never scanned harmless, and the
// announced reads at the transaction's snapshot (a commit after them is not seen).
TEST_P(KvBackends, PrefetchedScansGiveWhatScansGive) {
  auto w = store_->begin(false);
  for (int i = 0; i < 600; i += 2) ASSERT_TRUE(w->put(fmt_key(i), "s"));
  ASSERT_TRUE(w->put("p1", "x"));
  ASSERT_TRUE(w->put("p3", "x"));
  ASSERT_TRUE(w->commit());
  auto t = store_->begin(false);
  ASSERT_TRUE(t->put("p2", "o"));
  ASSERT_TRUE(t->del("p3"));
  for (int i = 1; i < 600; i += 2) ASSERT_TRUE(t->put(fmt_key(i), "o"));
  const std::vector<std::pair<std::string, std::string>> ranges{{"p", "q"}, {fmt_key(0), fmt_key(600)}, {"r", "s"}};
  ASSERT_TRUE(t->prefetch_scans(ranges));
  put("p0", "later");  // committed by another transaction after the announced reads
  EXPECT_EQ(keys(*t, "p", "q", {}), (std::vector<std::string>{"p1", "p2"}));
  auto got = keys(*t, fmt_key(0), fmt_key(600), {});
  ASSERT_EQ(got.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], fmt_key(i));
  EXPECT_EQ(keys(*t, "p", "q", {}), (std::vector<std::string>{"p1", "p2"}));  // scanned again: read again
}

// Gets announced with prefetch_gets answer what gets answer: present and absent keys, the
// transaction's own writes, more keys than one request carries, all at the transaction's snapshot;
// and a key read that way is still checked at commit (another writer of it makes the commit fail).
TEST_P(KvBackends, PrefetchedGetsGiveWhatGetsGive) {
  auto w = store_->begin(false);
  for (int i = 0; i < 300; i += 2) ASSERT_TRUE(w->put(fmt_key(i), "v" + std::to_string(i)));
  ASSERT_TRUE(w->commit());
  auto t = store_->begin(false);
  ASSERT_TRUE(t->put(fmt_key(4), "own"));
  ASSERT_TRUE(t->del(fmt_key(6)));
  std::vector<std::string> wanted;
  for (int i = 0; i < 300; ++i) wanted.push_back(fmt_key(i));
  wanted.push_back(fmt_key(2));  // twice
  ASSERT_TRUE(t->prefetch_gets(wanted));
  put(fmt_key(1), "later");  // committed by another transaction after the announced reads
  std::string v;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    auto got = t->get(fmt_key(i), &v);
    ASSERT_TRUE(got.has_value());
    if (i == 4) {
      EXPECT_TRUE(*got);
      EXPECT_EQ(v, "own");
    } else if (i % 2 == 1 || i == 6) {
      EXPECT_FALSE(*got);
    } else {
      EXPECT_TRUE(*got);
      EXPECT_EQ(v, "v" + std::to_string(i));
    }
  }
  // Read again: the same answer.
  ASSERT_EQ(t->get(fmt_key(2), &v), true);
  EXPECT_EQ(v, "v2");
  put(fmt_key(8), "changed");  // a key this transaction read through the prefetch
  ASSERT_TRUE(t->put("other", "x"));
  auto c = t->commit();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code(), KvErrorCode::Conflict);
}

// A mark of key ranges moves with every commit that puts or deletes a key in them (a deletion
// alone too) and stays while commits write elsewhere, read only or roll back; a commit already
// under way when a range is first watched still moves its mark.
TEST_P(KvBackends, AMarkOfRangesMovesWithEveryWriteInThemAndOnlyThen) {
  const std::vector<docdb::kv::KeyRange> ranges{{"t/a", "t/b"}, {"u/", "u0"}};
  auto mark = [&] {
    auto m = store_->mark(ranges);
    EXPECT_TRUE(m.has_value()) << m.error().display();
    EXPECT_TRUE(m && m->has_value()) << "the back end gives no mark";
    return m && *m ? **m : docdb::kv::RangesMark{};
  };
  put("t/a1", "1");
  put("u/1", "1");
  put("u/2", "1");
  auto under_way = store_->begin(false);
  ASSERT_TRUE(under_way->put("u/3", "1"));
  auto before = mark();
  ASSERT_TRUE(under_way->commit());
  auto after = mark();
  EXPECT_NE(before, after) << "a commit under way when the ranges were first watched";
  struct Case {
    std::string what;
    std::function<void()> write;
    bool moves;
  };
  const std::vector<Case> cases{
      {"a put outside", [&] { put("x", "1"); }, false},
      {"a put at an end, which is outside", [&] { put("t/b", "1"); }, false},
      {"a new key inside", [&] { put("t/a2", "1"); }, true},
      {"a key inside rewritten", [&] { put("t/a1", "2"); }, true},
      {"a deletion alone",
       [&] {
         auto t = store_->begin(false);
         ASSERT_TRUE(t->del("u/1"));
         ASSERT_TRUE(t->commit());
       },
       true},
      {"a deletion and a put outside in one commit",
       [&] {
         auto t = store_->begin(false);
         ASSERT_TRUE(t->del("u/2"));
         ASSERT_TRUE(t->put("y", "1"));
         ASSERT_TRUE(t->commit());
       },
       true},
      {"a read only transaction",
       [&] {
         auto t = store_->begin(true);
         std::string v;
         ASSERT_TRUE(t->get("t/a1", &v));
         ASSERT_TRUE(t->commit());
       },
       false},
      {"a write inside rolled back",
       [&] {
         auto t = store_->begin(false);
         ASSERT_TRUE(t->put("t/a3", "1"));
         t->rollback();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto was = mark();
    c.write();
    const auto now = mark();
    if (c.moves)
      EXPECT_NE(was, now);
    else
      EXPECT_EQ(was, now);
  }
}

TEST_P(KvBackends, SnapshotReadsIgnoreLaterCommits) {
  put("k", "1");
  auto reader = store_->begin(true);
  std::string v;
  ASSERT_EQ(reader->get("k", &v), true);
  put("k", "2");
  put("n", "new");
  ASSERT_EQ(reader->get("k", &v), true);
  EXPECT_EQ(v, "1");
  EXPECT_EQ(reader->get("n", &v), false);
  EXPECT_EQ(keys(*reader, "", "", {}), (std::vector<std::string>{"k"}));
}

// Readers that begin with no write in between may share one snapshot; each still sees exactly
// the state as of its own first read, never a later commit, and a reader after a commit sees it.
TEST_P(KvBackends, ReadersBetweenWritesShareAStateAndNeverSeeLaterOnes) {
  put("k", "1");
  std::string v;
  auto first = store_->begin(true);
  auto second = store_->begin(true);
  ASSERT_EQ(first->get("k", &v), true);
  ASSERT_EQ(second->get("k", &v), true);
  put("k", "2");
  auto third = store_->begin(true);
  ASSERT_EQ(third->get("k", &v), true);
  EXPECT_EQ(v, "2");
  first.reset();  // releasing a shared state early leaves the others theirs
  ASSERT_EQ(second->get("k", &v), true);
  EXPECT_EQ(v, "1");
  put("k", "3");
  ASSERT_EQ(third->get("k", &v), true);
  EXPECT_EQ(v, "2");
  auto fourth = store_->begin(true);
  ASSERT_EQ(fourth->get("k", &v), true);
  EXPECT_EQ(v, "3");
}

// Readers on more threads than the store has snapshot shards, while a writer changes two keys
// together: every read-only transaction sees both from one state.
TEST_P(KvBackends, ReadersOnManyThreadsSeeWritesWhole) {
  {
    auto t = store_->begin(false);
    ASSERT_TRUE(t->put("pair/a", "0"));
    ASSERT_TRUE(t->put("pair/b", "0"));
    ASSERT_TRUE(t->commit());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 20; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto t = store_->begin(true);
        std::string a, b;
        if (!t->get("pair/a", &a).value_or(false) || !t->get("pair/b", &b).value_or(false) || a != b) torn.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    auto t = store_->begin(false);
    ASSERT_TRUE(t->put("pair/a", std::to_string(i)));
    ASSERT_TRUE(t->put("pair/b", std::to_string(i)));
    ASSERT_TRUE(t->commit());
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_P(KvBackends, ConflictsAreDetectedAndRetryable) {
  put("k", "1");
  auto a = store_->begin(false);
  auto b = store_->begin(false);
  std::string v;
  ASSERT_TRUE(a->get("k", &v));
  ASSERT_TRUE(b->get("k", &v));
  ASSERT_TRUE(a->put("k", "a"));
  ASSERT_TRUE(b->put("k", "b"));
  ASSERT_TRUE(a->commit());
  auto r = b->commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), KvErrorCode::Conflict);
  EXPECT_TRUE(docdb::kv::retryable(r.error()));
  auto check = store_->begin(true);
  ASSERT_EQ(check->get("k", &v), true);
  EXPECT_EQ(v, "a");
  // Two blind writers of one key conflict too: the loser keeps nothing.
  auto c = store_->begin(false);
  auto d = store_->begin(false);
  ASSERT_TRUE(c->put("w", "c"));
  ASSERT_TRUE(d->put("w", "d"));
  ASSERT_TRUE(d->put("other", "d"));
  ASSERT_TRUE(c->commit());
  EXPECT_FALSE(d->commit().has_value());
  auto check2 = store_->begin(true);
  EXPECT_EQ(check2->get("other", &v), false);
  EXPECT_GE(store_->stats().conflicts, 2u);
}

TEST_P(KvBackends, ConcurrentReadModifyWriteLosesNoUpdate) {
  put("counter", "0");
  constexpr int kThreads = 8;
  constexpr int kIncrements = 50;
  std::atomic<int> retries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        for (;;) {
          auto tx = store_->begin(false);
          std::string v;
          ASSERT_TRUE(tx->get("counter", &v).value());
          ASSERT_TRUE(tx->put("counter", std::to_string(std::stoi(v) + 1)));
          auto r = tx->commit();
          if (r) break;
          ASSERT_TRUE(docdb::kv::retryable(r.error())) << r.error().display();
          retries.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto tx = store_->begin(true);
  std::string v;
  ASSERT_TRUE(tx->get("counter", &v).value());
  EXPECT_EQ(std::stoi(v), kThreads * kIncrements);
  EXPECT_EQ(store_->stats().conflicts, static_cast<std::uint64_t>(retries.load()));
}

TEST_P(KvBackends, SnapshotsTakenDuringCommitsStillSeeTheirVersions) {
  put("k", "0");
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread writer([&] {
    for (int i = 1; i < 300; ++i) put("k", std::to_string(i));
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto t = store_->begin(true);
        std::string v;
        auto got = t->get("k", &v);
        if (!got || !*got) missing.fetch_add(1);
      }
    });
  }
  writer.join();
  for (auto& th : readers) th.join();
  EXPECT_EQ(missing.load(), 0);
}

// Writers race to create the same new keys while other keys are created and deleted around
// them (deletions erase entries, which the memory store's commits must notice): of the writers
// that saw a key absent, exactly one commits, the others get a retryable conflict, and nothing
// else is lost.
TEST_P(KvBackends, RacingCreatesOfOneKeyLetExactlyOneWin) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 200;
  std::atomic<int> next{0};
  std::vector<std::atomic<int>> winners(kKeys);
  std::atomic<int> other_failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        while (next.load() < i * kThreads) std::this_thread::yield();  // start each round together
        auto tx = store_->begin(false);
        std::string v;
        auto found = tx->get("race/" + fmt_key(i), &v);
        ASSERT_TRUE(found);
        const bool creates = !*found;  // a writer that began after the winner's commit only updates
        ASSERT_TRUE(tx->put("race/" + fmt_key(i), std::to_string(t)));
        ASSERT_TRUE(tx->put("side/" + fmt_key(i) + "/" + std::to_string(t), "x"));
        next.fetch_add(1);
        auto r = tx->commit();
        if (r) {
          if (creates) winners[i].fetch_add(1);
        } else if (!docdb::kv::retryable(r.error())) {
          other_failures.fetch_add(1);
        }
        auto del = store_->begin(false);
        ASSERT_TRUE(del->del("side/" + fmt_key(i) + "/" + std::to_string(t)));
        ASSERT_TRUE(del->commit());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other_failures.load(), 0);
  auto tx = store_->begin(true);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(winners[i].load(), 1) << "key " << i;
    std::string v;
    EXPECT_TRUE(tx->get("race/" + fmt_key(i), &v).value());
  }
  int side = 0;
  ASSERT_TRUE(tx->scan("side/", "side0", {}, [&](std::string_view, std::string_view) { return ++side, true; }));
  EXPECT_EQ(side, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, KvBackends, ::testing::Values("memory", "rocksdb", "etcd"),
                         [](const auto& info) { return info.param; });

TEST(KvStore, RejectsUnknownAddresses) {
  for (auto a : {"postgres://x", "rocksdb://", "", "file:/tmp/x"}) {
    auto s = docdb::kv::open_store(a);
    ASSERT_FALSE(s.has_value()) << a;
    EXPECT_EQ(s.error().code(), KvErrorCode::InvalidAddress);
  }
}

TEST(KvStore, OneOpenStorePerPath) {
  auto dir = temp_dir("reg");
  auto a = docdb::kv::open_store("rocksdb://" + dir).value();
  auto b = docdb::kv::open_store("rocksdb://" + dir + "/../" + std::filesystem::path(dir).filename().string()).value();
  EXPECT_EQ(a.get(), b.get());
  auto m1 = docdb::kv::open_store("memory").value();
  auto m2 = docdb::kv::open_store("memory").value();
  EXPECT_NE(m1.get(), m2.get());
  a.reset();
  b.reset();
  // Once every handle is gone the path can be opened again (the folder lock was released).
  auto c = docdb::kv::open_store("rocksdb://" + dir);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  c->reset();
  std::filesystem::remove_all(dir);
}

TEST(KvStore, EveryRocksCommitSyncsTheLogAndConcurrentCommitsShareSyncs) {
  auto dir = temp_dir("sync");
  auto store = docdb::kv::open_store("rocksdb://" + dir).value();
  auto before = store->stats();
  for (int i = 0; i < 20; ++i) {
    auto t = store->begin(false);
    ASSERT_TRUE(t->put("k" + std::to_string(i), "v"));
    ASSERT_TRUE(t->commit());
  }
  auto after = store->stats();
  EXPECT_EQ(after.commits - before.commits, 20u);
  EXPECT_GE(after.wal_syncs - before.wal_syncs, 20u);
  // A read-only transaction or one without writes syncs nothing.
  {
    auto t = store->begin(false);
    std::string v;
    ASSERT_TRUE(t->get("k1", &v));
    ASSERT_TRUE(t->commit());
  }
  EXPECT_EQ(store->stats().wal_syncs, after.wal_syncs);
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto tx = store->begin(false);
        ASSERT_TRUE(tx->put("t" + std::to_string(t) + "-" + std::to_string(i), "v"));
        ASSERT_TRUE(tx->commit());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto end = store->stats();
  EXPECT_EQ(end.commits - after.commits, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_GE(end.wal_syncs - after.wal_syncs, 1u);
  EXPECT_LE(end.wal_syncs - after.wal_syncs, static_cast<std::uint64_t>(kThreads * kEach));
  store.reset();
  std::filesystem::remove_all(dir);
}

// Reopening replays the log into a table file. That file must carry a bloom filter, or every
// lookup of a missing key reads a data block of each table file whose key range holds it.
TEST(KvStore, TableFilesCarryABloomFilter) {
  auto dir = temp_dir("bloom");
  {
    auto store = docdb::kv::open_store("rocksdb://" + dir).value();
    auto t = store->begin(false);
    for (int i = 0; i < 1000; i += 2) ASSERT_TRUE(t->put(fmt_key(i), "v"));
    ASSERT_TRUE(t->commit());
  }
  auto store = docdb::kv::open_store("rocksdb://" + dir).value();
  std::vector<std::string> tables;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".sst") tables.push_back(e.path().string());
  ASSERT_FALSE(tables.empty()) << "reopening wrote no table file";
  for (const auto& file : tables) {
    rocksdb::SstFileReader reader{rocksdb::Options{}};
    ASSERT_TRUE(reader.Open(file).ok()) << file;
    auto props = reader.GetTableProperties();
    EXPECT_GT(props->filter_size, 0u) << file;
    EXPECT_NE(props->filter_policy_name.find("bloom"), std::string::npos) << props->filter_policy_name;
  }
  // The filter changes no answer: present keys are found, the missing ones between them are not.
  auto t = store->begin(true);
  std::string v;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(t->get(fmt_key(i), &v), i % 2 == 0) << fmt_key(i);
  t.reset();
  store.reset();
  std::filesystem::remove_all(dir);
}

// What a store keeps in memory stays bounded however much it holds: 48 MiB of records, many
// more keys than one table file's index and filter take, leave its memtables and block cache
// under a fixed bound, and every record is still read back.
TEST(KvStore, MemoryKeptStaysBoundedAsTheStoreGrows) {
  auto dir = temp_dir("bounded");
  auto store = docdb::kv::open_store("rocksdb://" + dir).value();
  const std::string value(480, 'v');
  constexpr int kRecords = 100'000, kPerCommit = 500;
  std::uint64_t most = 0;
  for (int i = 0; i < kRecords; i += kPerCommit) {
    auto t = store->begin(false);
    for (int k = i; k < i + kPerCommit; ++k) ASSERT_TRUE(t->put(fmt_key(k), value));
    ASSERT_TRUE(t->commit());
    most = std::max(most, store->stats().held_bytes);
  }
  EXPECT_GT(most, 0u);
  EXPECT_LT(most, std::uint64_t{16} << 20) << "bytes held for 48 MiB of records";
  auto t = store->begin(true);
  std::string v;
  for (int k = 0; k < kRecords; k += 997) {
    ASSERT_EQ(t->get(fmt_key(k), &v), true) << fmt_key(k);
    EXPECT_EQ(v, value);
  }
  t.reset();
  store.reset();
  std::filesystem::remove_all(dir);
}

// Runs `child` in a forked process that reports through a pipe and is then killed with SIGKILL.
void run_and_kill(const std::function<void(int fd)>& child) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(KvStore, CommittedWritesSurviveSigkillAndUncommittedOnesVanish) {
  auto dir = temp_dir("kill");
  run_and_kill([&](int fd) {
    auto store = docdb::kv::open_store("rocksdb://" + dir).value();
    auto t = store->begin(false);
    (void)t->put("committed", "yes");
    if (!t->commit()) ::_exit(3);
    auto open = store->begin(false);
    (void)open->put("uncommitted", "no");
    (void)open->put("committed", "overwritten");
    (void)!::write(fd, "x", 1);
    for (;;) ::pause();
  });
  auto store = docdb::kv::open_store("rocksdb://" + dir);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  auto t = (*store)->begin(true);
  std::string v;
  ASSERT_EQ(t->get("committed", &v), true);
  EXPECT_EQ(v, "yes");
  EXPECT_EQ(t->get("uncommitted", &v), false);
  t.reset();
  store->reset();
  std::filesystem::remove_all(dir);
}

std::vector<std::uintmax_t> log_sizes(const std::string& dir) {
  std::vector<std::uintmax_t> sizes;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".log") sizes.push_back(e.file_size());
  }
  return sizes;
}

// The store keeps its write-ahead log's size ahead of the log by zero-filling the next megabyte,
// so a process killed mid-log leaves a log with a zero-filled tail. Everything committed must
// come back from such a log, the store must take new commits after it, and a log closed normally
// must lose its tail.
TEST(KvStore, ALogWithAZeroFilledTailRecoversEveryCommit) {
  auto dir = temp_dir("presized");
  constexpr int kCommits = 2500;  // about 1.5 MB of log: past the first zero-filled megabyte
  const std::string value(500, 'v');
  run_and_kill([&](int fd) {
    auto store = docdb::kv::open_store("rocksdb://" + dir).value();
    for (int i = 0; i < kCommits; ++i) {
      auto t = store->begin(false);
      (void)t->put(fmt_key(i), value + std::to_string(i));
      if (!t->commit()) ::_exit(3);
    }
    (void)!::write(fd, "x", 1);
    for (;;) ::pause();
  });
  // The killed process's log ends in zeros up to a whole megabyte.
  bool zero_tail = false;
  for (auto size : log_sizes(dir)) zero_tail = zero_tail || (size > 0 && size % (1 << 20) == 0);
  EXPECT_TRUE(zero_tail);
  for (int round = 0; round < 2; ++round) {
    auto store = docdb::kv::open_store("rocksdb://" + dir);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    auto t = (*store)->begin(true);
    std::string v;
    for (int i = 0; i < kCommits; i += 97) {
      ASSERT_EQ(t->get(fmt_key(i), &v), true) << i;
      EXPECT_EQ(v, value + std::to_string(i));
    }
    ASSERT_EQ(t->get(fmt_key(kCommits - 1), &v), true);
    EXPECT_EQ(t->get("after-recovery", &v), round == 1);
    t.reset();
    if (round == 0) {
      auto w = (*store)->begin(false);
      ASSERT_TRUE(w->put("after-recovery", "yes"));
      ASSERT_TRUE(w->commit());
    }
    store->reset();
    // Closed normally: no log keeps zeros beyond its end.
    for (auto size : log_sizes(dir)) {
      if (size > 0) {
        EXPECT_NE(size % (1 << 20), 0u) << size;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// A file system whose write-ahead logs fail their writes while `full` is set, as a full disk does.
class FullDiskFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  FullDiskFile(std::unique_ptr<rocksdb::FSWritableFile> f, std::shared_ptr<std::atomic<bool>> full)
      : FSWritableFileOwnerWrapper(std::move(f)), full_(std::move(full)) {}
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           rocksdb::IODebugContext* d) override {
    if (*full_) return rocksdb::IOStatus::NoSpace("no space left on device");
    return FSWritableFileOwnerWrapper::Append(data, o, d);
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           const rocksdb::DataVerificationInfo& v, rocksdb::IODebugContext* d) override {
    if (*full_) return rocksdb::IOStatus::NoSpace("no space left on device");
    return FSWritableFileOwnerWrapper::Append(data, o, v, d);
  }

 private:
  std::shared_ptr<std::atomic<bool>> full_;
};

class FullDiskFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  explicit FullDiskFileSystem(std::shared_ptr<std::atomic<bool>> full)
      : FileSystemWrapper(rocksdb::FileSystem::Default()), full_(std::move(full)) {}
  const char* Name() const override { return "FullDiskFileSystem"; }
  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    auto s = FileSystemWrapper::NewWritableFile(f, o, r, d);
    if (s.ok() && f.ends_with(".log")) *r = std::make_unique<FullDiskFile>(std::move(*r), full_);
    return s;
  }

 private:
  std::shared_ptr<std::atomic<bool>> full_;
};

// Once a log write failed, RocksDB's writer for that log is broken, and appending to it again
// (RocksDB resumes writes by itself once space is back) aborts the process in this RocksDB build.
// The store must refuse every later commit instead, keep serving reads, and close cleanly.
TEST(KvStore, AFailedLogWriteFencesTheStoreUntilItIsReopened) {
  auto dir = temp_dir("walfail");
  std::filesystem::create_directories(dir);
  const std::string path = std::filesystem::canonical(dir).string();
  auto full = std::make_shared<std::atomic<bool>>(false);
  {
    auto opened = docdb::kv::open_rocksdb_store(path, std::make_shared<FullDiskFileSystem>(full));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto store = *opened;
    auto write = [&](const std::string& key) {
      auto t = store->begin(false);
      EXPECT_TRUE(t->put(key, "v"));
      return t->commit();
    };
    ASSERT_TRUE(write("before"));
    *full = true;
    // While the disk stays full, RocksDB resumes on its own between commits.
    for (int i = 0; i < 5; ++i) {
      auto failed = write("during" + std::to_string(i));
      ASSERT_FALSE(failed.has_value()) << i;
      EXPECT_EQ(failed.error().code(), KvErrorCode::Io);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *full = false;  // space is back: the store must still refuse writes
    for (int i = 0; i < 20; ++i) {
      auto r = write("after" + std::to_string(i));
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error().code(), KvErrorCode::Io);
      EXPECT_NE(r.error().display().find("write-ahead log"), std::string::npos) << r.error().display();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto r = store->begin(true);
    std::string v;
    EXPECT_EQ(r->get("before", &v), true);
  }
  auto store = docdb::kv::open_store("rocksdb://" + path);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  auto t = (*store)->begin(false);
  std::string v;
  EXPECT_EQ(t->get("before", &v), true);
  EXPECT_EQ(t->get("during0", &v), false);
  EXPECT_EQ(t->get("after0", &v), false);
  ASSERT_TRUE(t->put("reopened", "v"));
  EXPECT_TRUE(t->commit());
  t.reset();
  store->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Commits of the memory store run in parallel (one lock per written key, no store-wide lock) and
// readers walk its keys without a lock. Writers move amounts between accounts (read two, write
// two) while others insert and delete fresh keys among them; readers scan forwards and backwards
// and must always see the total that every commit keeps, and the final total is exact.
TEST(MemoryStore, ParallelCommitsKeepEveryReaderConsistent) {
  auto store = docdb::kv::open_store("memory").value();
  constexpr int kAccounts = 64;
  constexpr int kStart = 1000;
  {
    auto t = store->begin(false);
    for (int i = 0; i < kAccounts; ++i) ASSERT_TRUE(t->put("acct/" + fmt_key(i), std::to_string(kStart)));
    ASSERT_TRUE(t->commit());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> committed{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      std::uint32_t x = 12345u + static_cast<std::uint32_t>(w);
      for (int i = 0; i < 3000; ++i) {
        x = x * 1664525u + 1013904223u;
        const int a = static_cast<int>(x % kAccounts), b = static_cast<int>((x >> 8) % kAccounts);
        if (a == b) continue;
        auto t = store->begin(false);
        std::string va, vb;
        if (!t->get("acct/" + fmt_key(a), &va).value_or(false) || !t->get("acct/" + fmt_key(b), &vb).value_or(false)) {
          failures.fetch_add(1);
          continue;
        }
        (void)t->put("acct/" + fmt_key(a), std::to_string(std::stol(va) - 1));
        (void)t->put("acct/" + fmt_key(b), std::to_string(std::stol(vb) + 1));
        auto r = t->commit();
        if (r) {
          committed.fetch_add(1);
        } else if (!docdb::kv::retryable(r.error())) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {  // keys around and between the accounts come and go
        const std::string k = "acct/" + fmt_key(i % kAccounts) + "/" + std::to_string(w) + "/" + std::to_string(i);
        const std::string other = "acct" + std::string(1, static_cast<char>('0' + w)) + std::to_string(i);
        auto t = store->begin(false);
        (void)t->put(k + "x", "0");
        (void)t->put(other, "0");
        if (!t->commit()) failures.fetch_add(1);
        auto d = store->begin(false);
        (void)d->del(k + "x");
        if (!d->commit()) failures.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        auto t = store->begin(true);
        // the extra keys under an account hold 0 and sort inside the scanned range, so they
        // must be skipped by count: read accounts only
        long sum = 0;
        int seen = 0;
        auto ok = t->scan("acct/", "acct0", ScanOptions{r % 2 == 1, 0}, [&](std::string_view k, std::string_view v) {
          if (k.size() == std::string("acct/k00000").size()) {
            sum += std::stol(std::string(v));
            ++seen;
          }
          return true;
        });
        if (!ok || seen != kAccounts || sum != long{kAccounts} * kStart) torn.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(committed.load(), 0);
  auto t = store->begin(true);
  long sum = 0;
  int extra = 0;
  ASSERT_TRUE(t->scan("acct/", "acct0", {}, [&](std::string_view k, std::string_view v) {
    if (k.size() == std::string("acct/k00000").size()) {
      sum += std::stol(std::string(v));
    } else {
      ++extra;
    }
    return true;
  }));
  EXPECT_EQ(sum, long{kAccounts} * kStart);
  EXPECT_EQ(extra, 0);  // every key inserted under an account was deleted again
  EXPECT_EQ(store->stats().commits, static_cast<std::uint64_t>(committed.load()) + 1 + 4 * 2000 * 2);
}

}  // namespace
