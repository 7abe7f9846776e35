// wasi:sockets (network, instance-network, tcp, tcp-create-socket, udp, udp-create-socket,
// ip-name-lookup).
// Every socket is a non-blocking descriptor the guest only reaches through its handle; nothing
// here waits on a thread: connects finish when the guest asks again (its pollable is ready when
// the socket is writable), connections are host-fed wasi:io streams, and names are resolved on a
// thread of their own whose result the guest picks up. With the store's sockets switch off,
// creating a socket and resolving a name answer access-denied, so no other operation is reachable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal.h"
#include "wasi_state.h"

namespace wasm::component {

namespace {

// error-code of wasi:sockets/network, in the interface's order.
enum Err : std::uint32_t {
  // The values are positions, 0 for unknown up to 20 for permanent-resolver-failure, and fail()
  // sends them to the guest as enum discriminants. Their order must stay in step with the
  // "error-code" string in add_sockets; inserting a name in one place alone would shift the codes
  // after it.
  kUnknown,
  kAccessDenied,
  kNotSupported,
  kInvalidArgument,
  kOutOfMemory,
  kTimeout,
  kConcurrencyConflict,
  kNotInProgress,
  kWouldBlock,
  kInvalidState,
  kNewSocketLimit,
  kAddressNotBindable,
  kAddressInUse,
  kRemoteUnreachable,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kDatagramTooLarge,
  kNameUnresolvable,
  kTemporaryResolverFailure,
  kPermanentResolverFailure,
};

// Callers pass errno straight from the call that failed, since a later library call may overwrite
// it. Several system errors fold into one code: ENETDOWN and EHOSTUNREACH both answer
// remote-unreachable, and a number not listed answers unknown.
std::uint32_t from_errno(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return kAccessDenied;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT: return kNotSupported;
    case EINVAL: return kInvalidArgument;
    case ENOMEM:
    case ENOBUFS: return kOutOfMemory;
    case ETIMEDOUT: return kTimeout;
    case EALREADY: return kConcurrencyConflict;
    // EINPROGRESS and EAGAIN both tell the guest to ask again later. EWOULDBLOCK has no case of
    // its own, so accept turns it into EAGAIN first.
    case EAGAIN:
    case EINPROGRESS: return kWouldBlock;
    case EISCONN:
    case ENOTCONN:
    case EDESTADDRREQ: return kInvalidState;
    case EMFILE:
    case ENFILE: return kNewSocketLimit;
    case EADDRNOTAVAIL: return kAddressNotBindable;
    case EADDRINUSE: return kAddressInUse;
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET: return kRemoteUnreachable;
    case ECONNREFUSED: return kConnectionRefused;
    case ECONNRESET:
    case EPIPE: return kConnectionReset;
    case ECONNABORTED: return kConnectionAborted;
    case EMSGSIZE: return kDatagramTooLarge;
    default: return kUnknown;
  }
}

// An error the guest can handle: the call itself succeeds and its result holds the err case.
// trap() below is for a handle that names no object of the right kind or a value whose shape does
// not fit its declared type.
HostResult fail(std::uint32_t code) { return one(Val::err(Val::enum_(code))); }
// Without a value this answers the ok case of a result<_, error-code>; with one, the ok case
// carrying it.
HostResult done(std::optional<Val> v = std::nullopt) { return one(Val::ok(std::move(v))); }
HostResult trap(const std::string& what) { return host_trap("wasi:sockets: " + what); }

// Read from the store's configuration at the time of the call. Besides socket creation and name
// lookup, the bind and connect paths ask it again.
bool allowed(CallContext& cx) { return wasi_state(cx).config.allow_sockets; }

// Sole owner of one descriptor. It is shared through shared_ptr by the socket, its stream
// callbacks and its pollables, so the descriptor closes when the last of them goes. Closing it
// earlier would let the kernel reuse the number while a callback still reads or polls it. Copying
// is deleted because two owners would close it twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A zero timeout makes this a look, not a wait. poll reports POLLERR and POLLHUP even when they
// were not asked for, so a failed connect or a gone peer counts as ready too and the next call
// finds the reason. An error from poll itself counts as not ready.
bool poll_now(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The sending half of a connection. Writes never wait for the peer: bytes the socket does not
// take at once are held here and pushed out whenever the guest or the waiter looks again; a guest
// that runs more than kHeld ahead of the peer is parked until the socket takes them.
struct Outgoing {
  // 1,048,576 bytes. It is a threshold, not a hard cap: the writer appends the whole slice first
  // and compares afterwards, so `held` can exceed it by the size of one write.
  static constexpr std::size_t kHeld = 1 << 20;
  std::shared_ptr<Fd> fd;
  // Guards the fields below it. The writer, the ready and flushed callbacks and the shutdown
  // method all take it.
  std::mutex mutex;
  std::vector<std::uint8_t> held;
  bool shut = false;       // the guest shut the sending side (sent once `held` is empty)
  // push() runs again on every later look, so this keeps it from shutting the sending side a
  // second time.
  bool shut_sent = false;
  // Once set it stays: push() sends nothing more, and every later write answers Failed with this
  // text.
  std::string error;       // the send that failed

  // Under `mutex`.
  void push() {
    // Counts what the kernel took, so that the sent front is erased once after the loop and not
    // after each send. With 100 bytes held, if one send takes 60 and the next answers EAGAIN, the
    // loop stops, 60 bytes are erased and 40 stay at the front for the next push.
    std::size_t sent = 0;
    while (sent < held.size() && error.empty()) {
      // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
      // default ends the whole host process. With it the send fails with EPIPE and becomes
      // `error`.
      const auto n = ::send(fd->fd, held.data() + sent, held.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      else error = std::strerror(errno);
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(sent));
    // The remaining bytes can no longer be delivered. Dropping them frees the memory and leaves
    // `held` empty, so a requested shutdown still goes through below.
    if (!error.empty()) held.clear();
    // This must come after the erase: shutting the sending side while bytes are still held would
    // cut off the tail of what the guest wrote.
    if (shut && held.empty() && !shut_sent) {
      ::shutdown(fd->fd, SHUT_WR);
      shut_sent = true;
    }
  }
  // More than a query: it pushes first, so the repeated readiness checks are what drain `held`
  // while the guest is parked or polling. A failed connection counts as below the limit, otherwise
  // a waiting guest would stay parked and not learn of the failure.
  bool below(std::size_t limit) {
    std::lock_guard lock(mutex);
    push();
    return held.size() < limit || !error.empty();
  }
};

// What a tcp-socket handle stands for. The stream callbacks share its descriptor and its Outgoing,
// not the TcpSocket itself, so they keep working after the guest drops the socket handle.
struct TcpSocket {
  // Binding runs Unbound, BindStarted, Bound; listening goes on through ListenStarted to
  // Listening. Connecting may start from Unbound or Bound and ends in Connected or Closed. Each
  // start method makes the system call and enters the middle state, and the matching finish method
  // leaves it. An accepted socket begins at Connected.
  enum class State : std::uint8_t { Unbound, BindStarted, Bound, ListenStarted, Listening, Connecting, Connected, Closed };
  std::shared_ptr<Fd> fd;
  // Fixed at creation. Address arguments must be of this family, and it picks the option level for
  // the hop limit.
  int family = AF_INET;
  // Atomic because the pollable's ready callback reads it as well as the methods.
  std::atomic<State> state{State::Unbound};
  // Zero covers both an immediate success and a connect still in progress; finish-connect then
  // asks the socket itself.
  int connect_error = 0;  // a failure of the connect call itself, answered by finish-connect
  // The queue length start-listen uses unless set-listen-backlog-size has changed it.
  int backlog = 128;
  // Null until connection_streams fills it in. shutdown goes through it to reach bytes the output
  // stream still holds.
  std::shared_ptr<Outgoing> out;
};

// The table keeps objects without their type, so the kind has to be checked before the cast. Null
// means an unknown handle or one of another kind. The pointer is borrowed: it is good as long as
// the table entry is, which is why subscribe takes a shared_ptr instead.
TcpSocket* socket_of(CallContext& cx, const Val& handle) {
  Stream* s = wasi_state(cx).get(static_cast<std::uint32_t>(handle.bits));
  if (s == nullptr || s->kind != Stream::Kind::TcpSocket) return nullptr;
  return static_cast<TcpSocket*>(s->object.get());
}

// ---- addresses ----

struct SockAddr {
  // Large enough for either family and zeroed, so fields that to_sockaddr leaves alone are zero.
  sockaddr_storage ss{};
  // The size of the concrete sockaddr, which bind and connect expect in place of the size of the
  // storage. It stays 0 until to_sockaddr succeeds.
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
};

// ip-socket-address → sockaddr; false on a value of the wrong shape.
bool to_sockaddr(const Val& v, SockAddr& out) {
  // A variant holds one payload, here the record for its case: discriminant 0 is ipv4, 1 is ipv6.
  // The shapes are checked before any item is indexed, so a malformed value ends in false and not
  // in a read past the end.
  if (v.items.size() != 1) return false;
  const Val& r = v.items[0];
  if (v.disc == 0) {
    if (r.items.size() != 2 || r.items[1].items.size() != 4) return false;
    auto* a = reinterpret_cast<sockaddr_in*>(&out.ss);
    a->sin_family = AF_INET;
    // The guest gives ports in host order, while the sockaddr wants network order.
    a->sin_port = htons(static_cast<std::uint16_t>(r.items[0].bits));
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(r.items[1].items[static_cast<std::size_t>(i)].bits);
    std::memcpy(&a->sin_addr, b, 4);
    out.len = sizeof(sockaddr_in);
    return true;
  }
  if (v.disc == 1) {
    // The record is port, flow-info, address and scope-id, with the address as eight 16-bit
    // groups.
    if (r.items.size() != 4 || r.items[2].items.size() != 8) return false;
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(r.items[0].bits));
    a->sin6_flowinfo = htonl(static_cast<std::uint32_t>(r.items[1].bits));
    for (int i = 0; i < 8; ++i) {
      const auto w = static_cast<std::uint16_t>(r.items[2].items[static_cast<std::size_t>(i)].bits);
      // The high byte of each group goes first: 0x2001 is stored as 0x20, 0x01, whatever the
      // host's byte order.
      a->sin6_addr.s6_addr[2 * i] = static_cast<std::uint8_t>(w >> 8);
      a->sin6_addr.s6_addr[2 * i + 1] = static_cast<std::uint8_t>(w & 0xff);
    }
    // Unlike the port and the flow info, the scope id is a local interface number kept in host
    // order, so it is not converted here or in from_sockaddr.
    a->sin6_scope_id = static_cast<std::uint32_t>(r.items[3].bits);
    out.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Val ipv4_tuple(const in_addr& addr) {
  // in_addr lies in memory in network order, so reading its bytes in sequence gives the dotted
  // form from left to right.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&addr);
  return Val::tuple({Val::u8(b[0]), Val::u8(b[1]), Val::u8(b[2]), Val::u8(b[3])});
}
Val ipv6_tuple(const in6_addr& addr) {
  // The reverse of the loop in to_sockaddr: the bytes 0x20, 0x01 join to the group 0x2001.
  std::vector<Val> w;
  for (int i = 0; i < 8; ++i)
    w.push_back(Val::u16(static_cast<std::uint16_t>((addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1])));
  return Val::tuple(std::move(w));
}

Val from_sockaddr(const sockaddr_storage& ss) {
  // A family other than AF_INET6 is read as IPv4, which fits because sockets here are created with
  // one of these two families.
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return Val::variant(1, Val::record({Val::u16(ntohs(a->sin6_port)), Val::u32(ntohl(a->sin6_flowinfo)),
                                        ipv6_tuple(a->sin6_addr), Val::u32(a->sin6_scope_id)}));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  return Val::variant(0, Val::record({Val::u16(ntohs(a->sin_port)), ipv4_tuple(a->sin_addr)}));
}

// Addresses no socket may be given: not unicast, or an IPv4 address dressed as IPv6.
bool unicast(const SockAddr& a) {
  if (a.family() == AF_INET) {
    // Host order puts the first byte of the dotted form in the top bits, which the shift below
    // relies on.
    const auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr);
    return (ip >> 28) != 0xe && ip != INADDR_BROADCAST;
  }
  const auto& ip = reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr;
  // Mapped addresses (::ffff:a.b.c.d) would lead to IPv4 peers, which the IPV6_V6ONLY setting made
  // at creation also rules out.
  return !IN6_IS_ADDR_MULTICAST(&ip) && !IN6_IS_ADDR_V4MAPPED(&ip);
}
bool unspecified(const SockAddr& a) {
  // INADDR_ANY is zero in either byte order, so no conversion is needed. Connecting and sending
  // refuse such an address, while binding takes it as "every local address".
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr == INADDR_ANY;
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
}
std::uint16_t port_of(const SockAddr& a) {
  // In host order. Port 0 lets the kernel choose when binding and is refused as a destination.
  return ntohs(a.family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_port);
}

// ---- sockets ----

std::uint32_t add_socket(CallContext& cx, std::shared_ptr<TcpSocket> sock) {
  // The table entry becomes an owner of the socket; the returned number is what the guest's handle
  // stands for, and the resource's drop callback erases the entry.
  Stream s{Stream::Kind::TcpSocket};
  s.object = std::move(sock);
  return wasi_state(cx).add(std::move(s));
}

// The input and output streams of a connected socket.
std::pair<std::uint32_t, std::uint32_t> connection_streams(CallContext& cx, TcpSocket& sock) {
  // The callbacks capture the descriptor's shared_ptr, so either stream may outlive the other and
  // the socket handle.
  const auto fd = sock.fd;
  const std::uint32_t in = wasi_new_input_stream_from(
      cx,
      [fd](CallContext&, std::uint64_t max) {
        StreamIo r;
        // The guest may ask for up to 2^64-1 bytes; one read allocates and returns at most 64 KiB,
        // and the guest reads again for more.
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(max, 64 * 1024)));
        // A recv into an empty buffer returns 0, which would be mistaken for the peer's end of
        // stream below.
        if (buf.empty()) return r;
        // Repeats only when a signal interrupted recv. Data, end of stream and errors leave at the
        // return; with nothing waiting, `r` leaves unchanged, with no bytes and its default
        // status.
        for (;;) {
          const auto n = ::recv(fd->fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) r.bytes.assign(buf.begin(), buf.begin() + n);
          else if (n == 0) r.status = StreamIo::Status::Closed;
          else if (errno == EINTR) continue;
          else if (errno != EAGAIN && errno != EWOULDBLOCK) r = {StreamIo::Status::Failed, {}, std::strerror(errno)};
          return r;
        }
      },
      [fd] { return poll_now(fd->fd, POLLIN); });
  // One object shared by the writer, the two readiness callbacks and the socket, so all of them
  // see the same held bytes and the same failure.
  auto out = std::make_shared<Outgoing>();
  out->fd = fd;
  sock.out = out;
  Stream o{Stream::Kind::Output};
  o.writer = [out](CallContext& cx, std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(out->mutex);
      // A push made from a readiness check may have failed since the last write; this is where the
      // guest hears of it.
      if (!out->error.empty()) return StreamIo{StreamIo::Status::Failed, {}, out->error};
      // The guest has shut the sending side, so new bytes would come after the announced end of
      // the stream.
      if (out->shut) return StreamIo{StreamIo::Status::Closed, {}, {}};
      // New bytes go behind those already held, even if the socket could take some at once;
      // sending them directly would put them ahead of older data.
      out->held.insert(out->held.end(), bytes.begin(), bytes.end());
      out->push();
      if (!out->error.empty()) return StreamIo{StreamIo::Status::Failed, {}, out->error};
      // The usual way out, with everything sent or a tolerable rest held. Leaving exactly
      // 1,048,576 bytes returns here, though `ready` stays false until at least one more byte goes
      // out.
      if (out->held.size() <= Outgoing::kHeld) return StreamIo{};
    }
    // The block above has released the mutex by now. It must, because below() locks the same
    // non-recursive mutex and would deadlock. The bytes are in `held` already, so a wait that
    // answers false loses none of them and the write counts as taken.
    if (!wasi_wait_until(cx, [out] { return out->below(Outgoing::kHeld); })) return StreamIo{};
    std::lock_guard lock(out->mutex);
    // The wait also ends when the connection fails, so the error is looked at once more under the
    // lock.
    if (!out->error.empty()) return StreamIo{StreamIo::Status::Failed, {}, out->error};
    return StreamIo{};
  };
  o.ready = [out] { return out->below(Outgoing::kHeld); };
  // Fewer than one byte held means none held. Flushed therefore says that the kernel has taken
  // everything, not that the peer has received it.
  o.flushed = [out] { return out->below(1); };
  return {in, wasi_state(cx).add(std::move(o))};
}

