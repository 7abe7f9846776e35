// The etcd back end: the store's keys live in an etcd v3 cluster, reached over gRPC.
//
// Keys. A store at "etcd://h:p,h:p/<root>" keeps its key K at "<root>/d/K" and the commit markers
// (below) at "<root>/c/<id>"; without a root, at "d/K" and "c/<id>". Several stores can so share a
// cluster, each under a root of its own.
//
// Transactions. A transaction reads at one etcd revision, its snapshot: the revision its first read
// came back with (a linearizable read of the newest state), plus its own buffered writes. The
// commit is one etcd Txn: for every key it read, a compare that the key's mod_revision is still
// the one seen (0 for absent), for every key it only wrote, that its mod_revision is not past the
// snapshot; the puts and deletes form the success branch. A failed compare is Conflict. A write
// before any read compares with the newest revision this client had seen when the transaction
// began: that can only refuse more (a retry begins with a newer one, since every answer, a refused
// Txn's too, carries the cluster's revision), never let a lost update through.
//
// Unknown outcomes. A Txn whose answer is lost (the member died, the leader changed, the deadline
// passed) may or may not have been applied. Each commit therefore also writes a marker key of its
// own and requires it to be absent. To learn the outcome, the store writes the marker itself with
// the same requirement ("fenced"): if that succeeds the commit can never apply any more and is
// sent again under a new marker; if the marker is there already, the commit was applied. Only
// then does commit() answer. Markers are attached to a lease, so etcd drops them after minutes.
//
// Endpoints. Every listed member gets a channel. Calls go to the current one; a call that fails
// because the member is unreachable or without a leader moves the store to the next member and
// is tried again there (etcd's members forward writes to the leader themselves) until the call's
// time is up.
//
// Deadlines. Every call ends by the store's request deadline (a few seconds: long enough to ride
// out an election, short enough that a caller answers while the cluster has no quorum) or by the
// calling thread's CallLimits, whichever is earlier, and a stop requested there abandons the call
// at its current wait (a member's answer or the pause between rounds).
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "kv/backends.h"

