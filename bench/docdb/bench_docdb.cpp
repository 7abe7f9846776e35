// Ops/s of the database's hot paths, each next to its physical limit measured in the same run:
//   point select by id     vs raw RocksDB Get of the same key
//   indexed equality select
//   create with three indexes  vs a synced Put of the same record (raw RocksDB, and through
//                              the storage seam with the engine's log handling: the better one)
//   three-hop graph traversal
// on "memory" and "rocksdb://", sequentially and with 16 threads (16 requests in flight).
// The summary after the run prints each figure as a ratio to its raw baseline.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <rocksdb/db.h>
#include <rocksdb/perf_level.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <filesystem>
#include <map>
#include <mutex>

#include "docdb/client.h"
#include "docdb/kv.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "encoding/keys.h"
#include "encoding/value_codec.h"

namespace {

constexpr int kRecords = 10000;

std::string bench_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("docdb-bench-" + name);
  return dir.string();
}

// One prepared database per back end, shared by every benchmark of it.
docdb::Client& database(bool rocks) {
  static std::mutex mutex;
  // Never destroyed: closing the stores from static destructors at exit raced the library's own
  // statics and crashed the process after the figures were printed (and lost them in a pipe).
  static auto& clients = *new std::map<bool, docdb::Client>();
  std::lock_guard lock(mutex);
  if (auto it = clients.find(rocks); it != clients.end()) return it->second;
  std::string address = "memory";
  if (rocks) {
    std::filesystem::remove_all(bench_dir("engine"));
    address = "rocksdb://" + bench_dir("engine");
  }
  auto c = docdb::Client::connect(address).value();
  (void)c.use("bench", "bench");
  (void)c.query(
      "DEFINE INDEX by_k ON item FIELDS k; DEFINE INDEX by_a ON made FIELDS a; DEFINE INDEX by_b ON made FIELDS b;"
      "DEFINE INDEX by_c ON made FIELDS c UNIQUE;");
  for (int i = 0; i < kRecords; i += 500) {
    std::string text = "BEGIN;";
    for (int j = i; j < i + 500; ++j) {
      text += "CREATE item:" + std::to_string(j) + " SET k = " + std::to_string(j) + ", name = 'item " +
              std::to_string(j) + "';";
    }
    text += "COMMIT;";
    (void)c.query(text);
  }
  // A three-hop chain per start node: n:i -> e1 -> a:i -> e2 -> b:i -> e3 -> c:i
  for (int i = 0; i < 1000; i += 250) {
    std::string text = "BEGIN;";
    for (int j = i; j < i + 250; ++j) {
      auto s = std::to_string(j);
      text += "CREATE n:" + s + "; CREATE a:" + s + "; CREATE b:" + s + "; CREATE c:" + s + " SET v = " + s + ";";
      text += "RELATE n:" + s + "->e1->a:" + s + "; RELATE a:" + s + "->e2->b:" + s + "; RELATE b:" + s + "->e3->c:" + s + ";";
    }
    text += "COMMIT;";
    (void)c.query(text);
  }
  return clients.emplace(rocks, std::move(c)).first->second;
}

rocksdb::DB* raw_db() {
  static rocksdb::DB* db = [] {
    std::filesystem::remove_all(bench_dir("raw"));
    rocksdb::Options o;
    o.create_if_missing = true;
    rocksdb::DB* d = nullptr;
    (void)rocksdb::DB::Open(o, bench_dir("raw"), &d);
    std::string prefix = docdb::enc::db_prefix("bench", "bench");
    for (int i = 0; i < kRecords; ++i) {
      docdb::Value rec = docdb::Object{{"id", docdb::Value(docdb::make_record_id("item", i))}, {"k", docdb::Value(i)}};
      (void)d->Put({}, docdb::enc::record_key(prefix, docdb::make_record_id("item", i)), docdb::enc::encode_record(rec));
    }
    return d;
  }();
  return db;
}

std::atomic<std::uint64_t> counter{0};