// The order is part of the interface: input stream first, then output stream.
Val socket_pair(std::uint32_t in, std::uint32_t out) { return Val::tuple({Val::own(in), Val::own(out)}); }

// The integer socket option `name` at `level`.
std::optional<int> get_opt(int fd, int level, int name) {
  // On failure errno is left for the caller, who must read it before making another call.
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return std::nullopt;
  return v;
}
HostResult set_opt(int fd, int level, int name, int v) {
  if (::setsockopt(fd, level, name, &v, sizeof v) != 0) return fail(from_errno(errno));
  return done();
}
std::optional<int> get_opt(const TcpSocket& s, int level, int name) { return get_opt(s.fd->fd, level, name); }
HostResult set_opt(const TcpSocket& s, int level, int name, int v) { return set_opt(s.fd->fd, level, name, v); }

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// The types of the socket methods, after their `self` parameter.
const std::map<std::string, std::string_view>& tcp_method_types() {
  // Each value is the rest of a function type, starting right after the self parameter;
  // method_type supplies the front. A leading ')' marks a method without further parameters. Names
  // are looked up with at(), so registering a method through `method` without an entry here throws
  // while the linker is being set up. subscribe is absent because it is registered with its full
  // type.
  static const std::map<std::string, std::string_view> sigs = {
      {"start-bind", "network: borrow<network>, local-address: ip-socket-address) -> result<_, error-code>"},
      {"finish-bind", ") -> result<_, error-code>"},
      {"start-connect", "network: borrow<network>, remote-address: ip-socket-address) -> result<_, error-code>"},
      {"finish-connect", ") -> result<tuple<input-stream, output-stream>, error-code>"},
      {"start-listen", ") -> result<_, error-code>"},
      {"finish-listen", ") -> result<_, error-code>"},
      {"accept", ") -> result<tuple<tcp-socket, input-stream, output-stream>, error-code>"},
      {"local-address", ") -> result<ip-socket-address, error-code>"},
      {"remote-address", ") -> result<ip-socket-address, error-code>"},
      {"is-listening", ") -> bool"},
      {"address-family", ") -> ip-address-family"},
      {"set-listen-backlog-size", "value: u64) -> result<_, error-code>"},
      {"keep-alive-enabled", ") -> result<bool, error-code>"},
      {"set-keep-alive-enabled", "value: bool) -> result<_, error-code>"},
      {"keep-alive-idle-time", ") -> result<duration, error-code>"},
      {"set-keep-alive-idle-time", "value: duration) -> result<_, error-code>"},
      {"keep-alive-interval", ") -> result<duration, error-code>"},
      {"set-keep-alive-interval", "value: duration) -> result<_, error-code>"},
      {"keep-alive-count", ") -> result<u32, error-code>"},
      {"set-keep-alive-count", "value: u32) -> result<_, error-code>"},
      {"hop-limit", ") -> result<u8, error-code>"},
      {"set-hop-limit", "value: u8) -> result<_, error-code>"},
      {"receive-buffer-size", ") -> result<u64, error-code>"},
      {"set-receive-buffer-size", "value: u64) -> result<_, error-code>"},
      {"send-buffer-size", ") -> result<u64, error-code>"},
      {"set-send-buffer-size", "value: u64) -> result<_, error-code>"},
      {"shutdown", "shutdown-type: shutdown-type) -> result<_, error-code>"},
  };
  return sigs;
}