namespace docdb::kv {
namespace {

namespace pb = etcdserverpb;
using Clock = std::chrono::steady_clock;

// How long one call may take on one member before the next is tried, and how long a read or a
// commit may keep trying in all: long enough to ride out a leader election (etcd's default
// election time-out is a second), short enough that a caller is answered during an outage. A
// commit whose answer was lost gets a little longer to learn its outcome.
constexpr auto kAttemptTimeout = std::chrono::seconds(3);
constexpr auto kCallBudget = std::chrono::seconds(5);
constexpr auto kResolveGrace = std::chrono::seconds(3);
// Markers only need to outlive the resolution of their commit's outcome.
constexpr std::int64_t kMarkerLeaseSeconds = 600;
constexpr auto kMarkerLeaseRenewal = std::chrono::seconds(kMarkerLeaseSeconds / 2);
constexpr std::size_t kScanChunk = 256;
// Reads fetched ahead together go in transactions of at most etcd's default number of operations.
constexpr std::size_t kReadsPerTxn = 128;
constexpr std::string_view kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

std::string prefix_end(std::string prefix) {
  while (!prefix.empty()) {
    auto& last = prefix.back();
    if (static_cast<unsigned char>(last) != 0xff) {
      last = static_cast<char>(static_cast<unsigned char>(last) + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // etcd's "to the end of the key space"
}

// Whether a failed call says nothing about the member's state: try it (or learn its outcome)
// elsewhere.
bool transient(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::ABORTED:
      return true;
    case grpc::StatusCode::OUT_OF_RANGE:
      // A member that has not applied the snapshot's revision yet.
      return s.error_message().find("future revision") != std::string::npos;
    default:
      return false;
  }
}

// gRPC takes deadlines on the system clock; the store counts on the steady one.
void set_deadline(grpc::ClientContext& ctx, Clock::time_point until) {
  const auto left = std::max(Clock::duration::zero(), until - Clock::now());
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

// Whether the calling thread's stop was requested: its calls give up at their current wait.
bool stopping() { return current_call_limits().stop.stop_requested(); }

KvError cancelled(std::string_view what) {
  return KvError(KvErrorCode::Cancelled, fmt::format("{} was abandoned: its caller is stopping", what));
}

// Sleeps `d`, or less when the calling thread's stop is requested meanwhile.
void pause(Clock::duration d) {
  const auto& stop = current_call_limits().stop;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
}

bool compacted(const grpc::Status& s) { return s.error_message().find("compacted") != std::string::npos; }

// A refusal that no retry changes, in words that say which etcd limit it was and how to raise it.
KvError refusal(const grpc::Status& s, std::string_view what) {
  const std::string& m = s.error_message();
  if (m.find("too many operations in txn") != std::string::npos) {
    return KvError(KvErrorCode::Io, fmt::format("{} has more operations than the etcd cluster accepts in one "
                                                "transaction (raise etcd's --max-txn-ops): {}", what, m));
  }
  if (m.find("request is too large") != std::string::npos ||
      (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && m.find("larger than max") != std::string::npos)) {
    return KvError(KvErrorCode::Io, fmt::format("{} is larger than the etcd cluster accepts in one request "
                                                "(raise etcd's --max-request-bytes): {}", what, m));
  }
  if (m.find("database space exceeded") != std::string::npos) {
    return KvError(KvErrorCode::Io, fmt::format("the etcd cluster's database is full (compact and defragment it, "
                                                "or raise etcd's --quota-backend-bytes): {}", m));
  }
  return KvError(KvErrorCode::Io, fmt::format("etcd refused {}: {}", what, m));
}

class EtcdStore;

class EtcdTransaction final : public Transaction {
 public:
  EtcdTransaction(std::shared_ptr<EtcdStore> store, bool read_only, std::int64_t begin_revision)
      : store_(std::move(store)), read_only_(read_only), begin_revision_(begin_revision) {}

  std::expected<bool, KvError> get(std::string_view key, std::string* value) override;
  std::expected<void, KvError> scan(std::string_view begin, std::string_view end, ScanOptions options,
                                    ScanVisitor visit) override;
  std::expected<void, KvError> put(std::string_view key, std::string_view value) override {
    return write(key, std::string(value), true);
  }
  std::expected<void, KvError> del(std::string_view key) override { return write(key, std::nullopt, true); }
  std::expected<void, KvError> put_untracked(std::string_view key, std::string_view value) override {
    return write(key, std::string(value), false);
  }
  std::expected<void, KvError> del_untracked(std::string_view key) override {
    return write(key, std::nullopt, false);
  }
  // Keys this transaction wrote or read are answered as by get; any other is taken as absent
  // and required absent at commit, which saves the round trip of the read.
  std::expected<bool, KvError> get_expecting_absent(std::string_view key, std::string* value) override {
    if (read_only_ || writes_.contains(key) || seen_.contains(key)) return get(key, value);
    if (auto u = usable(); !u) return std::unexpected(u.error());
    required_.emplace_back(std::string(key), std::nullopt);
    return false;
  }
  std::expected<void, KvError> require(std::string_view key, const std::optional<std::string>& value) override {
    if (auto u = usable(); !u) return u;
    required_.emplace_back(std::string(key), value);
    return {};
  }
  std::expected<void, KvError> require_unchanged(std::string_view begin, std::string_view end) override {
    if (auto u = usable(); !u) return u;
    unchanged_.emplace_back(std::string(begin), std::string(end));
    return {};
  }
  std::expected<void, KvError> prefetch_scans(std::span<const std::pair<std::string, std::string>> ranges) override;
  std::expected<void, KvError> prefetch_gets(std::span<const std::string> keys) override;
  std::expected<void, KvError> commit() override;
  void rollback() override {
    prefetched_.clear();
    prefetched_gets_.clear();
    writes_.clear();
    seen_.clear();
    required_.clear();
    unchanged_.clear();
    finished_ = true;
  }
  bool has_writes() const override { return !writes_.empty(); }
  bool unreachable() const override { return unreachable_; }

 private:
  struct Write {
    std::optional<std::string> value;  // none: delete
    bool tracked;
  };
  std::expected<void, KvError> write(std::string_view key, std::optional<std::string> value, bool tracked);
  // The failure of a read, kept for unreachable() unless it is a refusal of the snapshot.
  KvError failed(KvError e) {
    if (e.code() != KvErrorCode::Conflict) unreachable_ = true;
    return e;
  }
  std::expected<void, KvError> usable() const {
    if (finished_) return std::unexpected(KvError(KvErrorCode::Finished, "transaction already finished"));
    return {};
  }

  std::shared_ptr<EtcdStore> store_;
  bool read_only_;
  bool finished_ = false;
  bool unreachable_ = false;
  std::int64_t begin_revision_;
  std::int64_t snapshot_ = 0;  // 0 until the first read fixes it
  std::map<std::string, Write, std::less<>> writes_;
  std::map<std::string, std::int64_t, std::less<>> seen_;  // key read -> its mod_revision (0: absent)
  std::vector<std::pair<std::string, std::optional<std::string>>> required_;  // key -> value it must hold
  std::vector<std::pair<std::string, std::string>> unchanged_;                 // ranges not written since
  // First chunks of scans fetched ahead by prefetch_scans, by [begin, end): each is used once.
  std::map<std::pair<std::string, std::string>, pb::RangeResponse> prefetched_;
  // Keys fetched ahead by prefetch_gets at the snapshot: value and mod_revision, or absent. Each
  // answers one get.
  struct Fetched {
    std::optional<std::string> value;
    std::int64_t mod_revision = 0;
  };
  std::map<std::string, Fetched, std::less<>> prefetched_gets_;
};

class EtcdStore final : public Store, public std::enable_shared_from_this<EtcdStore> {
 public:
  EtcdStore(EtcdAddress address, std::string text, std::optional<StoreLogin> login, grpc::SslCredentialsOptions tls)
      : address_(std::move(text)), root_(std::move(address.root)), login_(std::move(login)), tls_(std::move(tls)) {
    data_prefix_ = root_ + "d/";
    data_end_ = prefix_end(data_prefix_);
    marker_prefix_ = root_ + "c/";
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // A dead member should be noticed between calls too, not only by the next call's deadline.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    auto creds = grpc::InsecureChannelCredentials();
    if (address.tls) creds = grpc::SslCredentials(tls_);
    for (const auto& endpoint : address.endpoints) {
      auto channel = grpc::CreateCustomChannel(endpoint, creds, args);
      members_.push_back(Member{endpoint, pb::KV::NewStub(channel), pb::Lease::NewStub(channel), pb::Auth::NewStub(channel)});
    }
    std::random_device rd;
    id_base_ = fmt::format("{:016x}{:016x}", (std::uint64_t{rd()} << 32) | rd(), (std::uint64_t{rd()} << 32) | rd());
  }

  std::unique_ptr<Transaction> begin(bool read_only) override {
    return std::make_unique<EtcdTransaction>(shared_from_this(), read_only, known_revision_.load());
  }
  StoreStats stats() const override { return StoreStats{commits_.load(), conflicts_.load(), 0, reads_.load()}; }
  const std::string& address() const override { return address_; }
  bool shared() const override { return true; }
  bool signed_in() const override { return login_.has_value(); }
  // One read of every range's newest modification and key count (one request for up to 128
  // ranges). A put gives its key a revision newer than any before, so it raises the newest; a
  // deletion alone lowers the count. The newest comes from a range sorted by modification and
  // cut to one key: etcd 3.4 answers a count-only range with the range's whole count, whatever
  // its minimum modification revision says.
  std::expected<std::optional<RangesMark>, KvError> mark(std::span<const KeyRange> ranges) override {
    if (ranges.size() > kReadsPerTxn) return std::optional<RangesMark>{};
    RangesMark out;
    if (ranges.empty()) return out;
    pb::TxnRequest txn;
    for (const auto& [begin, end] : ranges) {
      auto* r = txn.add_success()->mutable_request_range();
      r->set_key(data_key(begin));
      r->set_range_end(end.empty() ? data_end() : data_key(end));
      r->set_keys_only(true);
      r->set_limit(1);
      r->set_sort_target(pb::RangeRequest::MOD);
      r->set_sort_order(pb::RangeRequest::DESCEND);
    }
    auto resp = read_txn(txn);
    if (!resp) return std::unexpected(resp.error());
    for (const auto& op : resp->responses()) {
      const auto& range = op.response_range();
      out.count += static_cast<std::uint64_t>(range.count());
      if (range.kvs_size() > 0)
        out.newest = std::max(out.newest, static_cast<std::uint64_t>(range.kvs(0).mod_revision()));
    }
    return out;
  }

  // Signs in with the login (when there is one) for a token that every call then carries. The
  // token is a secret like the password: neither is ever put into an error or a log.
  std::expected<void, KvError> authenticate(Clock::time_point until) {
    if (!login_) return {};
    pb::AuthenticateRequest req;
    req.set_name(login_->user);
    req.set_password(login_->password);
    pb::AuthenticateResponse resp;
    auto status = with_failover(
        [&](Member& m, grpc::ClientContext& ctx) {
          resp.Clear();
          return m.auth->Authenticate(&ctx, req, &resp);
        },
        until, false);
    if (!status.ok()) {
      if (stopping()) return std::unexpected(cancelled("the sign-in"));
      if (transient(status)) return std::unexpected(unreachable_or_refused(status, "the sign-in"));
      return std::unexpected(KvError(KvErrorCode::Auth, fmt::format("etcd refused the sign-in of user \"{}\": {}",
                                                                  login_->user, status.error_message())));
    }
    std::lock_guard lock(token_mutex_);
    token_ = resp.token();
    return {};
  }

  std::string data_key(std::string_view key) const { return data_prefix_ + std::string(key); }
  std::string_view user_key(const std::string& stored) const {
    return std::string_view(stored).substr(data_prefix_.size());
  }
  const std::string& data_end() const { return data_end_; }

  // Runs `call(member, context)` on the current member, moving on to the next one while the
  // failure is transient and the budget lasts (never past the thread's CallLimits). The last
  // failure is returned when it runs out, a CANCELLED one when the thread's stop was requested
  // (stopping() then tells it from a member's own).
  template <class Call>
  grpc::Status with_failover(Call&& call, Clock::time_point until, bool signed_call = true) {
    const auto& limits = current_call_limits();
    until = std::min(until, call_deadline());
    const grpc::Status abandoned(grpc::StatusCode::CANCELLED, "the caller is stopping");
    grpc::Status status;
    bool signed_again = false;
    for (int attempt = 0;; ++attempt) {
      if (limits.stop.stop_requested()) return abandoned;
      const std::size_t at = current_.load();
      grpc::ClientContext ctx;
      set_deadline(ctx, std::min(until, Clock::now() + kAttemptTimeout));
      if (signed_call) sign(ctx);
      {
        std::stop_callback cancel(limits.stop, [&ctx] { ctx.TryCancel(); });
        status = call(members_[at % members_.size()], ctx);
      }
      if (limits.stop.stop_requested()) return abandoned;
      // etcd refused the token before doing anything (it expires after --auth-token-ttl of
      // disuse, or the member restarted): sign in again once and repeat the call.
      if (signed_call && !signed_again && token_refused(status)) {
        signed_again = true;
        if (auto a = authenticate(until); !a) return status;
        --attempt;
        continue;
      }
      if (status.ok() || !transient(status) || Clock::now() >= until) return status;
      std::size_t expected = at;
      current_.compare_exchange_strong(expected, at + 1);
      // After a whole round of failing members, wait a little (an election is under way).
      if ((attempt + 1) % members_.size() == 0) {
        const auto left = until - Clock::now();
        pause(std::min<Clock::duration>(left, std::chrono::milliseconds(std::min(50 * (attempt + 1), 500))));
      }
    }
  }

  void saw(const pb::ResponseHeader& h) {
    std::int64_t r = h.revision();
    std::int64_t cur = known_revision_.load(std::memory_order_relaxed);
    while (r > cur && !known_revision_.compare_exchange_weak(cur, r)) {
    }
  }

  // A Range at `revision` (0: the newest); a compacted revision is a Conflict.
  std::expected<pb::RangeResponse, KvError> range(pb::RangeRequest& req, Clock::duration budget = kCallBudget) {
    return read<pb::RangeResponse>(
        [&](Member& m, grpc::ClientContext& ctx, pb::RangeResponse* resp) { return m.kv->Range(&ctx, req, resp); },
        budget);
  }

  // A Txn of reads only (no compares): several Ranges at one revision in one round trip.
  std::expected<pb::TxnResponse, KvError> read_txn(pb::TxnRequest& req) {
    return read<pb::TxnResponse>(
        [&](Member& m, grpc::ClientContext& ctx, pb::TxnResponse* resp) { return m.kv->Txn(&ctx, req, resp); },
        kCallBudget);
  }

  template <class Response, class Call>
  std::expected<Response, KvError> read(Call&& call, Clock::duration budget) {
    reads_.fetch_add(1, std::memory_order_relaxed);
    Response resp;
    auto status = with_failover(
        [&](Member& m, grpc::ClientContext& ctx) {
          resp.Clear();
          return call(m, ctx, &resp);
        },
        Clock::now() + budget);
    if (!status.ok()) {
      if (stopping()) return std::unexpected(cancelled("the read"));
      if (compacted(status)) {
        conflicts_.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(KvError(KvErrorCode::Conflict,
                                       "the transaction's snapshot was compacted away by etcd: " + status.error_message()));
      }
      return std::unexpected(unreachable_or_refused(status, "the read"));
    }
    saw(resp.header());
    return resp;
  }

  // Commits the prepared compares and operations (without the marker, which is added here).
  std::expected<void, KvError> commit(pb::TxnRequest& txn) {
    const auto& limits = current_call_limits();
    const auto until = std::min(Clock::now() + kCallBudget, call_deadline());
    bool signed_again = false;
    for (;;) {
      // Nothing of this commit can apply any more here (never sent, refused or fenced).
      if (limits.stop.stop_requested()) return std::unexpected(cancelled("the commit (not applied)"));
      auto lease = marker_lease(until);
      if (!lease) return std::unexpected(lease.error());
      const std::string marker = marker_prefix_ + fmt::format("{}-{}", id_base_, next_marker_.fetch_add(1));
      txn.add_compare()->CopyFrom(marker_absent(marker));
      auto* put = txn.add_success()->mutable_request_put();
      put->set_key(marker);
      put->set_value("committed");
      put->set_lease(*lease);

      pb::TxnResponse resp;
      grpc::ClientContext ctx;
      set_deadline(ctx, std::min(until, Clock::now() + kAttemptTimeout));
      sign(ctx);
      const std::size_t at = current_.load();
      grpc::Status status;
      {
        std::stop_callback cancel(limits.stop, [&ctx] { ctx.TryCancel(); });
        status = members_[at % members_.size()].kv->Txn(&ctx, txn, &resp);
      }
      txn.mutable_compare()->RemoveLast();
      txn.mutable_success()->RemoveLast();
      if (token_refused(status) && !signed_again) {
        // Refused before it was proposed: nothing applied, so it is sent again as it is.
        signed_again = true;
        if (auto a = authenticate(until); !a) return std::unexpected(a.error());
        continue;
      }
      if (status.ok()) {
        saw(resp.header());
        if (!resp.succeeded()) {
          conflicts_.fetch_add(1, std::memory_order_relaxed);
          return std::unexpected(KvError(KvErrorCode::Conflict, "write conflict with a concurrent transaction"));
        }
        commits_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
      if (status.error_code() == grpc::StatusCode::NOT_FOUND && status.error_message().find("lease") != std::string::npos) {
        drop_lease(*lease);  // expired under us: the Txn was refused whole, send it with a new one
        continue;
      }
      if (!transient(status)) return std::unexpected(refusal(status, "the commit"));
      if (limits.stop.stop_requested()) {
        return std::unexpected(KvError(KvErrorCode::Cancelled, "the commit was abandoned while its answer was awaited "
                                                               "(its caller is stopping), so whether it was applied "
                                                               "is unknown"));
      }
      std::size_t expected = at;
      current_.compare_exchange_strong(expected, at + 1);
      auto applied = resolve(marker, *lease, until);
      if (!applied) return std::unexpected(applied.error());
      if (*applied) {
        commits_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
      // Fenced: the lost Txn can no longer apply; send it again.
      if (Clock::now() >= until) {
        return std::unexpected(KvError(KvErrorCode::Io, "the etcd cluster did not take the commit in time (it was "
                                                        "not applied): " + status.error_message()));
      }
    }
  }

 private:
  struct Member {
    std::string endpoint;
    std::unique_ptr<pb::KV::Stub> kv;
    std::unique_ptr<pb::Lease::Stub> lease;
    std::unique_ptr<pb::Auth::Stub> auth;
  };

  void sign(grpc::ClientContext& ctx) {
    if (!login_) return;
    std::lock_guard lock(token_mutex_);
    if (!token_.empty()) ctx.AddMetadata("token", token_);
  }
  bool token_refused(const grpc::Status& s) const {
    return login_ && s.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
           s.error_message().find("invalid auth token") != std::string::npos;
  }

  KvError unreachable_or_refused(const grpc::Status& s, std::string_view what) {
    if (stopping()) return cancelled(what);
    if (transient(s)) {
      return KvError(KvErrorCode::Io, fmt::format("no member of the etcd cluster answered {} in time ({}): {}", what,
                                                  members_.size(), s.error_message()));
    }
    return refusal(s, what);
  }

  static pb::Compare marker_absent(const std::string& marker) {
    pb::Compare c;
    c.set_key(marker);
    c.set_target(pb::Compare::VERSION);
    c.set_result(pb::Compare::EQUAL);
    c.set_version(0);
    return c;
  }

  // Learns whether the commit that wrote `marker` was applied: true when it was, false when it
  // was not and now never will be. Keeps trying while the cluster cannot answer, a little past
  // the commit's own budget.
  std::expected<bool, KvError> resolve(const std::string& marker, std::int64_t lease, Clock::time_point until) {
    pb::TxnRequest fence;
    fence.add_compare()->CopyFrom(marker_absent(marker));
    auto* put = fence.add_success()->mutable_request_put();
    put->set_key(marker);
    put->set_value("fenced");
    put->set_lease(lease);
    fence.add_failure()->mutable_request_range()->set_key(marker);
    pb::TxnResponse resp;
    // The outcome must be learnt before commit() answers, so this goes on past the commit's
    // budget for as long as a cluster might take to come back from an election.
    auto status = with_failover(
        [&](Member& m, grpc::ClientContext& ctx) {
          resp.Clear();
          return m.kv->Txn(&ctx, fence, &resp);
        },
        std::max(until, Clock::now() + kResolveGrace));
    if (!status.ok()) {
      if (stopping()) {
        return std::unexpected(KvError(KvErrorCode::Cancelled, "the commit was abandoned while its outcome was "
                                                               "learnt (its caller is stopping), so whether it was "
                                                               "applied is unknown"));
      }
      return std::unexpected(KvError(KvErrorCode::Io, "the etcd cluster became unreachable during a commit, whose "
                                                      "outcome is therefore unknown: " + status.error_message()));
    }
    saw(resp.header());
    if (resp.succeeded()) return false;
    if (resp.responses_size() == 1 && resp.responses(0).response_range().kvs_size() == 1) {
      return resp.responses(0).response_range().kvs(0).value() == "committed";
    }
    return std::unexpected(KvError(KvErrorCode::Io, "the commit marker vanished before its outcome was read"));
  }

  std::expected<std::int64_t, KvError> marker_lease(Clock::time_point until) {
    std::lock_guard lock(lease_mutex_);
    if (lease_id_ != 0 && Clock::now() - lease_granted_ < kMarkerLeaseRenewal) return lease_id_;
    pb::LeaseGrantRequest req;
    req.set_ttl(kMarkerLeaseSeconds);
    pb::LeaseGrantResponse resp;
    auto status = with_failover(
        [&](Member& m, grpc::ClientContext& ctx) {
          resp.Clear();
          return m.lease->LeaseGrant(&ctx, req, &resp);
        },
        until);
    if (!status.ok()) return std::unexpected(unreachable_or_refused(status, "the lease for commit markers"));
    lease_id_ = resp.id();
    lease_granted_ = Clock::now();
    return lease_id_;
  }

  void drop_lease(std::int64_t id) {
    std::lock_guard lock(lease_mutex_);
    if (lease_id_ == id) lease_id_ = 0;
  }

  std::string address_;
  std::string root_;
  std::optional<StoreLogin> login_;
  grpc::SslCredentialsOptions tls_;  // for etcds://: the trusted roots and the client's certificate
  std::mutex token_mutex_;
  std::string token_;  // guarded by token_mutex_
  std::string data_prefix_;
  std::string data_end_;
  std::string marker_prefix_;
  std::vector<Member> members_;
  std::atomic<std::size_t> current_{0};
  std::atomic<std::int64_t> known_revision_{0};
  std::string id_base_;
  std::atomic<std::uint64_t> next_marker_{0};
  std::mutex lease_mutex_;
  std::int64_t lease_id_ = 0;             // guarded by lease_mutex_
  Clock::time_point lease_granted_{};     // guarded by lease_mutex_
  std::atomic<std::uint64_t> commits_{0};
  std::atomic<std::uint64_t> conflicts_{0};
  std::atomic<std::uint64_t> reads_{0};
};

std::expected<void, KvError> EtcdTransaction::write(std::string_view key, std::optional<std::string> value,
                                                    bool tracked) {
  if (auto u = usable(); !u) return u;
  if (read_only_) return std::unexpected(KvError(KvErrorCode::ReadOnly, "write in a read-only transaction"));
  auto it = writes_.find(key);
  if (it == writes_.end()) {
    writes_.emplace(std::string(key), Write{std::move(value), tracked});
  } else {
    it->second.value = std::move(value);
    it->second.tracked = it->second.tracked || tracked;
  }
  return {};
}

std::expected<bool, KvError> EtcdTransaction::get(std::string_view key, std::string* value) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (auto it = writes_.find(key); it != writes_.end()) {
    if (!it->second.value) return false;
    value->assign(*it->second.value);
    return true;
  }
  if (auto ahead = prefetched_gets_.find(key); ahead != prefetched_gets_.end()) {
    auto fetched = std::move(ahead->second);
    prefetched_gets_.erase(ahead);
    if (!read_only_) seen_.try_emplace(std::string(key), fetched.value ? fetched.mod_revision : 0);
    if (!fetched.value) return false;
    value->assign(std::move(*fetched.value));
    return true;
  }
  pb::RangeRequest req;
  req.set_key(store_->data_key(key));
  req.set_revision(snapshot_);
  // Only the first read must see the newest state (a linearizable read, confirmed by a quorum);
  // what a revision held never changes, so the later ones are served by the member itself (one
  // that has not applied the revision yet refuses, and the read moves on).
  req.set_serializable(snapshot_ != 0);
  auto resp = store_->range(req);
  if (!resp) return std::unexpected(failed(resp.error()));
  if (snapshot_ == 0) snapshot_ = resp->header().revision();
  const bool found = resp->kvs_size() == 1;
  if (!read_only_) seen_.try_emplace(std::string(key), found ? resp->kvs(0).mod_revision() : 0);
  if (found) value->assign(resp->kvs(0).value());
  return found;
}

std::expected<void, KvError> EtcdTransaction::scan(std::string_view begin, std::string_view end, ScanOptions options,
                                                   ScanVisitor visit) {
  if (auto u = usable(); !u) return u;
  const bool rev = options.reverse;
  const std::string lo = store_->data_key(begin);
  const std::string hi = end.empty() ? store_->data_end() : store_->data_key(end);
  auto in_range = [&](const std::string& k) { return k >= begin && (end.empty() || k < end); };
  // Buffered deletions may hide fetched keys, so a limited scan asks for a few more.
  std::size_t chunk_size = kScanChunk;
  if (options.limit != 0) chunk_size = std::min(kScanChunk, options.limit + writes_.size());
  std::vector<std::pair<std::string, std::string>> chunk, merged;
  std::optional<std::string> cursor;  // the last key handed over, in user terms
  std::size_t emitted = 0;
  for (;;) {
    pb::RangeRequest req;
    req.set_revision(snapshot_);
    req.set_serializable(snapshot_ != 0);  // as in get()
    req.set_limit(static_cast<std::int64_t>(chunk_size));
    if (!rev) {
      req.set_key(cursor ? store_->data_key(*cursor) + std::string(1, '\0') : lo);
      req.set_range_end(hi);
    } else {
      req.set_key(lo);
      req.set_range_end(cursor ? store_->data_key(*cursor) : hi);
      req.set_sort_order(pb::RangeRequest::DESCEND);
      req.set_sort_target(pb::RangeRequest::KEY);
    }
    std::expected<pb::RangeResponse, KvError> resp;
    auto ahead = !cursor && !rev && !prefetched_.empty() ? prefetched_.find({std::string(begin), std::string(end)})
                                                         : prefetched_.end();
    if (ahead != prefetched_.end()) {  // (fetched with the full chunk size, at least this scan's)
      resp = std::move(ahead->second);
      prefetched_.erase(ahead);
    } else {
      resp = store_->range(req);
    }
    if (!resp) return std::unexpected(failed(resp.error()));
    if (snapshot_ == 0) snapshot_ = resp->header().revision();
    chunk.clear();
    for (const auto& kv : resp->kvs()) chunk.emplace_back(std::string(store_->user_key(kv.key())), kv.value());
    const bool exhausted = !resp->more();
    // Buffered writes inside the span this chunk covers (after the cursor, up to its last key or
    // to the range's end when exhausted) are merged in.
    std::optional<std::string> last;
    if (!chunk.empty()) last = chunk.back().first;
    auto before_span = [&](const std::string& k) { return cursor && (rev ? k >= *cursor : k <= *cursor); };
    auto after_span = [&](const std::string& k) { return !exhausted && last && (rev ? k < *last : k > *last); };
    merged.clear();
    std::size_t ci = 0;
    auto emit_write = [&](const std::string& k, const Write& w) {
      if (!in_range(k) || before_span(k) || after_span(k)) return;
      while (ci < chunk.size() && (rev ? chunk[ci].first > k : chunk[ci].first < k)) merged.push_back(std::move(chunk[ci++]));
      if (ci < chunk.size() && chunk[ci].first == k) ++ci;
      if (w.value) merged.emplace_back(k, *w.value);
    };
    if (!rev) {
      for (const auto& [k, w] : writes_) emit_write(k, w);
    } else {
      for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) emit_write(it->first, it->second);
    }
    while (ci < chunk.size()) merged.push_back(std::move(chunk[ci++]));
    if (last) cursor = std::move(last);
    for (const auto& [k, v] : merged) {
      if (!visit(k, v)) return {};
      if (options.limit != 0 && ++emitted >= options.limit) return {};
    }
    if (exhausted) return {};
  }
}

std::expected<void, KvError> EtcdTransaction::prefetch_scans(std::span<const std::pair<std::string, std::string>> ranges) {
  if (auto u = usable(); !u) return u;
  if (ranges.size() < 2) return {};
  for (std::size_t from = 0; from < ranges.size(); from += kReadsPerTxn) {
    const std::size_t to = std::min(ranges.size(), from + kReadsPerTxn);
    pb::TxnRequest txn;
    for (std::size_t i = from; i < to; ++i) {
      const auto& [begin, end] = ranges[i];
      auto* r = txn.add_success()->mutable_request_range();
      r->set_key(store_->data_key(begin));
      r->set_range_end(end.empty() ? store_->data_end() : store_->data_key(end));
      r->set_revision(snapshot_);
      r->set_serializable(snapshot_ != 0);  // as in get()
      r->set_limit(static_cast<std::int64_t>(kScanChunk));
    }
    auto resp = store_->read_txn(txn);
    if (!resp) return std::unexpected(failed(resp.error()));
    if (snapshot_ == 0) snapshot_ = resp->header().revision();
    for (int i = 0; i < resp->responses_size() && from + static_cast<std::size_t>(i) < to; ++i) {
      auto& range = *resp->mutable_responses(i)->mutable_response_range();
      range.mutable_header()->set_revision(resp->header().revision());
      const auto& [begin, end] = ranges[from + static_cast<std::size_t>(i)];
      prefetched_[{begin, end}] = std::move(range);
    }
  }
  return {};
}

std::expected<void, KvError> EtcdTransaction::prefetch_gets(std::span<const std::string> keys) {
  if (auto u = usable(); !u) return u;
  std::vector<const std::string*> wanted;
  for (const auto& k : keys) {
    // Keys this transaction wrote are answered from its writes; keys already fetched stay.
    if (writes_.contains(k) || prefetched_gets_.contains(k)) continue;
    wanted.push_back(&k);
  }
  std::sort(wanted.begin(), wanted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  wanted.erase(std::unique(wanted.begin(), wanted.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
               wanted.end());
  if (wanted.size() < 2) return {};
  for (std::size_t from = 0; from < wanted.size(); from += kReadsPerTxn) {
    const std::size_t to = std::min(wanted.size(), from + kReadsPerTxn);
    pb::TxnRequest txn;
    for (std::size_t i = from; i < to; ++i) {
      auto* r = txn.add_success()->mutable_request_range();
      r->set_key(store_->data_key(*wanted[i]));
      r->set_revision(snapshot_);
      r->set_serializable(snapshot_ != 0);  // as in get()
    }
    auto resp = store_->read_txn(txn);
    if (!resp) return std::unexpected(failed(resp.error()));
    if (snapshot_ == 0) snapshot_ = resp->header().revision();
    for (int i = 0; i < resp->responses_size() && from + static_cast<std::size_t>(i) < to; ++i) {
      const auto& range = resp->responses(i).response_range();
      Fetched f;
      if (range.kvs_size() == 1) {
        f.value = range.kvs(0).value();
        f.mod_revision = range.kvs(0).mod_revision();
      }
      prefetched_gets_.emplace(*wanted[from + static_cast<std::size_t>(i)], std::move(f));
    }
  }
  return {};
}

std::expected<void, KvError> EtcdTransaction::commit() {
  if (auto u = usable(); !u) return u;
  finished_ = true;
  if (writes_.empty()) return {};
  pb::TxnRequest txn;
  for (const auto& [key, mod] : seen_) {
    auto* c = txn.add_compare();
    c->set_key(store_->data_key(key));
    c->set_target(pb::Compare::MOD);
    c->set_result(pb::Compare::EQUAL);
    c->set_mod_revision(mod);
  }
  // A key only written must not have changed after the snapshot (or, before any read, after the
  // newest revision known when the transaction began).
  const std::int64_t bound = (snapshot_ != 0 ? snapshot_ : begin_revision_) + 1;
  for (const auto& [key, w] : writes_) {
    if (w.tracked && !seen_.contains(key)) {
      auto* c = txn.add_compare();
      c->set_key(store_->data_key(key));
      c->set_target(pb::Compare::MOD);
      c->set_result(pb::Compare::LESS);
      c->set_mod_revision(bound);
    }
    auto* op = txn.add_success();
    if (w.value) {
      auto* p = op->mutable_request_put();
      p->set_key(store_->data_key(key));
      p->set_value(*w.value);
    } else {
      op->mutable_request_delete_range()->set_key(store_->data_key(key));
    }
  }
  for (const auto& [key, value] : required_) {
    auto* c = txn.add_compare();
    c->set_key(store_->data_key(key));
    if (value) {  // etcd fails a value compare on an absent key
      c->set_target(pb::Compare::VALUE);
      c->set_result(pb::Compare::EQUAL);
      c->set_value(*value);
    } else {
      c->set_target(pb::Compare::VERSION);
      c->set_result(pb::Compare::EQUAL);
      c->set_version(0);
    }
  }
  for (const auto& [begin, end] : unchanged_) {
    auto* c = txn.add_compare();
    c->set_key(store_->data_key(begin));
    c->set_range_end(end.empty() ? store_->data_end() : store_->data_key(end));
    c->set_target(pb::Compare::MOD);
    c->set_result(pb::Compare::LESS);
    c->set_mod_revision(bound);
  }
  auto r = store_->commit(txn);
  writes_.clear();
  seen_.clear();
  required_.clear();
  unchanged_.clear();
  return r;
}

}  // namespace

std::expected<EtcdAddress, KvError> parse_etcd_address(std::string_view address) {
  constexpr std::string_view kPlain = "etcd://";
  constexpr std::string_view kTls = "etcds://";
  EtcdAddress out;
  std::string_view rest;
  if (address.starts_with(kPlain)) {
    rest = address.substr(kPlain.size());
  } else if (address.starts_with(kTls)) {
    rest = address.substr(kTls.size());
    out.tls = true;
  } else {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress, "an etcd address starts with etcd:// or etcds://"));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view params = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!out.tls) {
      return std::unexpected(KvError(KvErrorCode::InvalidAddress, "certificate files are for etcds:// addresses only"));
    }
    while (!params.empty()) {
      auto amp = params.find('&');
      std::string_view param = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      auto eq = param.find('=');
      std::string_view name = param.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
      std::string* slot = name == "ca" ? &out.ca_file : name == "cert" ? &out.cert_file : name == "key" ? &out.key_file : nullptr;
      if (slot == nullptr || value.empty()) {
        return std::unexpected(KvError(KvErrorCode::InvalidAddress,
                                       fmt::format("\"{}\" in the etcds:// address is not ca=, cert= or key= with a file", name)));
      }
      *slot = std::string(value);
    }
    if (out.cert_file.empty() != out.key_file.empty()) {
      return std::unexpected(KvError(KvErrorCode::InvalidAddress, "an etcds:// client certificate needs both cert= and key="));
    }
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view root = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    while (root.ends_with('/')) root.remove_suffix(1);
    if (!root.empty()) out.root = std::string(root) + "/";
  }
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view endpoint = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto colon = endpoint.rfind(':');
    std::string_view port = colon == std::string_view::npos ? std::string_view() : endpoint.substr(colon + 1);
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (colon == 0 || !digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return std::unexpected(KvError(KvErrorCode::InvalidAddress,
                                     fmt::format("\"{}\" in the etcd address is not host:port", endpoint)));
    }
    out.endpoints.emplace_back(endpoint);
  }
  if (out.endpoints.empty()) {
    return std::unexpected(KvError(KvErrorCode::InvalidAddress, "the etcd address names no host:port"));
  }
  return out;
}

std::expected<std::shared_ptr<Store>, KvError> open_etcd_store(std::string_view address, const StoreLogin* login) {
  auto parsed = parse_etcd_address(address);
  if (!parsed) return std::unexpected(parsed.error());
  std::optional<StoreLogin> with;
  if (login != nullptr) with = *login;
  grpc::SslCredentialsOptions tls;
  if (parsed->tls) {
    auto read = [](const std::string& path, std::string* out) -> std::expected<void, KvError> {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in.good() && !in.eof()) {
        return std::unexpected(KvError(KvErrorCode::Io, fmt::format("cannot read the file {} of the etcds:// address", path)));
      }
      *out = text.str();
      if (out->empty()) return std::unexpected(KvError(KvErrorCode::Io, fmt::format("the file {} of the etcds:// address is empty or missing", path)));
      return {};
    };
    // The system's trust store (gRPC's own default is a bundle of its own): Debian keeps it here.
    const std::string roots = parsed->ca_file.empty() ? std::string(kSystemRoots) : parsed->ca_file;
    if (auto r = read(roots, &tls.pem_root_certs); !r) return std::unexpected(r.error());
    if (!parsed->cert_file.empty()) {
      if (auto r = read(parsed->cert_file, &tls.pem_cert_chain); !r) return std::unexpected(r.error());
      if (auto r = read(parsed->key_file, &tls.pem_private_key); !r) return std::unexpected(r.error());
    }
  }
  auto store = std::make_shared<EtcdStore>(std::move(*parsed), std::string(address), std::move(with), std::move(tls));
  if (auto a = store->authenticate(Clock::now() + std::chrono::seconds(10)); !a) {
    return std::unexpected(KvError(a.error().code(), fmt::format("cannot sign in to the etcd cluster at {}: {}", address,
                                                                a.error().display())));
  }
  // A first read proves the cluster answers (a clear error at start-up rather than at the first
  // query) and tells the store the cluster's revision.
  pb::RangeRequest probe;
  probe.set_key(store->data_key(""));
  probe.set_limit(1);
  auto r = store->range(probe, std::chrono::seconds(10));
  if (!r) {
    return std::unexpected(KvError(KvErrorCode::Io, fmt::format("cannot reach the etcd cluster at {}: {}", address,
                                                                r.error().display())));
  }
  return store;
}

}  // namespace docdb::kv