void BM_RawRocksGet(benchmark::State& state) {
  auto* db = raw_db();
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);  // as the engine's store runs
  std::string prefix = docdb::enc::db_prefix("bench", "bench");
  std::string value;
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto key = docdb::enc::record_key(prefix, docdb::make_record_id("item", static_cast<std::int64_t>(i++ % kRecords)));
    auto s = db->Get({}, key, &value);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRocksPutSynced(benchmark::State& state) {
  auto* db = raw_db();
  std::string prefix = docdb::enc::db_prefix("bench", "bench");
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);  // as the engine's store runs
  rocksdb::WriteOptions wo;
  wo.sync = true;
  docdb::Value rec = docdb::Object{{"a", docdb::Value(1)}, {"b", docdb::Value(2)}, {"c", docdb::Value(3)}};
  auto value = docdb::enc::encode_record(rec);
  for (auto _ : state) {
    auto key = docdb::enc::record_key(prefix, docdb::make_record_id("made", static_cast<std::int64_t>(counter++)));
    auto s = db->Put(wo, key, value);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

// A synced put of the same record through the storage seam, one per transaction: the same
// write-ahead-log handling as the engine's commits (presized logs, pipelined writes), without the
// engine. The plain RocksDB put above runs with RocksDB's defaults.
void BM_StorePutSynced(benchmark::State& state) {
  static docdb::kv::Store* store = [] {  // never closed, like the clients above
    std::filesystem::remove_all(bench_dir("store"));
    return new std::shared_ptr<docdb::kv::Store>(docdb::kv::open_store("rocksdb://" + bench_dir("store")).value());
  }()->get();
  std::string prefix = docdb::enc::db_prefix("bench", "bench");
  docdb::Value rec = docdb::Object{{"a", docdb::Value(1)}, {"b", docdb::Value(2)}, {"c", docdb::Value(3)}};
  auto value = docdb::enc::encode_record(rec);
  for (auto _ : state) {
    auto key = docdb::enc::record_key(prefix, docdb::make_record_id("made", static_cast<std::int64_t>(counter++)));
    auto t = store->begin(false);
    (void)t->put(key, value);
    auto r = t->commit();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PointSelectApi(benchmark::State& state, bool rocks) {
  auto& db = database(rocks);
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto r = db.select(docdb::make_record_id("item", static_cast<std::int64_t>(i++ % kRecords)));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PointSelectQuery(benchmark::State& state, bool rocks) {
  auto& db = database(rocks);
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto r = db.query("SELECT * FROM $id", {{"id", docdb::Value(docdb::make_record_id("item", static_cast<std::int64_t>(i++ % kRecords)))}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Two phases per round, run by the benchmark's threads between barriers, so both phases see the
// same machine (separate benchmarks seconds apart compare two machines: the raw Get alone moved
// between 3.3 and 7.0 million per second from run to run, a synced put by a factor of three).
// A phase's threads each do `ops` operations (`alone`: thread 0 only, the others wait). Gives, on
// thread 0, the two phases' rates (operations per second, all threads) of every round.
struct Phase {
  std::size_t ops;
  bool alone;
  std::function<void(std::uint64_t& i)> op;
};
std::vector<std::pair<double, double>> same_rounds(benchmark::State& state, int rounds, const Phase& a, const Phase& b) {
  const int threads = state.threads();
  // One barrier per run, made by the first thread to arrive; the others wait until it exists.
  static std::unique_ptr<std::barrier<std::function<void()>>> barrier;
  static std::vector<std::chrono::steady_clock::time_point> marks;
  static std::atomic<int> arrived{0};
  static std::atomic<bool> ready{false};
  if (arrived.fetch_add(1) == 0) {
    marks.clear();
    barrier = std::make_unique<std::barrier<std::function<void()>>>(
        threads, std::function<void()>([] { marks.push_back(std::chrono::steady_clock::now()); }));
    ready.store(true);
  } else {
    while (!ready.load()) std::this_thread::yield();
  }
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  auto run = [&](const Phase& p) {
    if (p.alone && state.thread_index() != 0) return;
    for (std::size_t n = 0; n < p.ops; ++n) p.op(i);
  };
  for (auto _ : state) {
    barrier->arrive_and_wait();
    for (int round = 0; round < rounds; ++round) {
      run(a);
      barrier->arrive_and_wait();
      run(b);
      barrier->arrive_and_wait();
    }
  }
  std::vector<std::pair<double, double>> rates;
  if (state.thread_index() == 0) {
    // marks: start, then per round the end of its first phase and the end of its second.
    auto rate = [&](const Phase& p, std::size_t from) {
      double seconds = std::chrono::duration<double>(marks[from + 1] - marks[from]).count();
      return static_cast<double>(p.ops * static_cast<std::size_t>(p.alone ? 1 : threads)) / seconds;
    };
    for (int round = 0; round < rounds; ++round) {
      rates.emplace_back(rate(a, 2 * static_cast<std::size_t>(round)), rate(b, 2 * static_cast<std::size_t>(round) + 1));
    }
  }
  // Every thread passed the last barrier: the next run starts afresh.
  barrier->arrive_and_wait();
  if (state.thread_index() == 0) {
    ready.store(false);
    arrived.store(0);
  }
  return rates;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The per-round ratios as counters: their median under `key` (with the worst round) and both
// phases' median rates. `cost`: the first phase's rate over the second's (a baseline against the
// engine; worst is highest); otherwise the second's over the first's (worst is lowest).
void report_rounds(benchmark::State& state, const std::vector<std::pair<double, double>>& rates, const char* key,
                   bool cost, const char* first, const char* second) {
  if (state.thread_index() != 0) return;
  std::vector<double> ratios, a, b;
  for (auto [x, y] : rates) {
    ratios.push_back(cost ? x / y : y / x);
    a.push_back(x);
    b.push_back(y);
  }
  state.counters[key] = median(ratios);
  state.counters[std::string(first) + "_per_s"] = median(a);
  state.counters[std::string(second) + "_per_s"] = median(b);
  state.counters["worst_round"] = cost ? *std::max_element(ratios.begin(), ratios.end())
                                       : *std::min_element(ratios.begin(), ratios.end());
}

// A point select through a text (or Client::select) against a raw Get of the same key.
void BM_PointSelectVsGet(benchmark::State& state, bool api) {
  auto& db = database(true);
  auto* raw = raw_db();
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);  // as the engine's store runs
  const std::string prefix = docdb::enc::db_prefix("bench", "bench");
  std::string value;
  Phase gets{20000, false, [&](std::uint64_t& i) {
               auto key = docdb::enc::record_key(prefix, docdb::make_record_id("item", static_cast<std::int64_t>(i++ % kRecords)));
               benchmark::DoNotOptimize(raw->Get({}, key, &value));
             }};
  Phase selects{5000, false, [&](std::uint64_t& i) {
                  auto id = docdb::make_record_id("item", static_cast<std::int64_t>(i++ % kRecords));
                  if (api) {
                    benchmark::DoNotOptimize(db.select(id));
                  } else {
                    benchmark::DoNotOptimize(db.query("SELECT * FROM $id", {{"id", docdb::Value(id)}}));
                  }
                }};
  report_rounds(state, same_rounds(state, 15, gets, selects), "cost_vs_base", true, "get", "select");
  state.SetItemsProcessed(5000 * 15);
}

std::atomic<std::uint64_t> same_round_creates{0};
docdb::Params create_params() {
  return {{"n", docdb::Value(static_cast<std::int64_t>(same_round_creates++))}};
}
constexpr const char* kCreateText = "CREATE made SET a = $n, b = $n % 10, c = $n";

// Creates with three indexes on RocksDB against a synced put of the same record through the
// storage seam (one per transaction, the engine's log handling without the engine), both with
// all threads: the disk's sync latency drifts within minutes, so both are measured in each round.
void BM_CreateVsPutSynced(benchmark::State& state) {
  auto& db = database(true);
  static docdb::kv::Store* store = [] {  // never closed, like the clients above
    std::filesystem::remove_all(bench_dir("store-rounds"));
    return new std::shared_ptr<docdb::kv::Store>(docdb::kv::open_store("rocksdb://" + bench_dir("store-rounds")).value());
  }()->get();
  const std::string prefix = docdb::enc::db_prefix("bench", "bench");
  const auto value = docdb::enc::encode_record(docdb::Object{{"a", docdb::Value(1)}, {"b", docdb::Value(2)}, {"c", docdb::Value(3)}});
  Phase puts{300, false, [&](std::uint64_t&) {
               auto key = docdb::enc::record_key(prefix, docdb::make_record_id("made", static_cast<std::int64_t>(counter++)));
               auto t = store->begin(false);
               (void)t->put(key, value);
               benchmark::DoNotOptimize(t->commit());
             }};
  Phase creates{300, false, [&](std::uint64_t&) { benchmark::DoNotOptimize(db.query(kCreateText, create_params())); }};
  report_rounds(state, same_rounds(state, 9, puts, creates), "cost_vs_base", true, "put", "create");
  state.SetItemsProcessed(300 * 9);
}

// Creates in memory by one thread alone against all threads together, in the same rounds: how
// writers on one store scale. The figure is the median over the rounds of all threads' rate over
// one thread's.
void BM_CreatesScaleInMemory(benchmark::State& state) {
  auto& db = database(false);
  Phase one{20000, true, [&](std::uint64_t&) { benchmark::DoNotOptimize(db.query(kCreateText, create_params())); }};
  Phase all{20000, false, [&](std::uint64_t&) { benchmark::DoNotOptimize(db.query(kCreateText, create_params())); }};
  report_rounds(state, same_rounds(state, 7, one, all), "scale", false, "one", "all");
  state.SetItemsProcessed(20000 * 7);
}

void BM_IndexedSelect(benchmark::State& state, bool rocks) {
  auto& db = database(rocks);
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto r = db.query("SELECT * FROM item WHERE k = $k", {{"k", docdb::Value(static_cast<std::int64_t>(i++ % kRecords))}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CreateThreeIndexes(benchmark::State& state, bool rocks) {
  auto& db = database(rocks);
  // The same store the client uses (one store per path per process), for its sync count.
  std::shared_ptr<docdb::kv::Store> store;
  if (rocks) store = docdb::kv::open_store("rocksdb://" + bench_dir("engine")).value();
  docdb::kv::StoreStats before;
  if (store) before = store->stats();
  for (auto _ : state) {
    auto n = static_cast<std::int64_t>(counter++);
    auto r = db.query("CREATE made SET a = $n, b = $n % 10, c = $n", {{"n", docdb::Value(n)}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (rocks && state.thread_index() == 0) {
    // Commits per write-ahead-log sync, over all threads of this run (how well commits share syncs).
    auto after = store->stats();
    auto syncs = after.wal_syncs - before.wal_syncs;
    state.counters["commits_per_sync"] =
        syncs == 0 ? 0.0 : static_cast<double>(after.commits - before.commits) / static_cast<double>(syncs);
  }
}

void BM_Traversal3(benchmark::State& state, bool rocks) {
  auto& db = database(rocks);
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 13;
  for (auto _ : state) {
    auto r = db.query("SELECT VALUE ->e1->a->e2->b->e3->c.v FROM ONLY $n",
                      {{"n", docdb::Value(docdb::make_record_id("n", static_cast<std::int64_t>(i++ % 1000)))}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- etcd: the query engine against the raw etcd calls each operation needs ----------------------
//
// With DOCDB_BENCH_ETCD set to an etcd address (bench/docdb/run.sh starts a member on loopback),
// the same operations run on an etcd store with 16 requests in flight, each next to the raw
// Range or Txn calls it cannot do without, made from this process over gRPC to the same member.

constexpr int kEtcdRecords = 1000;

const char* etcd_address() { return std::getenv("DOCDB_BENCH_ETCD"); }

docdb::Client& etcd_database() {
  static docdb::Client* client = [] {
    auto c = new docdb::Client(docdb::Client::connect(etcd_address()).value());  // never closed, like the others
    (void)c->use("bench", "bench");
    (void)c->query(
        "DEFINE INDEX by_k ON item FIELDS k; DEFINE INDEX by_a ON made FIELDS a; DEFINE INDEX by_b ON made FIELDS b;"
        "DEFINE INDEX by_c ON made FIELDS c UNIQUE;");
    for (int i = 0; i < kEtcdRecords; i += 100) {
      std::string text = "BEGIN;";
      for (int j = i; j < i + 100; ++j) {
        text += "CREATE item:" + std::to_string(j) + " SET k = " + std::to_string(j) + ", name = 'item " + std::to_string(j) + "';";
      }
      (void)c->query(text + "COMMIT;");
    }
    return c;
  }();
  return *client;
}

// The store's keys as etcd holds them: "<root>/d/<key>" for the address "etcd://host:port/<root>".
struct RawEtcd {
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::string prefix;
  std::string db = docdb::enc::db_prefix("bench", "bench");
};
RawEtcd& raw_etcd() {
  static RawEtcd* raw = [] {
    std::string address = std::string(etcd_address()).substr(std::string("etcd://").size());
    auto slash = address.find('/');
    std::string endpoint = address.substr(0, std::min(slash, address.find(',')));
    auto* r = new RawEtcd;
    r->prefix = (slash == std::string::npos ? "" : address.substr(slash + 1) + "/") + "d/";
    r->kv = etcdserverpb::KV::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()));
    return r;
  }();
  return *raw;
}

bool raw_range(RawEtcd& raw, const std::string& key, const std::string& end = {}) {
  etcdserverpb::RangeRequest req;
  req.set_key(raw.prefix + key);
  if (!end.empty()) req.set_range_end(raw.prefix + end);
  etcdserverpb::RangeResponse resp;
  grpc::ClientContext ctx;
  return raw.kv->Range(&ctx, req, &resp).ok();
}

// A Range of a record's key: what a point select needs.
void BM_EtcdRawRange(benchmark::State& state) {
  auto& raw = raw_etcd();
  (void)etcd_database();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto key = docdb::enc::record_key(raw.db, docdb::make_record_id("item", static_cast<std::int64_t>(i++ % kEtcdRecords)));
    benchmark::DoNotOptimize(raw_range(raw, key));
  }
  state.SetItemsProcessed(state.iterations());
}

// A Range of an index value's entries, then of the record: what an indexed equality select needs.
void BM_EtcdRawIndexRange(benchmark::State& state) {
  auto& raw = raw_etcd();
  (void)etcd_database();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto n = static_cast<std::int64_t>(i++ % kEtcdRecords);
    std::string entries = docdb::enc::index_prefix(raw.db, "item", "by_k");
    docdb::enc::append_ordered(entries, docdb::Value(n));
    benchmark::DoNotOptimize(raw_range(raw, entries, docdb::enc::prefix_end(entries)));
    auto key = docdb::enc::record_key(raw.db, docdb::make_record_id("item", n));
    benchmark::DoNotOptimize(raw_range(raw, key));
  }
  state.SetItemsProcessed(state.iterations());
}

// One Txn that writes a record and its three index entries, requiring the record and the unique
// entry absent: what a create with three indexes needs.
void BM_EtcdRawTxn(benchmark::State& state) {
  auto& raw = raw_etcd();
  (void)etcd_database();
  docdb::Value rec = docdb::Object{{"a", docdb::Value(1)}, {"b", docdb::Value(2)}, {"c", docdb::Value(3)}};
  const auto value = docdb::enc::encode_record(rec);
  for (auto _ : state) {
    const auto n = static_cast<std::int64_t>(counter++);
    const auto id = docdb::make_record_id("rawmade", n);
    const std::string record = raw.prefix + docdb::enc::record_key(raw.db, id);
    std::vector<std::string> entries;
    for (const char* ix : {"by_a", "by_b", "by_c"}) {  // plain entries end with the record's key, the unique one not
      std::string e = docdb::enc::index_prefix(raw.db, "rawmade", ix);
      docdb::enc::append_ordered(e, docdb::Value(n));
      if (ix[3] != 'c') docdb::enc::append_record_key(e, id.key);
      entries.push_back(raw.prefix + e);
    }
    etcdserverpb::TxnRequest txn;
    for (const std::string* k : {&record, static_cast<const std::string*>(&entries[2])}) {
      auto* c = txn.add_compare();
      c->set_key(*k);
      c->set_target(etcdserverpb::Compare::VERSION);
      c->set_result(etcdserverpb::Compare::EQUAL);
      c->set_version(0);
    }
    auto* p = txn.add_success()->mutable_request_put();
    p->set_key(record);
    p->set_value(value);
    for (const auto& e : entries) {
      auto* q = txn.add_success()->mutable_request_put();
      q->set_key(e);
    }
    etcdserverpb::TxnResponse resp;
    grpc::ClientContext ctx;
    benchmark::DoNotOptimize(raw.kv->Txn(&ctx, txn, &resp).ok());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EtcdPointSelect(benchmark::State& state) {
  auto& db = etcd_database();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto r = db.query("SELECT * FROM $id", {{"id", docdb::Value(docdb::make_record_id("item", static_cast<std::int64_t>(i++ % kEtcdRecords)))}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EtcdIndexedSelect(benchmark::State& state) {
  auto& db = etcd_database();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto r = db.query("SELECT * FROM item WHERE k = $k", {{"k", docdb::Value(static_cast<std::int64_t>(i++ % kEtcdRecords))}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EtcdCreateThreeIndexes(benchmark::State& state) {
  auto& db = etcd_database();
  for (auto _ : state) {
    auto n = static_cast<std::int64_t>(counter++);
    auto r = db.query("CREATE made SET a = $n, b = $n % 10, c = $n", {{"n", docdb::Value(n)}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void register_etcd_benchmarks() {
  if (etcd_address() == nullptr) return;
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"BM_EtcdRawRange", BM_EtcdRawRange},
           {"BM_EtcdPointSelect", BM_EtcdPointSelect},
           {"BM_EtcdRawIndexRange", BM_EtcdRawIndexRange},
           {"BM_EtcdIndexedSelect", BM_EtcdIndexedSelect},
           {"BM_EtcdRawTxn", BM_EtcdRawTxn},
           {"BM_EtcdCreateThreeIndexes", BM_EtcdCreateThreeIndexes}}) {
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Threads(16);
  }
}

#define DOCDB_BENCH(fn)                                                             \
  BENCHMARK_CAPTURE(fn, memory, false)->UseRealTime()->Threads(1)->Threads(16);     \
  BENCHMARK_CAPTURE(fn, rocksdb, true)->UseRealTime()->Threads(1)->Threads(16);

BENCHMARK(BM_RawRocksGet)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_RawRocksPutSynced)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_StorePutSynced)->UseRealTime()->Threads(1)->Threads(16);
DOCDB_BENCH(BM_PointSelectApi)
DOCDB_BENCH(BM_PointSelectQuery)
BENCHMARK_CAPTURE(BM_PointSelectVsGet, query, false)->UseRealTime()->Iterations(1)->Threads(1)->Threads(16);
BENCHMARK_CAPTURE(BM_PointSelectVsGet, api, true)->UseRealTime()->Iterations(1)->Threads(1)->Threads(16);
BENCHMARK(BM_CreateVsPutSynced)->UseRealTime()->Iterations(1)->Threads(16);
BENCHMARK(BM_CreatesScaleInMemory)->UseRealTime()->Iterations(1)->Threads(16);
DOCDB_BENCH(BM_IndexedSelect)
DOCDB_BENCH(BM_CreateThreeIndexes)
DOCDB_BENCH(BM_Traversal3)

// Prints every figure as a ratio to the raw RocksDB baseline of the same thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("items_per_second");
      double ops = it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      if (auto c = r.counters.find("cost_vs_base"); c != r.counters.end()) {
        costs_.emplace_back(r.benchmark_name(), static_cast<double>(c->second));
        continue;
      }
      if (auto c = r.counters.find("scale"); c != r.counters.end()) {
        scale_ = static_cast<double>(c->second);
        continue;
      }
      results_.emplace_back(r.benchmark_name(), ops);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto find = [&](const std::string& prefix, const std::string& threads) -> double {
      for (const auto& [n, ops] : results_) {
        if (n.starts_with(prefix) && n.ends_with("threads:" + threads)) return ops;
      }
      return 0;
    };
    // One line per figure for scripts (bench/docdb/run.sh takes medians over rounds).
    for (const auto& [n, ops] : results_) std::printf("result %s %.0f\n", n.c_str(), ops);
    for (const auto& [n, cost] : costs_) std::printf("cost %s %.3f\n", n.c_str(), cost);
    if (scale_ > 0) std::printf("scale creates-in-memory %.3f\n", scale_);
    std::printf("\nsummary (ops/s; cost ratio = raw ops/s / engine ops/s)\n");
    // Writers on one store must scale: creates in memory with 16 threads against one; on RocksDB
    // the disk is the limit, so creates against the better synced put of the same run.
    if (double one = find("BM_CreateThreeIndexes/memory", "1"), sixteen = find("BM_CreateThreeIndexes/memory", "16");
        one > 0 && sixteen > 0) {
      std::printf("  creates in memory: %.0f with 16 threads / %.0f with 1 = %.2fx (separate runs)\n", sixteen, one,
                  sixteen / one);
    }
    if (scale_ > 0) {
      std::printf("  creates in memory, 16 threads / 1 thread in the same rounds (median): %.2fx (target: at least 4x)\n",
                  scale_);
    }
    for (const auto& [n, cost] : costs_) {
      if (n.starts_with("BM_CreateVsPutSynced")) {
        std::printf("  creates on rocksdb / synced put in the same rounds (median), 16 threads: %.2f of the ceiling "
                    "(target: at least 0.8)\n", 1.0 / cost);
      }
    }
    for (auto [engine, raw, what] : {std::tuple{"BM_EtcdPointSelect", "BM_EtcdRawRange", "point select / Range"},
                                     std::tuple{"BM_EtcdIndexedSelect", "BM_EtcdRawIndexRange", "indexed select / 2 Ranges"},
                                     std::tuple{"BM_EtcdCreateThreeIndexes", "BM_EtcdRawTxn", "create, three indexes / Txn"}}) {
      double ours = find(engine, "16"), base = find(raw, "16");
      if (ours > 0 && base > 0) {
        std::printf("  etcd, 16 in flight, %-28s %8.0f / %8.0f ops/s: cost %.2fx (target: at most 1.5x)\n", what, ours,
                    base, base / ours);
      }
    }
    if (double creates = find("BM_CreateThreeIndexes/rocksdb", "16"),
        put = std::max(find("BM_RawRocksPutSynced", "16"), find("BM_StorePutSynced", "16"));
        creates > 0 && put > 0) {
      std::printf("  creates on rocksdb with 16 threads: %.0f / synced put %.0f = %.2f of the ceiling (separate runs)\n",
                  creates, put, creates / put);
    }
    for (const char* threads : {"1", "16"}) {
      double get = find("BM_RawRocksGet", threads);
      double put = std::max(find("BM_RawRocksPutSynced", threads), find("BM_StorePutSynced", threads));
      for (const auto& [n, ops] : results_) {
        if (!n.ends_with("threads:" + std::string(threads)) || n.starts_with("BM_Raw") || n.starts_with("BM_Store") ||
            n.starts_with("BM_Etcd")) {
          continue;  // (the etcd figures have their own baselines, above)
        }
        double base = n.find("Create") != std::string::npos ? put : get;
        std::printf("  %-48s %12.0f ops/s   cost vs raw %s: %6.2fx\n", n.c_str(), ops,
                    n.find("Create") != std::string::npos ? "Put" : "Get", base > 0 && ops > 0 ? base / ops : 0.0);
      }
      for (const auto& [n, cost] : costs_) {
        if (n.starts_with("BM_PointSelectVsGet") && n.ends_with("threads:" + std::string(threads))) {
          std::printf("  %-48s cost vs raw Get in the same rounds (median): %6.2fx\n", n.c_str(), cost);
        }
      }
    }
  }

 private:
  std::vector<std::pair<std::string, double>> results_;
  std::vector<std::pair<std::string, double>> costs_;  // cost ratios measured in the same rounds
  double scale_ = 0;                                   // creates in memory, 16 threads / 1
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_etcd_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