// The types of the socket methods, after their `self` parameter.
const std::map<std::string, std::string_view>& udp_method_types() {
  // Same format as the TCP table. stream and subscribe are registered with their full types and
  // need no entry.
  static const std::map<std::string, std::string_view> sigs = {
      {"start-bind", "network: borrow<network>, local-address: ip-socket-address) -> result<_, error-code>"},
      {"finish-bind", ") -> result<_, error-code>"},
      {"local-address", ") -> result<ip-socket-address, error-code>"},
      {"remote-address", ") -> result<ip-socket-address, error-code>"},
      {"address-family", ") -> ip-address-family"},
      {"unicast-hop-limit", ") -> result<u8, error-code>"},
      {"set-unicast-hop-limit", "value: u8) -> result<_, error-code>"},
      {"receive-buffer-size", ") -> result<u64, error-code>"},
      {"set-receive-buffer-size", "value: u64) -> result<_, error-code>"},
      {"send-buffer-size", ") -> result<u64, error-code>"},
      {"set-send-buffer-size", "value: u64) -> result<_, error-code>"},
  };
  return sigs;
}

std::string method_type(const std::string& resource, std::string_view rest) {
  // The comma is added only when parameters follow. For tcp-socket, ") -> bool" gives "func(self:
  // borrow<tcp-socket>) -> bool", and "value: u8) -> ..." gives "func(self: borrow<tcp-socket>,
  // value: u8) -> ...".
  return "func(self: borrow<" + resource + ">" + (rest.starts_with(')') ? "" : ", ") + std::string(rest);
}

void add_tcp(Linker& linker, const std::string& v) {
  auto& tcp = linker.instance("wasi:sockets/tcp" + v);
  // Dropping the handle removes the table's reference. The connection stays open while a stream or
  // pollable still holds the descriptor.
  tcp.resource("tcp-socket", [](CallContext& cx, std::uint32_t rep) { wasi_state(cx).objects.erase(rep); });
  const auto& net = linker.instance("wasi:sockets/network" + v);
  tcp.use(linker.instance("wasi:io/streams" + v), {"input-stream", "output-stream"})
      .use(linker.instance("wasi:io/poll" + v), {"pollable"})
      .use(linker.instance("wasi:clocks/monotonic-clock" + v), {"duration"})
      .use(net, {"network", "error-code", "ip-socket-address", "ip-address-family"})
      .type("shutdown-type", "enum { receive, send, both }");

  linker.instance("wasi:sockets/tcp-create-socket" + v)
      .use(net, {"error-code", "ip-address-family"})
      .use(tcp, {"tcp-socket"})
      .func("create-tcp-socket", "func(address-family: ip-address-family) -> result<tcp-socket, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
        if (!allowed(cx)) return fail(kAccessDenied);
        const int family = a[0].disc == 0 ? AF_INET : AF_INET6;
        // Non-blocking mode is what lets connect and accept return at once. SOCK_CLOEXEC keeps the
        // descriptor out of programs the host process may start.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(from_errno(errno));
        auto sock = std::make_shared<TcpSocket>();
        // From here on the Fd closes the descriptor, on whatever path the socket goes away.
        sock->fd = std::make_shared<Fd>(fd);
        sock->family = family;
        if (family == AF_INET6) {
          // An IPv6 socket speaks IPv6 only: IPv4 peers need an IPv4 socket.
          const int one_flag = 1;
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one_flag, sizeof one_flag);
        }
        return done(Val::own(add_socket(cx, std::move(sock))));
      });

  using State = TcpSocket::State;
  // A method of a socket: `f(cx, socket, args)`; an unknown handle traps.
  auto method = [&tcp](const std::string& name, std::function<HostResult(CallContext&, TcpSocket&, std::span<const Val>)> f) {
    // The handler receives the arguments without self, so its a[0] is the first declared
    // parameter. For start-bind and start-connect that is the network handle, and the address is
    // a[1].
    tcp.func("[method]tcp-socket." + name, method_type("tcp-socket", tcp_method_types().at(name)), [f = std::move(f), name](CallContext& cx, std::span<const Val> a) -> HostResult {
      TcpSocket* s = socket_of(cx, a[0]);
      if (s == nullptr) return trap("unknown tcp-socket handle in " + name);
      return f(cx, *s, a.subspan(1));
    });
  };
  // An address argument of the socket's own family, or the error to answer.
  auto address_arg = [](CallContext& cx, TcpSocket& s, const Val& v, SockAddr& out) -> std::optional<HostResult> {
    // The checks run from permission to shape to meaning. A malformed value traps, while a
    // well-formed address of the wrong family or kind is an ordinary invalid-argument.
    if (!allowed(cx)) return fail(kAccessDenied);
    if (!to_sockaddr(v, out)) return trap("malformed ip-socket-address");
    if (out.family() != s.family || !unicast(out)) return fail(kInvalidArgument);
    return std::nullopt;
  };

  method("start-bind", [address_arg](CallContext& cx, TcpSocket& s, std::span<const Val> a) -> HostResult {
    SockAddr addr;
    if (auto e = address_arg(cx, s, a[1], addr)) return *e;
    // The argument is checked before the state, so a bad address answers invalid-argument even on
    // a socket that is already bound.
    if (s.state != State::Unbound) return fail(kInvalidState);
    // A listener restarted on its port must not wait for the old connections' TIME_WAIT.
    const int one_flag = 1;
    ::setsockopt(s.fd->fd, SOL_SOCKET, SO_REUSEADDR, &one_flag, sizeof one_flag);
    // The whole work of binding happens here. On failure the state stays Unbound, so the guest may
    // try another address.
    if (::bind(s.fd->fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) return fail(from_errno(errno));
    s.state = State::BindStarted;
    return done();
  });
  method("finish-bind", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    // Nothing is left to wait for: this only completes the two-step protocol, and a second call
    // finds Bound and answers not-in-progress.
    if (s.state != State::BindStarted) return fail(kNotInProgress);
    s.state = State::Bound;
    return done();
  });
  method("start-connect", [address_arg](CallContext& cx, TcpSocket& s, std::span<const Val> a) -> HostResult {
    SockAddr addr;
    if (auto e = address_arg(cx, s, a[1], addr)) return *e;
    // unicast() lets the unspecified address through for binding, so connecting has to refuse it
    // here, along with port 0.
    if (unspecified(addr) || port_of(addr) == 0) return fail(kInvalidArgument);
    // An operation still between its start and finish answers concurrency-conflict. Connected,
    // Listening and Closed answer invalid-state, so a socket whose connect failed cannot be used
    // for a second attempt.
    switch (s.state.load()) {
      case State::Unbound:
      case State::Bound: break;
      case State::BindStarted:
      case State::ListenStarted:
      case State::Connecting: return fail(kConcurrencyConflict);
      default: return fail(kInvalidState);
    }
    int r;
    do r = ::connect(s.fd->fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
    while (r != 0 && errno == EINTR);
    // Whatever the outcome, the guest learns it from finish-connect.
    s.connect_error = r == 0 || errno == EINPROGRESS ? 0 : errno;
    // Entered even when connect failed outright; otherwise finish-connect would answer
    // not-in-progress and the saved error would be lost.
    s.state = State::Connecting;
    return done();
  });
  method("finish-connect", [](CallContext& cx, TcpSocket& s, std::span<const Val>) -> HostResult {
    if (s.state != State::Connecting) return fail(kNotInProgress);
    // An error saved by start-connect is answered without polling, since no connection attempt is
    // under way that could make the socket ready.
    int error = s.connect_error;
    if (error == 0) {
      // The socket becomes writable when the attempt ends, whether well or badly. Until then the
      // state stays Connecting and the guest may call again.
      if (!poll_now(s.fd->fd, POLLOUT)) return fail(kWouldBlock);
      socklen_t len = sizeof error;
      // Readiness alone does not tell success from failure; SO_ERROR does, with 0 for success.
      // Reading it also clears it, so the outcome has to be acted on right here.
      if (::getsockopt(s.fd->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    }
    if (error != 0) {
      s.state = State::Closed;
      return fail(from_errno(error));
    }
    s.state = State::Connected;
    // The state has left Connecting, so a repeated finish-connect cannot make a second pair of
    // streams over the same connection.
    const auto [in, out] = connection_streams(cx, s);
    return done(socket_pair(in, out));
  });
  method("start-listen", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    // Listening needs a finished bind. Unbound, like the states past binding other than
    // Connecting, answers invalid-state.
    switch (s.state.load()) {
      case State::Bound: break;
      case State::BindStarted:
      case State::Connecting: return fail(kConcurrencyConflict);
      default: return fail(kInvalidState);
    }
    // The kernel queues connections from this call on, though accept refuses until finish-listen.
    // On failure the state stays Bound.
    if (::listen(s.fd->fd, s.backlog) != 0) return fail(from_errno(errno));
    s.state = State::ListenStarted;
    return done();
  });
  method("finish-listen", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    if (s.state != State::ListenStarted) return fail(kNotInProgress);
    s.state = State::Listening;
    return done();
  });
  method("accept", [](CallContext& cx, TcpSocket& s, std::span<const Val>) -> HostResult {
    if (s.state != State::Listening) return fail(kInvalidState);
    int fd;
    // On Linux an accepted socket does not inherit non-blocking mode from the listener, so the
    // flags are given again. The peer's address is not collected, as remote-address asks the
    // kernel for it.
    do fd = ::accept4(s.fd->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // With no connection waiting this answers would-block. The listener stays in Listening after
    // an error, so accept may be called again.
    if (fd < 0) return fail(from_errno(errno == EWOULDBLOCK ? EAGAIN : errno));
    auto peer = std::make_shared<TcpSocket>();
    peer->fd = std::make_shared<Fd>(fd);
    peer->family = s.family;
    peer->state = State::Connected;
    // The streams must be made before the next line moves `peer` into the table.
    const auto [in, out] = connection_streams(cx, *peer);
    const std::uint32_t rep = add_socket(cx, std::move(peer));
    return done(Val::tuple({Val::own(rep), Val::own(in), Val::own(out)}));
  });
  method("local-address", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    // BindStarted is enough, because start-bind has already made the bind call. After binding to
    // port 0, this is how the guest learns the port the kernel chose.
    if (s.state == State::Unbound) return fail(kInvalidState);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(s.fd->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(from_errno(errno));
    return done(from_sockaddr(ss));
  });
  method("remote-address", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    if (s.state != State::Connected) return fail(kInvalidState);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(s.fd->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(from_errno(errno));
    return done(from_sockaddr(ss));
  });
  method("is-listening", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    return one(Val::boolean(s.state == State::Listening));
  });
  method("address-family", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    // The positions in the ip-address-family enum: ipv4 is 0, ipv6 is 1.
    return one(Val::enum_(s.family == AF_INET ? 0 : 1));
  });
  method("set-listen-backlog-size", [](CallContext&, TcpSocket& s, std::span<const Val> a) -> HostResult {
    if (a[0].bits == 0) return fail(kInvalidArgument);
    if (s.state == State::Connecting || s.state == State::Connected) return fail(kInvalidState);
    // Larger requests are cut to SOMAXCONN and not refused, which also keeps the u64 within an
    // int.
    s.backlog = static_cast<int>(std::min<std::uint64_t>(a[0].bits, SOMAXCONN));
    // Calling listen again on a listening socket changes its queue length. On a socket that is
    // Unbound or Bound the stored value waits for start-listen.
    if (s.state == State::Listening && ::listen(s.fd->fd, s.backlog) != 0) return fail(from_errno(errno));
    return done();
  });
  method("keep-alive-enabled", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    auto v = get_opt(s, SOL_SOCKET, SO_KEEPALIVE);
    return v ? done(Val::boolean(*v != 0)) : fail(from_errno(errno));
  });
  method("set-keep-alive-enabled", [](CallContext&, TcpSocket& s, std::span<const Val> a) -> HostResult {
    return set_opt(s, SOL_SOCKET, SO_KEEPALIVE, a[0].bits != 0 ? 1 : 0);
  });
  // Durations in nanoseconds over options in whole seconds (the kernel's limit is 32767).
  auto seconds_option = [&method](const std::string& name, int opt) {
    // One call registers both halves of a property: the name itself as the getter and "set-" plus
    // the name as the setter. Both names must be in tcp_method_types.
    method(name, [opt](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
      auto v = get_opt(s, IPPROTO_TCP, opt);
      return v ? done(Val::u64(static_cast<std::uint64_t>(*v) * kNsPerSecond)) : fail(from_errno(errno));
    });
    method("set-" + name, [opt](CallContext&, TcpSocket& s, std::span<const Val> a) -> HostResult {
      if (a[0].bits == 0) return fail(kInvalidArgument);
      // Rounds up, so that a short duration does not become 0 seconds: 1 ns gives 1 s, and
      // 1,500,000,000 ns gives 2,499,999,999 / 1,000,000,000 = 2 s. 40,000 s is cut to 32,767. The
      // getter reports the rounded value, not the one the guest passed.
      const auto secs = std::clamp<std::uint64_t>((a[0].bits + kNsPerSecond - 1) / kNsPerSecond, 1, 32767);
      return set_opt(s, IPPROTO_TCP, opt, static_cast<int>(secs));
    });
  };
  seconds_option("keep-alive-idle-time", TCP_KEEPIDLE);
  seconds_option("keep-alive-interval", TCP_KEEPINTVL);
  method("keep-alive-count", [](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    auto v = get_opt(s, IPPROTO_TCP, TCP_KEEPCNT);
    return v ? done(Val::u32(static_cast<std::uint32_t>(*v))) : fail(from_errno(errno));
  });
  method("set-keep-alive-count", [](CallContext&, TcpSocket& s, std::span<const Val> a) -> HostResult {
    if (a[0].bits == 0) return fail(kInvalidArgument);
    // Values above 127 are cut down and not refused: asking for 200 sets 127.
    return set_opt(s, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(std::min<std::uint64_t>(a[0].bits, 127)));
  });
  // Level and name have to be chosen by the same test, since an option number has a meaning only
  // within its level.
  auto hop_level = [](const TcpSocket& s) { return s.family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6; };
  auto hop_name = [](const TcpSocket& s) { return s.family == AF_INET ? IP_TTL : IPV6_UNICAST_HOPS; };
  method("hop-limit", [hop_level, hop_name](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
    auto v = get_opt(s, hop_level(s), hop_name(s));
    return v ? done(Val::u8(static_cast<std::uint8_t>(*v))) : fail(from_errno(errno));
  });
  method("set-hop-limit", [hop_level, hop_name](CallContext&, TcpSocket& s, std::span<const Val> a) -> HostResult {
    if (a[0].bits == 0) return fail(kInvalidArgument);
    return set_opt(s, hop_level(s), hop_name(s), static_cast<int>(a[0].bits & 0xff));
  });
  // Registers a getter and a setter under one name, as seconds_option does, but in bytes at the
  // socket level.
  auto buffer_option = [&method](const std::string& name, int opt) {
    method(name, [opt](CallContext&, TcpSocket& s, std::span<const Val>) -> HostResult {
      auto v = get_opt(s, SOL_SOCKET, opt);
      // Linux doubles the size it is given to cover its own bookkeeping, so this can read back
      // more than the guest set: 8,192 set may read as 16,384.
      return v ? done(Val::u64(static_cast<std::uint64_t>(*v))) : fail(from_errno(errno));
    });
    method("set-" + name, [opt](CallContext&, TcpSocket& s, std::span<const Val> a) -> HostResult {
      if (a[0].bits == 0) return fail(kInvalidArgument);
      // The cap of INT_MAX / 2 keeps the value within an int even after the kernel's doubling.
      return set_opt(s, SOL_SOCKET, opt, static_cast<int>(std::min<std::uint64_t>(a[0].bits, INT_MAX / 2)));
    });
  };
  buffer_option("receive-buffer-size", SO_RCVBUF);
  buffer_option("send-buffer-size", SO_SNDBUF);
  tcp.func("[method]tcp-socket.subscribe", "func(self: borrow<tcp-socket>) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    // Looked up here and not through socket_of, because the pollable needs the shared_ptr and not
    // a borrowed pointer.
    Stream* so = wasi_state(cx).get(static_cast<std::uint32_t>(a[0].bits));
    if (so == nullptr || so->kind != Stream::Kind::TcpSocket) return trap("unknown tcp-socket handle in subscribe");
    // Ready when finish-connect or accept would not answer would-block; always in other states.
    // The pollable keeps the socket alive: it may outlive the guest's handle.
    auto sock = std::static_pointer_cast<TcpSocket>(so->object);
    Stream p{Stream::Kind::Pollable};
    p.ready = [sock] {
      // The state is read on each check, so a pollable taken before start-connect follows the
      // socket through its later states.
      const auto st = sock->state.load();
      // A connect that failed at once is ready without a poll, as finish-connect already has its
      // answer.
      if (st == State::Connecting) return sock->connect_error != 0 || poll_now(sock->fd->fd, POLLOUT);
      if (st == State::Listening) return poll_now(sock->fd->fd, POLLIN);
      return true;
    };
    return one(Val::own(wasi_state(cx).add(std::move(p))));
  });
  method("shutdown", [](CallContext&, TcpSocket& s, std::span<const Val> a) -> HostResult {
    if (s.state != State::Connected) return fail(kInvalidState);
    const auto how = a[0].disc;  // receive, send, both
    // The receiving side closes at once. After that the input stream's recv returns 0 once any
    // data already queued is read, and the stream reports Closed.
    if (how == 0 || how == 2) ::shutdown(s.fd->fd, SHUT_RD);
    if ((how == 1 || how == 2) && s.out) {
      // Bytes still held go out first; the sending side shuts after them.
      std::lock_guard lock(s.out->mutex);
      // Set under the lock, so a write either comes before it and is sent, or comes after it and
      // answers Closed.
      s.out->shut = true;
      // Shuts the sending side right away if nothing is held. Otherwise a later push, run by a
      // readiness check, does it when the last byte has gone. Calling shutdown again is harmless,
      // since shut_sent stops a second one.
      s.out->push();
    }
    return done();
  });
}

// ---- name lookup ----

// A lookup runs getaddrinfo on a thread of its own; the guest picks the answer up.
struct Lookup {
  // The hand-over point between threads: the error and the addresses are written before it is set
  // and read only after it is seen set, so they need no lock.
  std::atomic<bool> finished{false};
  std::uint32_t error = 0;  // 0: none
  // Kept in the resolver's order, without duplicates, and already in the form the guest receives.
  std::vector<Val> addresses;
  // Index of the next address to hand out; touched only by resolve-next-address, not by the lookup
  // thread.
  std::size_t next = 0;
};

// Lookups running at once in the process: a guest must not make the host start threads without end.
std::atomic<int> running_lookups{0};
// Shared by all stores in the process. Each count taken is given back once: when the thread ends,
// when the limit refuses the lookup, or when the thread cannot start. A missed decrement would
// lose a slot for the life of the process.
constexpr int kMaxLookups = 64;

bool valid_name(const std::string& name) {
  // 253 characters for a name and 63 for a label are the DNS limits.
  if (name.empty() || name.size() > 253) return false;
  // Characters since the last dot.
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // An empty label is refused, as in ".a" or "a..b". A single trailing dot, as in
      // "example.com.", passes, because the loop ends right after the reset.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // The cast is needed: isalnum is undefined for negative values, which a byte above 127 becomes
    // where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    // Counted before the comparison, so a 63rd character passes and a 64th is refused.
    if (++label > 63) return false;
  }
  return true;
}

// Runs on the lookup's own thread, or on the caller's for a literal address. It touches only the
// Lookup, so it does not depend on the store or on a call still being in progress.
void resolve(const std::shared_ptr<Lookup>& lookup, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type (stream, datagram,
  // raw).
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
      case EAI_NODATA:
      case EAI_ADDRFAMILY: lookup->error = kNameUnresolvable; break;
      case EAI_AGAIN: lookup->error = kTemporaryResolverFailure; break;
      case EAI_FAIL: lookup->error = kPermanentResolverFailure; break;
      case EAI_MEMORY: lookup->error = kOutOfMemory; break;
      default: lookup->error = kUnknown; break;
    }
  } else {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      Val v;
      if (ai->ai_family == AF_INET) v = Val::variant(0, ipv4_tuple(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr));
      else if (ai->ai_family == AF_INET6) v = Val::variant(1, ipv6_tuple(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr));
      else continue;
      // A linear search is enough for the few addresses a name has, and it keeps the first
      // occurrence in its place.
      if (std::find(lookup->addresses.begin(), lookup->addresses.end(), v) == lookup->addresses.end())
        lookup->addresses.push_back(std::move(v));
    }
    ::freeaddrinfo(res);
    // The resolver succeeded but returned no IPv4 or IPv6 address. Without this the guest would
    // see an empty list and not a failure.
    if (lookup->addresses.empty()) lookup->error = kNameUnresolvable;
  }
  // Must stay last: a guest that sees it set reads the other fields at once, and the release order
  // makes those writes visible to its acquire load.
  lookup->finished.store(true, std::memory_order_release);
}

// Borrowed pointer, like socket_of: null for an unknown handle or one of another kind.
Lookup* lookup_of(CallContext& cx, const Val& handle) {
  Stream* s = wasi_state(cx).get(static_cast<std::uint32_t>(handle.bits));
  if (s == nullptr || s->kind != Stream::Kind::ResolveStream) return nullptr;
  return static_cast<Lookup*>(s->object.get());
}

void add_name_lookup(Linker& linker, const std::string& v) {
  auto& names = linker.instance("wasi:sockets/ip-name-lookup" + v);
  // Dropping the stream does not stop a running lookup. Its thread has its own shared_ptr to the
  // Lookup, finishes, and frees its slot then.
  names.resource("resolve-address-stream", [](CallContext& cx, std::uint32_t rep) { wasi_state(cx).objects.erase(rep); });
  names.use(linker.instance("wasi:io/poll" + v), {"pollable"})
      .use(linker.instance("wasi:sockets/network" + v), {"network", "error-code", "ip-address"});
  names.func("resolve-addresses", "func(network: borrow<network>, name: string) -> result<resolve-address-stream, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    if (!allowed(cx)) return fail(kAccessDenied);
    // A copy, since the brackets may be cut off and the lookup thread needs a string that outlives
    // this call.
    std::string name = a[1].str;
    // An IPv6 literal may come in the brackets of a URL.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // Only whether the text parses matters. in6_addr is the larger of the two address types, so it
    // can take the result for either family.
    in6_addr probe{};
    const bool literal = ::inet_pton(AF_INET, name.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, name.c_str(), &probe) == 1;
    // Literals are recognised first because valid_name refuses the colons of an IPv6 address.
    if (!literal && !valid_name(name)) return fail(kInvalidArgument);
    auto lookup = std::make_shared<Lookup>();
    if (literal) {
      // Done before the stream is handed out, so the guest's first request already finds the
      // answer.
      resolve(lookup, name);  // no resolver is asked for a literal
    } else if (running_lookups.fetch_add(1) >= kMaxLookups) {
      // fetch_add returns the count before the addition: with 63 running it gives 63 and this
      // lookup becomes the 64th; with 64 it gives 64, and the place just taken is returned here.
      // Adding first and checking after keeps two callers from both taking the last slot.
      running_lookups.fetch_sub(1);
      // resolve-addresses itself still succeeds; the failure comes from the stream, where the
      // guest can treat it like any other temporary one.
      lookup->error = kTemporaryResolverFailure;
      lookup->finished = true;
    } else {
      try {
        // Detached, so nobody waits for a slow resolver. Both captures are by value, since the
        // thread may outlive this call and the handle.
        std::thread([lookup, name] {
          resolve(lookup, name);
          running_lookups.fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        // The thread did not start, so it cannot give its slot back itself.
        running_lookups.fetch_sub(1);
        lookup->error = kTemporaryResolverFailure;
        lookup->finished = true;
      }
    }
    Stream s{Stream::Kind::ResolveStream};
    s.object = lookup;
    return done(Val::own(wasi_state(cx).add(std::move(s))));
  });
  names.func("[method]resolve-address-stream.resolve-next-address",
             "func(self: borrow<resolve-address-stream>) -> result<option<ip-address>, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Lookup* l = lookup_of(cx, a[0]);
    if (l == nullptr) return trap("unknown resolve-address-stream handle");
    // Has to come first: until the flag is set, the lookup thread may still be writing the error
    // and the addresses.
    if (!l->finished.load(std::memory_order_acquire)) return fail(kWouldBlock);
    // The error is not used up, so each further call gives the same answer.
    if (l->error != 0) return fail(l->error);
    // The end of the list is an ok with none, and it repeats on later calls.
    if (l->next >= l->addresses.size()) return done(Val::none());
    return done(Val::some(l->addresses[l->next++]));
  });
  names.func("[method]resolve-address-stream.subscribe", "func(self: borrow<resolve-address-stream>) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Stream* s = wasi_state(cx).get(static_cast<std::uint32_t>(a[0].bits));
    if (s == nullptr || s->kind != Stream::Kind::ResolveStream) return trap("unknown resolve-address-stream handle");
    // The pollable shares the Lookup, so it stays valid after the guest drops the stream.
    auto lookup = std::static_pointer_cast<Lookup>(s->object);
    Stream p{Stream::Kind::Pollable};
    p.ready = [lookup] { return lookup->finished.load(std::memory_order_acquire); };
    return one(Val::own(wasi_state(cx).add(std::move(p))));
  });
}

// ---- UDP ----

struct UdpSocket {
  // A datagram socket has no connecting or listening state; having a fixed peer is kept apart in
  // `connected`.
  enum class State : std::uint8_t { Unbound, BindStarted, Bound };
  std::shared_ptr<Fd> fd;
  int family = AF_INET;
  // A plain field, unlike the TCP one, because the UDP pollables capture the descriptor and do not
  // read the state.
  State state = State::Unbound;
  bool connected = false;  // streaming to one remote address
  // Meaningful only while `connected` is true. Sending compares explicit addresses with it.
  SockAddr remote;
};

template <class T>
std::shared_ptr<T> object_of(CallContext& cx, const Val& handle, Stream::Kind kind) {
  // The datagram streams store the UdpSocket itself as their object, so one lookup serves all
  // three kinds and only `kind` differs. The cast is unchecked: T has to be the type stored under
  // that kind. Returning a shared_ptr keeps the object alive for the caller.
  Stream* s = wasi_state(cx).get(static_cast<std::uint32_t>(handle.bits));
  if (s == nullptr || s->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(s->object);
}

bool same_address(const SockAddr& a, const SockAddr& b) {
  // Family, port and address decide; the flow info and scope id of an IPv6 address take no part.
  if (a.family() != b.family() || port_of(a) != port_of(b)) return false;
  if (a.family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr == reinterpret_cast<const sockaddr_in*>(&b.ss)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr, &reinterpret_cast<const sockaddr_in6*>(&b.ss)->sin6_addr,
                     sizeof(in6_addr)) == 0;
}

// Datagrams a receive or send handles at once.
constexpr std::uint64_t kBatch = 64;

// UDP reports an unreachable peer the way TCP reports a reset one.
std::uint32_t udp_errno(int e) { return e == ECONNRESET ? kRemoteUnreachable : from_errno(e); }

// A remote address a datagram may go to, or the error to answer.
std::optional<std::uint32_t> check_remote(const UdpSocket& s, const SockAddr& a) {
  // Stricter than binding: a destination must name a real address and port, so the unspecified
  // address and port 0 are refused here.
  if (a.family() != s.family || !unicast(a) || unspecified(a) || port_of(a) == 0) return kInvalidArgument;
  return std::nullopt;
}

void add_udp(Linker& linker, const std::string& v) {
  // Used for the socket and both streams. Each table entry holds its own reference to the
  // UdpSocket, so dropping the socket handle leaves existing streams working.
  auto erase = [](CallContext& cx, std::uint32_t rep) { wasi_state(cx).objects.erase(rep); };
  auto& udp = linker.instance("wasi:sockets/udp" + v);
  udp.resource("udp-socket", erase);
  udp.resource("incoming-datagram-stream", erase);
  udp.resource("outgoing-datagram-stream", erase);
  const auto& net = linker.instance("wasi:sockets/network" + v);
  udp.use(linker.instance("wasi:io/poll" + v), {"pollable"})
      .use(net, {"network", "error-code", "ip-socket-address", "ip-address-family"})
      .type("incoming-datagram", "record { data: list<u8>, remote-address: ip-socket-address }")
      .type("outgoing-datagram", "record { data: list<u8>, remote-address: option<ip-socket-address> }");
  linker.instance("wasi:sockets/udp-create-socket" + v)
      .use(net, {"error-code", "ip-address-family"})
      .use(udp, {"udp-socket"})
      .func("create-udp-socket", "func(address-family: ip-address-family) -> result<udp-socket, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
        if (!allowed(cx)) return fail(kAccessDenied);
        const int family = a[0].disc == 0 ? AF_INET : AF_INET6;
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(from_errno(errno));
        auto sock = std::make_shared<UdpSocket>();
        sock->fd = std::make_shared<Fd>(fd);
        sock->family = family;
        // As for TCP, an IPv6 socket is limited to IPv6 peers.
        if (family == AF_INET6) {
          const int one_flag = 1;
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one_flag, sizeof one_flag);
        }
        Stream s{Stream::Kind::UdpSocket};
        s.object = std::move(sock);
        return done(Val::own(wasi_state(cx).add(std::move(s))));
      });

  using State = UdpSocket::State;
  auto method = [&udp](const std::string& name, std::function<HostResult(CallContext&, UdpSocket&, std::span<const Val>)> f) {
    udp.func("[method]udp-socket." + name, method_type("udp-socket", udp_method_types().at(name)), [f = std::move(f), name](CallContext& cx, std::span<const Val> a) -> HostResult {
      // The shared_ptr stays on the stack while the handler runs, so the reference passed to it
      // remains valid.
      auto s = object_of<UdpSocket>(cx, a[0], Stream::Kind::UdpSocket);
      if (s == nullptr) return trap("unknown udp-socket handle in " + name);
      return f(cx, *s, a.subspan(1));
    });
  };
  method("start-bind", [](CallContext& cx, UdpSocket& s, std::span<const Val> a) -> HostResult {
    if (!allowed(cx)) return fail(kAccessDenied);
    SockAddr addr;
    if (!to_sockaddr(a[1], addr)) return trap("malformed ip-socket-address");
    if (addr.family() != s.family || !unicast(addr)) return fail(kInvalidArgument);
    if (s.state != State::Unbound) return fail(kInvalidState);
    // SO_REUSEADDR is not set as it is for TCP: on Linux it would let two UDP sockets that both
    // set it bind the same port.
    if (::bind(s.fd->fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) return fail(from_errno(errno));
    s.state = State::BindStarted;
    return done();
  });
  method("finish-bind", [](CallContext&, UdpSocket& s, std::span<const Val>) -> HostResult {
    if (s.state != State::BindStarted) return fail(kNotInProgress);
    s.state = State::Bound;
    return done();
  });
  udp.func("[method]udp-socket.stream",
           "func(self: borrow<udp-socket>, remote-address: option<ip-socket-address>) -> "
           "result<tuple<incoming-datagram-stream, outgoing-datagram-stream>, error-code>",
           [](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto s = object_of<UdpSocket>(cx, a[0], Stream::Kind::UdpSocket);
    if (s == nullptr) return trap("unknown udp-socket handle in stream");
    // Discriminant 1 is an option holding a value. With an address the socket gets a fixed peer;
    // without one it can exchange datagrams with many.
    if (a[1].disc == 1) {
      SockAddr addr;
      if (a[1].items.empty() || !to_sockaddr(a[1].items[0], addr)) return trap("malformed ip-socket-address");
      if (auto e = check_remote(*s, addr)) return fail(*e);
      if (s->state != State::Bound) return fail(kInvalidState);
      // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other
      // senders and gives send() its destination. On failure `connected` and `remote` keep their
      // earlier values.
      if (::connect(s->fd->fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) return fail(udp_errno(errno));
      s->connected = true;
      s->remote = addr;
    } else {
      if (s->state != State::Bound) return fail(kInvalidState);
      if (s->connected) {
        // Connecting to an AF_UNSPEC address removes the fixed peer set by an earlier call.
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        ::connect(s->fd->fd, &unspec, sizeof unspec);
        s->connected = false;
      }
    }
    Stream in{Stream::Kind::IncomingDatagrams};
    // Both streams share the socket, and the peer is kept on the socket too. A second call of
    // stream therefore also changes where streams from an earlier call send and receive.
    in.object = s;
    Stream out{Stream::Kind::OutgoingDatagrams};
    out.object = s;
    const auto in_rep = wasi_state(cx).add(std::move(in));
    const auto out_rep = wasi_state(cx).add(std::move(out));
    return done(Val::tuple({Val::own(in_rep), Val::own(out_rep)}));
  });
  // Shared by local-address and remote-address; `peer` picks the remote end.
  auto name_of = [](int fd, bool peer) -> HostResult {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0) return fail(from_errno(errno));
    return done(from_sockaddr(ss));
  };
  method("local-address", [name_of](CallContext&, UdpSocket& s, std::span<const Val>) -> HostResult {
    if (s.state == State::Unbound) return fail(kInvalidState);
    return name_of(s.fd->fd, false);
  });
  method("remote-address", [name_of](CallContext&, UdpSocket& s, std::span<const Val>) -> HostResult {
    // Without a fixed peer there is no remote address to report.
    if (!s.connected) return fail(kInvalidState);
    return name_of(s.fd->fd, true);
  });
  method("address-family", [](CallContext&, UdpSocket& s, std::span<const Val>) -> HostResult {
    return one(Val::enum_(s.family == AF_INET ? 0 : 1));
  });
  method("unicast-hop-limit", [](CallContext&, UdpSocket& s, std::span<const Val>) -> HostResult {
    // IPv4 and IPv6 keep the hop limit under different levels and names, so both change together.
    auto v = s.family == AF_INET ? get_opt(s.fd->fd, IPPROTO_IP, IP_TTL) : get_opt(s.fd->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS);
    return v ? done(Val::u8(static_cast<std::uint8_t>(*v))) : fail(from_errno(errno));
  });
  method("set-unicast-hop-limit", [](CallContext&, UdpSocket& s, std::span<const Val> a) -> HostResult {
    if (a[0].bits == 0) return fail(kInvalidArgument);
    const int hops = static_cast<int>(a[0].bits & 0xff);
    return s.family == AF_INET ? set_opt(s.fd->fd, IPPROTO_IP, IP_TTL, hops) : set_opt(s.fd->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops);
  });
  // Registers four methods, a getter and a setter for each direction. The handlers copy `opt`,
  // since the list they are built from is gone once the loop ends.
  for (const auto& [name, opt] : {std::pair<std::string, int>{"receive-buffer-size", SO_RCVBUF}, {"send-buffer-size", SO_SNDBUF}}) {
    method(name, [opt](CallContext&, UdpSocket& s, std::span<const Val>) -> HostResult {
      auto v = get_opt(s.fd->fd, SOL_SOCKET, opt);
      return v ? done(Val::u64(static_cast<std::uint64_t>(*v))) : fail(from_errno(errno));
    });
    method("set-" + name, [opt](CallContext&, UdpSocket& s, std::span<const Val> a) -> HostResult {
      if (a[0].bits == 0) return fail(kInvalidArgument);
      // The same cap as for TCP, leaving room for the kernel's doubling.
      return set_opt(s.fd->fd, SOL_SOCKET, opt, static_cast<int>(std::min<std::uint64_t>(a[0].bits, INT_MAX / 2)));
    });
  }
  udp.func("[method]udp-socket.subscribe", "func(self: borrow<udp-socket>) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    // The handle is looked up only to trap on a bad one; the pollable keeps no link to the socket.
    if (object_of<UdpSocket>(cx, a[0], Stream::Kind::UdpSocket) == nullptr) return trap("unknown udp-socket handle in subscribe");
    return one(Val::own(wasi_state(cx).add(Stream{Stream::Kind::Pollable})));  // binding never waits
  });

  // A pollable over the socket of a datagram stream, ready when `events` are.
  auto poll_on = [](Stream::Kind kind, short events) {
    // Builds the handler for one stream kind, so the incoming and outgoing subscribe differ only
    // in their arguments.
    return [kind, events](CallContext& cx, std::span<const Val> a) -> HostResult {
      auto s = object_of<UdpSocket>(cx, a[0], kind);
      if (s == nullptr) return trap("unknown datagram stream handle");
      Stream p{Stream::Kind::Pollable};
      // Captures the descriptor and not the stream, so the pollable outlives the guest's stream
      // handle.
      p.ready = [fd = s->fd, events] { return poll_now(fd->fd, events); };
      return one(Val::own(wasi_state(cx).add(std::move(p))));
    };
  };
  udp.func("[method]incoming-datagram-stream.subscribe", "func(self: borrow<incoming-datagram-stream>) -> pollable", poll_on(Stream::Kind::IncomingDatagrams, POLLIN));
  udp.func("[method]outgoing-datagram-stream.subscribe", "func(self: borrow<outgoing-datagram-stream>) -> pollable", poll_on(Stream::Kind::OutgoingDatagrams, POLLOUT));

  udp.func("[method]incoming-datagram-stream.receive",
           "func(self: borrow<incoming-datagram-stream>, max-results: u64) -> result<list<incoming-datagram>, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto s = object_of<UdpSocket>(cx, a[0], Stream::Kind::IncomingDatagrams);
    if (s == nullptr) return trap("unknown incoming-datagram-stream handle");
    std::vector<Val> got;
    // Larger than the biggest ordinary UDP payload (65,507 bytes over IPv4), so a datagram is not
    // cut short. It is reused for every datagram of the batch.
    std::vector<std::uint8_t> buf(65536);
    // The guest's limit is cut to kBatch: asking for 1,000 returns at most 64. Asking for 0
    // returns an empty list without touching the socket.
    while (got.size() < std::min(a[1].bits, kBatch)) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(s->fd->fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        // With nothing waiting the answer is a list, possibly empty, and not would-block. An error
        // after the first datagram also just ends the batch, because those already taken off the
        // socket would otherwise be lost.
        if (errno == EAGAIN || errno == EWOULDBLOCK || !got.empty()) break;
        return fail(udp_errno(errno));
      }
      // `n` may be 0 here: an empty datagram is a real one, unlike in TCP, where 0 means the end
      // of the stream.
      got.push_back(Val::record({Val::bytes(std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n))),
                                 from_sockaddr(from)}));
    }
    return done(Val::list(std::move(got)));
  });
  udp.func("[method]outgoing-datagram-stream.check-send", "func(self: borrow<outgoing-datagram-stream>) -> result<u64, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto s = object_of<UdpSocket>(cx, a[0], Stream::Kind::OutgoingDatagrams);
    if (s == nullptr) return trap("unknown outgoing-datagram-stream handle");
    // Either a full batch or nothing. It is a hint: a socket that is writable now may still fill
    // up during send, which then stops by itself.
    return done(Val::u64(poll_now(s->fd->fd, POLLOUT) ? kBatch : 0));
  });
  udp.func("[method]outgoing-datagram-stream.send",
           "func(self: borrow<outgoing-datagram-stream>, datagrams: list<outgoing-datagram>) -> result<u64, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto s = object_of<UdpSocket>(cx, a[0], Stream::Kind::OutgoingDatagrams);
    if (s == nullptr) return trap("unknown outgoing-datagram-stream handle");
    std::uint64_t sent = 0;
    // A failure of the first datagram is the answer; after that, the count sent so far.
    auto stop = [&](std::uint32_t code) { return sent == 0 ? fail(code) : done(Val::u64(sent)); };
    // Datagrams go out in list order and the loop stops at the first that cannot, so the returned
    // count is also the index of the first one not sent.
    for (const Val& d : a[1].items) {
      if (d.items.size() != 2) return trap("malformed outgoing-datagram");
      const auto data = bytes_of(d.items[0]);
      const Val& remote = d.items[1];
      SockAddr addr;
      const bool to = remote.disc == 1;
      if (to) {
        if (remote.items.empty() || !to_sockaddr(remote.items[0], addr)) return trap("malformed ip-socket-address");
        if (auto e = check_remote(*s, addr)) return stop(*e);
        // On a socket with a fixed peer an explicit address is accepted only if it repeats that
        // peer.
        if (s->connected && !same_address(addr, s->remote)) return stop(kInvalidArgument);
      } else if (!s->connected) {
        // Neither the datagram nor the socket names a destination.
        return stop(kInvalidArgument);
      }
      ssize_t n;
      do {
        // With a fixed peer, `addr` may be empty because the datagram need not carry one, so the
        // kernel's stored destination is used.
        n = s->connected ? ::send(s->fd->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                         : ::sendto(s->fd->fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&addr.ss), addr.len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // A full socket is not an error. If the fourth of ten datagrams would block, the answer is
        // 3 and the guest offers the rest again; if the first would, the answer is 0.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return stop(udp_errno(errno));
      }
      ++sent;
    }
    return done(Val::u64(sent));
  });
}

}  // namespace

// Declares the shared network types first, then adds the interfaces that refer to them through
// use(). `v` is appended to every interface name, so they all carry the same suffix.
void add_sockets(Linker& linker, const std::string& v) {
  auto& net = linker.instance("wasi:sockets/network" + v);
  net.resource("network", [](CallContext& cx, std::uint32_t rep) { wasi_state(cx).objects.erase(rep); });
  // The order of these names is the numbering of Err; change both together.
  net.type("error-code",
           "enum { unknown, access-denied, not-supported, invalid-argument, out-of-memory, timeout, "
           "concurrency-conflict, not-in-progress, would-block, invalid-state, new-socket-limit, "
           "address-not-bindable, address-in-use, remote-unreachable, connection-refused, connection-reset, "
           "connection-aborted, datagram-too-large, name-unresolvable, temporary-resolver-failure, "
           "permanent-resolver-failure }")
      .type("ip-address-family", "enum { ipv4, ipv6 }")
      .type("ipv4-address", "tuple<u8, u8, u8, u8>")
      .type("ipv6-address", "tuple<u16, u16, u16, u16, u16, u16, u16, u16>")
      .type("ip-address", "variant { ipv4(ipv4-address), ipv6(ipv6-address) }")
      .type("ipv4-socket-address", "record { port: u16, address: ipv4-address }")
      .type("ipv6-socket-address", "record { port: u16, flow-info: u32, address: ipv6-address, scope-id: u32 }")
      .type("ip-socket-address", "variant { ipv4(ipv4-socket-address), ipv6(ipv6-socket-address) }");
  linker.instance("wasi:sockets/instance-network" + v)
      .use(net, {"network"})
      .func("instance-network", "func() -> network", [](CallContext& cx, std::span<const Val>) -> HostResult {
        // The network handle carries no rights of its own: the bind, connect and lookup methods
        // take it as an argument but do not read it. The store's socket switch decides instead.
        return one(Val::own(wasi_state(cx).add(Stream{Stream::Kind::Terminal})));
      });
  add_tcp(linker, v);
  add_name_lookup(linker, v);

  add_udp(linker, v);
}

}  // namespace wasm::component
