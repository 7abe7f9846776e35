// wasi:sockets driven the way a guest drives it: TCP clients and listeners on loopback exchange
// data both ways through their wasi:io streams, failures answer the interface's error codes,
// names resolve off-thread, and with the sockets switch off nothing can be opened or resolved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "component/internal.h"
#include "component/wasi_state.h"
#include "fixtures.h"
#include "wasm/component/wasi.h"
#include "support/testing/tools.h"

namespace wasm::component {
namespace {

// error-code cases used below.
constexpr std::uint32_t kAccessDenied = 1, kInvalidArgument = 3, kNotInProgress = 7,
                        kWouldBlock = 8, kInvalidState = 9, kConnectionRefused = 14, kNameUnresolvable = 18,
                        kTemporaryResolverFailure = 19;

// Builds an ip-socket-address value: variant case 0 holds a record whose first field is the port
// and second the address tuple. The tests index results by this nesting, so in a successful
// local-address answer items[0] is the variant, items[0].items[0] the record, and one level
// further items[0] is the port and items[1] the address.
Val v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Val::variant(0, Val::record({Val::u16(port), Val::tuple({Val::u8(a), Val::u8(b), Val::u8(c), Val::u8(d)})}));
}
// Port 0 has two uses below: in a bind it lets the system pick a free port, and as a connect or
// send target it is the invalid argument under test.
Val loopback(std::uint16_t port) { return v4(127, 0, 0, 1, port); }

// A loopback listener of the test's own (blocking descriptors).
struct Listener {
  // The member initializer runs before the constructor body, so the descriptor already exists when
  // the body binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    // Zero-initialising leaves sin_port at 0, so bind picks a free port and runs on the same
    // machine do not collide. The chosen number is only known after the bind, which is why
    // getsockname has to follow it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    // In and out parameter: getsockname reads the room available from it and writes back the size
    // of the address.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The kernel stores the port in network byte order, while the Val helpers and the comparisons
    // below work with the plain number.
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// Gets a port number that was valid a moment ago but has no listener. The return value is copied
// out before `l` is destroyed, and its destructor closes the socket, so a connect to this port is
// answered with a refusal rather than a timeout.
std::uint16_t closed_port() {
  Listener l;
  return l.port;  // closed when `l` goes
}

// Does a single recv of at most 256 bytes, which suits the short messages the tests exchange. It
// blocks until something arrives. End of input and an error both come back as an empty string, so
// a comparison with the expected text fails in either case.
std::string recv_some(int fd) {
  char buf[256];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Calls the host's wasi functions straight through the linker, with a bare InstanceState in place
// of a running guest. A test must call link() first, because it registers the functions, sets the
// sockets switch and obtains the network handle. Handles returned by one call are passed as
// borrows to the next, and they all live in the state that `cx` points to.
struct SocketsHost : ::testing::Test {
  // The order matters: call() needs both the registered functions and cx.state, so fetching `net`
  // comes last. cx.instance stays unset, since no guest is involved. The instance-network call
  // must succeed even with `allow` false, because call() reports a failure otherwise.
  void link(bool allow) {
    add_wasi(linker);
    st.host_data = wasi_host_data({.allow_sockets = allow});
    cx.state = &st;
    net = call("wasi:sockets/instance-network", "instance-network", {});
  }
  // Looks up a function by versioned interface name and runs it. Two kinds of failure are kept
  // apart: a trap is the outer result and fails the test here, while a wasi error code is an
  // ordinary value that is returned for the caller to compare. A function without results, such as
  // pollable.block, gives a default Val.
  Val call(const std::string& iface, const std::string& name, std::vector<Val> args) {
    const LinkerInstance* li = linker.find_instance(iface + "@0.2.6");
    EXPECT_NE(li, nullptr) << iface;
    // EXPECT only records the failure and ASSERT cannot be used in a function that returns a
    // value, so the explicit return is what keeps the null pointer from being dereferenced. The
    // same holds for the function lookup below.
    if (li == nullptr) return {};
    auto it = li->funcs.find(name);
    EXPECT_NE(it, li->funcs.end()) << name;
    if (it == li->funcs.end()) return {};
    auto r = (*it->second)(cx, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  // Puts the socket in front of the arguments as the method's self. For example
  // tcp("start-connect", 5, {net, addr}) calls "[method]tcp-socket.start-connect" with (borrow 5,
  // net, addr). `args` is taken by value so the insertion does not touch the caller's vector.
  Val tcp(const std::string& method, std::uint32_t sock, std::vector<Val> args = {}) {
    args.insert(args.begin(), Val::borrow(sock));
    return call("wasi:sockets/tcp", "[method]tcp-socket." + method, std::move(args));
  }
  // The handle number sits in the value's bits. The same number can then be wrapped in Val::borrow
  // for later calls, whether the value came back as an owned handle or not.
  static std::uint32_t rep(const Val& v) { return static_cast<std::uint32_t>(v.bits); }
  // The complete answer a failing method gives, so tests can compare whole values:
  // error(kWouldBlock) is an err result holding enum case 8.
  static Val error(std::uint32_t code) { return Val::err(Val::enum_(code)); }
  // Waits for the pollable, then also calls ready, whose answer is dropped; call() still checks
  // that neither call traps. The retry loops in this fixture do not take a return from here as
  // proof of success, they ask the operation again.
  void block(const Val& pollable) {
    call("wasi:io/poll", "[method]pollable.block", {Val::borrow(rep(pollable))});
    call("wasi:io/poll", "[method]pollable.ready", {Val::borrow(rep(pollable))});
  }

  // Enum case 0 is the IPv4 family. Each call creates another socket, which lets a test try one
  // operation on a socket that has no earlier state.
  std::uint32_t new_socket() {
    Val s = call("wasi:sockets/tcp-create-socket", "create-tcp-socket", {Val::enum_(0)});
    EXPECT_EQ(s.disc, 0u) << to_string(s);
    return rep(s.items.at(0));
  }
  // start-connect, then finish-connect until it no longer answers would-block, waiting on the
  // socket's pollable in between.
  Val connect(std::uint32_t sock, const Val& address) {
    // Starting must succeed even when the connection will later be refused: network failures show
    // up in finish-connect, and only bad arguments or a wrong state are answered here.
    EXPECT_EQ(tcp("start-connect", sock, {Val::borrow(rep(net)), address}), Val::ok());
    for (;;) {
      Val r = tcp("finish-connect", sock);
      // Would-block is the one answer that means "still connecting". Success with the stream pair
      // and any other error code both end the loop and go to the caller.
      if (r != error(kWouldBlock)) return r;
      block(tcp("subscribe", sock));
    }
  }
  // Waits until there is data or the stream ends, then answers at most `n` bytes. Success is an ok
  // result with the bytes, the end is an err result with a stream-error.
  Val read(std::uint32_t in, std::uint64_t n) {
    return call("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(n)});
  }
  // Returns after the bytes have been handed on, so a test may receive on the peer right
  // afterwards without flushing itself.
  Val write(std::uint32_t out, const std::string& bytes) {
    return call("wasi:io/streams", "[method]output-stream.blocking-write-and-flush", {Val::borrow(out), Val::bytes(bytes)});
  }

  // `cx` holds a pointer to `st`. Members are destroyed in reverse order, so declaring `st` first
  // keeps it alive for as long as `cx`.
  Linker linker;
  InstanceState st;
  CallContext cx;
  Val net;
};

// Walks one connection through its whole life: connect, inspect the addresses, send and receive, a
// large write, a half-close from this side and finally the close from the peer. The steps build on
// each other, so their order cannot be changed freely.
TEST_F(SocketsHost, ClientConnectsToLoopbackAndExchangesDataBothWays) {
  link(true);
  Listener server;
  const std::uint32_t sock = new_socket();
  Val streams = connect(sock, loopback(server.port));
  ASSERT_EQ(streams.disc, 0u) << to_string(streams);
  // The ok payload is a tuple with the input stream first and the output stream second. The ASSERT
  // above must come before this, because an error answer has no such pair to index.
  const std::uint32_t in = rep(streams.items[0].items[0]), out = rep(streams.items[0].items[1]);
  // The connect can finish before this accept, since the kernel completes the handshake and queues
  // the connection for the listener. The blocking accept therefore finds it waiting.
  const int peer = ::accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  EXPECT_EQ(tcp("remote-address", sock), Val::ok(loopback(server.port)));
  Val local = tcp("local-address", sock);
  ASSERT_EQ(local.disc, 0u);
  // Only the address is compared, because the client's port is picked by the system. `local` is
  // wrapped in a result and loopback(0) is not, hence the extra items[0] on the left.
  EXPECT_EQ(local.items[0].items[0].items[1], loopback(0).items[0].items[1]);  // 127.0.0.1
  // This method and is-listening answer a bare value rather than a result, so there is no Val::ok
  // around the expectation.
  EXPECT_EQ(tcp("address-family", sock), Val::enum_(0));
  EXPECT_EQ(tcp("is-listening", sock), Val::boolean(false));
  // Connected: connecting again, listening or finishing again is the wrong state.
  EXPECT_EQ(tcp("start-connect", sock, {Val::borrow(rep(net)), loopback(server.port)}), error(kInvalidState));
  EXPECT_EQ(tcp("start-listen", sock), error(kInvalidState));
  // The finish that succeeded inside connect() used up the pending operation, so this is
  // not-in-progress and not invalid-state like the two lines above.
  EXPECT_EQ(tcp("finish-connect", sock), error(kNotInProgress));

  EXPECT_EQ(write(out, "hello"), Val::ok());
  EXPECT_EQ(recv_some(peer), "hello");
  // Nothing there yet: a non-blocking read answers no bytes, not the end.
  EXPECT_EQ(call("wasi:io/streams", "[method]input-stream.read", {Val::borrow(in), Val::u64(16)}), Val::ok(Val::bytes("")));
  // The delay makes it likely that the read below starts with nothing to deliver and really has to
  // wait. If the bytes happen to be there first, the expected result is the same.
  std::thread later([peer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(peer, "world", 5, MSG_NOSIGNAL);
  });
  EXPECT_EQ(read(in, 16), Val::ok(Val::bytes("world")));  // waits for the bytes
  // A std::thread that is destroyed while still joinable ends the program, so the join is needed
  // even though the bytes have already arrived.
  later.join();

  // More than the socket and the held-back bytes take at once: the writer waits for the peer,
  // and a blocking write returns once every byte went out.
  const std::string big(3 << 20, 'x');
  std::size_t received = 0;
  // The peer has to be drained on another thread while the write below blocks; on one thread the
  // write would wait for room that nobody makes. `received` needs no lock, because the main thread
  // looks at it only after the join.
  std::thread reader([&] {
    char buf[65536];
    while (received < big.size()) {
      const auto n = ::recv(peer, buf, sizeof buf, 0);
      // Stops on end of input or error instead of looping forever. The shortfall then shows in the
      // byte count compared after the join.
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(write(out, big), Val::ok());
  reader.join();
  EXPECT_EQ(received, big.size());

  // Shutting the sending side ends the peer's input; the stream then answers closed.
  EXPECT_EQ(tcp("shutdown", sock, {Val::enum_(1)}), Val::ok());
  char c;
  // A recv of 0 is TCP's orderly end of input. Data left over from the large write would give 1
  // here, so this also shows that nothing extra was sent.
  EXPECT_EQ(::recv(peer, &c, 1, 0), 0);
  // Case 1 of stream-error is "closed", as spelled out in the guest's type further down. Case 0,
  // last-operation-failed, would carry an error handle.
  EXPECT_EQ(write(out, "late"), Val::err(Val::variant(1)));
  // The peer's end is the end of the input stream.
  ::close(peer);
  // The end is an err result, unlike the earlier non-blocking read, where an ok result with no
  // bytes meant only that nothing had arrived yet.
  EXPECT_EQ(read(in, 16), Val::err(Val::variant(1)));
}

// With the switch off the network handle can still be obtained, and link() relies on that. The
// refusal comes when a socket of either family is created or a name is looked up, before any later
// method could be reached.
TEST_F(SocketsHost, SwitchOffRefusesEverything) {
  link(false);
  EXPECT_EQ(call("wasi:sockets/tcp-create-socket", "create-tcp-socket", {Val::enum_(0)}), error(kAccessDenied));
  EXPECT_EQ(call("wasi:sockets/tcp-create-socket", "create-tcp-socket", {Val::enum_(1)}), error(kAccessDenied));
  EXPECT_EQ(call("wasi:sockets/udp-create-socket", "create-udp-socket", {Val::enum_(0)}), error(kAccessDenied));
  EXPECT_EQ(call("wasi:sockets/ip-name-lookup", "resolve-addresses", {Val::borrow(rep(net)), Val::string("localhost")}),
            error(kAccessDenied));
}

TEST_F(SocketsHost, FailuresAnswerTheInterfaceErrorCodes) {
  link(true);
  {
    // Nobody listens: the connect fails with connection-refused, and is then over.
    const std::uint32_t sock = new_socket();
    EXPECT_EQ(connect(sock, loopback(closed_port())), error(kConnectionRefused));
    EXPECT_EQ(tcp("finish-connect", sock), error(kNotInProgress));
  }
  // One row per refused call. `expected` is the whole answer, so a row checks both that the call
  // failed and with which code.
  struct Case {
    const char* what;
    const char* method;
    std::vector<Val> args;
    Val expected;
  };
  const Val n = Val::borrow(rep(net));
  // This is [::1]:80, with the fields in the order port, flow-info, address, scope-id. The address
  // itself is valid; it is wrong only because the sockets it is tried on are IPv4.
  const Val v6 = Val::variant(1, Val::record({Val::u16(80), Val::u32(0),
                                             Val::tuple({Val::u16(0), Val::u16(0), Val::u16(0), Val::u16(0), Val::u16(0),
                                                         Val::u16(0), Val::u16(0), Val::u16(1)}),
                                             Val::u32(0)}));
  const Case cases[] = {
      {"port 0", "start-connect", {n, loopback(0)}, error(kInvalidArgument)},
      {"unspecified address", "start-connect", {n, v4(0, 0, 0, 0, 80)}, error(kInvalidArgument)},
      {"other family", "start-connect", {n, v6}, error(kInvalidArgument)},
      {"multicast", "start-connect", {n, v4(224, 0, 0, 1, 80)}, error(kInvalidArgument)},
      {"bind other family", "start-bind", {n, v6}, error(kInvalidArgument)},
      {"finish-bind unstarted", "finish-bind", {}, error(kNotInProgress)},
      {"finish-listen unstarted", "finish-listen", {}, error(kNotInProgress)},
      {"listen unbound", "start-listen", {}, error(kInvalidState)},
      {"accept not listening", "accept", {}, error(kInvalidState)},
      {"local address unbound", "local-address", {}, error(kInvalidState)},
      {"remote address unconnected", "remote-address", {}, error(kInvalidState)},
      {"shutdown unconnected", "shutdown", {Val::enum_(2)}, error(kInvalidState)},
      {"hop limit 0", "set-hop-limit", {Val::u8(0)}, error(kInvalidArgument)},
      {"buffer size 0", "set-receive-buffer-size", {Val::u64(0)}, error(kInvalidArgument)},
      {"backlog 0", "set-listen-backlog-size", {Val::u64(0)}, error(kInvalidArgument)},
      {"keep-alive idle 0", "set-keep-alive-idle-time", {Val::u64(0)}, error(kInvalidArgument)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new socket for each row keeps a refused call from influencing the next one, so rows can be
    // added or reordered freely.
    EXPECT_EQ(tcp(c.method, new_socket(), c.args), c.expected);
  }
  // Options read back what was set (where the OS keeps the value as given).
  const std::uint32_t sock = new_socket();
  EXPECT_EQ(tcp("set-keep-alive-enabled", sock, {Val::boolean(true)}), Val::ok());
  EXPECT_EQ(tcp("keep-alive-enabled", sock), Val::ok(Val::boolean(true)));
  // The interface counts durations in nanoseconds, so this is 10 seconds. The system option takes
  // whole seconds, so a value with a fraction of a second could not be expected to read back
  // unchanged.
  EXPECT_EQ(tcp("set-keep-alive-idle-time", sock, {Val::u64(10'000'000'000)}), Val::ok());
  EXPECT_EQ(tcp("keep-alive-idle-time", sock), Val::ok(Val::u64(10'000'000'000)));
  EXPECT_EQ(tcp("set-keep-alive-count", sock, {Val::u32(4)}), Val::ok());
  EXPECT_EQ(tcp("keep-alive-count", sock), Val::ok(Val::u32(4)));
  EXPECT_EQ(tcp("set-hop-limit", sock, {Val::u8(42)}), Val::ok());
  EXPECT_EQ(tcp("hop-limit", sock), Val::ok(Val::u8(42)));
  EXPECT_EQ(tcp("set-send-buffer-size", sock, {Val::u64(65536)}), Val::ok());
  // Only success is checked, because the kernel may adjust the size; Linux, for instance, doubles
  // the requested value.
  EXPECT_EQ(tcp("send-buffer-size", sock).disc, 0u);
  // A handle that is not a socket traps.
  const LinkerInstance* li = linker.find_instance("wasi:sockets/tcp@0.2.6");
  // Called directly and not through tcp(), because call() treats a trap as a test failure and here
  // the trap is what is expected. The handle does exist, but it belongs to a network and not to a
  // socket.
  auto r = (*li->funcs.at("[method]tcp-socket.accept"))(cx, std::vector<Val>{Val::borrow(rep(net))});
  EXPECT_FALSE(r);
}

// Takes the server's role on the host side: bind, listen, wait for a client on the pollable,
// accept, exchange data and drop. Binding and listening are each a start and finish pair, and the
// start of one comes after the finish of the other.
TEST_F(SocketsHost, ListensAndAcceptsOnLoopback) {
  link(true);
  const std::uint32_t sock = new_socket();
  EXPECT_EQ(tcp("start-bind", sock, {Val::borrow(rep(net)), loopback(0)}), Val::ok());
  // The first bind is started but not finished, and already a second start is refused. The finish
  // below must still complete the first one.
  EXPECT_EQ(tcp("start-bind", sock, {Val::borrow(rep(net)), loopback(0)}), error(kInvalidState));
  EXPECT_EQ(tcp("finish-bind", sock), Val::ok());
  EXPECT_EQ(tcp("set-listen-backlog-size", sock, {Val::u64(16)}), Val::ok());
  EXPECT_EQ(tcp("start-listen", sock), Val::ok());
  EXPECT_EQ(tcp("finish-listen", sock), Val::ok());
  EXPECT_EQ(tcp("is-listening", sock), Val::boolean(true));
  Val local = tcp("local-address", sock);
  ASSERT_EQ(local.disc, 0u);
  // Unwraps result, variant and record in turn to reach the port the system chose. The comparison
  // below rebuilds the full address from it, so it verifies the family, the address and the shape
  // of the value.
  const auto port = static_cast<std::uint16_t>(local.items[0].items[0].items[0].bits);
  EXPECT_EQ(local, Val::ok(loopback(port)));
  // With no client in the queue accept answers at once instead of waiting; waiting is left to the
  // pollable.
  EXPECT_EQ(tcp("accept", sock), error(kWouldBlock));

  // A client arrives later; the listener's pollable says when.
  int client = -1;
  // Connects after 50 ms, so the block below is likely to be entered before there is anything to
  // accept. `client` is written here and read by the main thread only after the join.
  std::thread arrive([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  });
  block(tcp("subscribe", sock));
  arrive.join();
  // Accepts without a retry loop: the pollable must have become ready because a connection is
  // queued, so would-block at this point would be a failure.
  Val accepted = tcp("accept", sock);
  ASSERT_EQ(accepted.disc, 0u) << to_string(accepted);
  // Accept answers three handles, the new socket and then its input and output streams, whereas
  // finish-connect answers only the two streams.
  const std::uint32_t conn = rep(accepted.items[0].items[0]), in = rep(accepted.items[0].items[1]),
                      out = rep(accepted.items[0].items[2]);
  sockaddr_in caddr{};
  socklen_t clen = sizeof caddr;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&caddr), &clen);
  // The client's own local address is what the accepted socket must report as its remote one.
  // Comparing the port shows that the handle belongs to this very connection.
  EXPECT_EQ(tcp("remote-address", conn), Val::ok(loopback(ntohs(caddr.sin_port))));

  ::send(client, "ping", 4, MSG_NOSIGNAL);
  EXPECT_EQ(read(in, 16), Val::ok(Val::bytes("ping")));
  EXPECT_EQ(write(out, "pong"), Val::ok());
  EXPECT_EQ(recv_some(client), "pong");

  // Dropping the accepted socket and its streams closes the connection.
  for (std::uint32_t r : {in, out, conn}) wasi_state(cx).objects.erase(r);
  char c;
  // A result of 0 is the end of the stream. If one of the erased objects still kept the connection
  // open, this blocking recv would have nothing to return.
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);
  ::close(client);
}

// Sets up two bound sockets that differ in one respect: `a` streams without a fixed remote and
// must name a target for each datagram, while `b` is tied to the address of `a` and may leave the
// target out.
TEST_F(SocketsHost, UdpDatagramsGoBothWaysOnLoopback) {
  link(true);
  // Takes the full method name, unlike tcp(), because three resources share this interface: the
  // socket and its incoming and outgoing datagram streams.
  auto udp = [&](const std::string& method, std::uint32_t self, std::vector<Val> args = {}) {
    args.insert(args.begin(), Val::borrow(self));
    return call("wasi:sockets/udp", method, std::move(args));
  };
  auto new_udp = [&] {
    Val s = call("wasi:sockets/udp-create-socket", "create-udp-socket", {Val::enum_(0)});
    EXPECT_EQ(s.disc, 0u) << to_string(s);
    return rep(s.items.at(0));
  };
  // Binds to a port chosen by the system and answers the resulting address without its result
  // wrapper, ready to be used as a target or compared with a sender.
  auto bound = [&](std::uint32_t s) {
    EXPECT_EQ(udp("[method]udp-socket.start-bind", s, {Val::borrow(rep(net)), loopback(0)}), Val::ok());
    EXPECT_EQ(udp("[method]udp-socket.finish-bind", s), Val::ok());
    return udp("[method]udp-socket.local-address", s).items.at(0);
  };
  // The shape for sending, where the address is an option. A received datagram carries a plain
  // address instead, as the expectation for "one" below shows.
  auto datagram = [](const std::string& data, std::optional<Val> to) {
    return Val::record({Val::bytes(data), to ? Val::some(*to) : Val::none()});
  };
  // For datagrams an empty list, not would-block, means that nothing has arrived. The loop waits
  // on the stream's pollable and asks again, up to 10 datagrams at a time, and gives back an error
  // or the first non-empty list.
  auto receive = [&](std::uint32_t in) {
    for (;;) {
      Val got = udp("[method]incoming-datagram-stream.receive", in, {Val::u64(10)});
      if (got.disc != 0 || !got.items[0].items.empty()) return got;
      block(udp("[method]incoming-datagram-stream.subscribe", in));
    }
  };

  const std::uint32_t a = new_udp(), b = new_udp();
  EXPECT_EQ(udp("[method]udp-socket.stream", a, {Val::none()}), error(kInvalidState));  // not bound
  const Val a_addr = bound(a), b_addr = bound(b);
  Val as = udp("[method]udp-socket.stream", a, {Val::none()});
  Val bs = udp("[method]udp-socket.stream", b, {Val::some(a_addr)});
  ASSERT_EQ(as.disc, 0u);
  ASSERT_EQ(bs.disc, 0u);
  const std::uint32_t a_in = rep(as.items[0].items[0]), a_out = rep(as.items[0].items[1]);
  const std::uint32_t b_in = rep(bs.items[0].items[0]), b_out = rep(bs.items[0].items[1]);
  EXPECT_EQ(udp("[method]udp-socket.remote-address", b), Val::ok(a_addr));
  EXPECT_EQ(udp("[method]udp-socket.remote-address", a), error(kInvalidState));

  // The number of datagrams permitted is not compared, only that the check succeeds.
  EXPECT_EQ(udp("[method]outgoing-datagram-stream.check-send", b_out).disc, 0u);
  // The answer counts datagrams and not bytes: "one" has three bytes but gives 1, and the send of
  // "two" and "three" below gives 2.
  EXPECT_EQ(udp("[method]outgoing-datagram-stream.send", b_out, {Val::list({datagram("one", std::nullopt)})}), Val::ok(Val::u64(1)));
  EXPECT_EQ(receive(a_in), Val::ok(Val::list({Val::record({Val::bytes("one"), b_addr})})));
  EXPECT_EQ(udp("[method]outgoing-datagram-stream.send", a_out, {Val::list({datagram("two", b_addr), datagram("three", b_addr)})}),
            Val::ok(Val::u64(2)));
  Val got = receive(b_in);
  ASSERT_EQ(got.disc, 0u);
  // Only the first datagram is checked. receive() returns as soon as the list is not empty, so
  // "three" may be in the same list or still be on its way.
  EXPECT_EQ(got.items[0].items.at(0).items[0], Val::bytes("two"));

  // No address where none is streamed to, another one where one is, port 0: invalid-argument.
  EXPECT_EQ(udp("[method]outgoing-datagram-stream.send", a_out, {Val::list({datagram("x", std::nullopt)})}), error(kInvalidArgument));
  // `b` is tied to the address of `a`, so naming a different target, here its own address, is
  // refused.
  EXPECT_EQ(udp("[method]outgoing-datagram-stream.send", b_out, {Val::list({datagram("x", b_addr)})}), error(kInvalidArgument));
  EXPECT_EQ(udp("[method]outgoing-datagram-stream.send", a_out, {Val::list({datagram("x", loopback(0))})}), error(kInvalidArgument));
  EXPECT_EQ(udp("[method]udp-socket.set-unicast-hop-limit", a, {Val::u8(9)}), Val::ok());
  EXPECT_EQ(udp("[method]udp-socket.unicast-hop-limit", a), Val::ok(Val::u8(9)));
}

TEST_F(SocketsHost, Ipv6SocketsConnectOverIpv6LoopbackOnly) {
  link(true);
  auto v6 = [](std::uint16_t port, std::vector<std::uint16_t> w) {
    std::vector<Val> words;
    for (auto x : w) words.push_back(Val::u16(x));
    return Val::variant(1, Val::record({Val::u16(port), Val::u32(0), Val::tuple(std::move(words)), Val::u32(0)}));
  };
  auto new_v6 = [&] {
    Val s = call("wasi:sockets/tcp-create-socket", "create-tcp-socket", {Val::enum_(1)});
    EXPECT_EQ(s.disc, 0u);
    return rep(s.items.at(0));
  };
  const std::uint32_t listener = new_v6();
  // A machine without IPv6 loopback cannot bind ::1, so the bind serves as the probe and the test
  // is skipped there. Creating the socket before it is still expected to work.
  if (tcp("start-bind", listener, {Val::borrow(rep(net)), v6(0, {0, 0, 0, 0, 0, 0, 0, 1})}) != Val::ok())
    GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(tcp("finish-bind", listener), Val::ok());
  ASSERT_EQ(tcp("start-listen", listener), Val::ok());
  ASSERT_EQ(tcp("finish-listen", listener), Val::ok());
  EXPECT_EQ(tcp("address-family", listener), Val::enum_(1));
  const Val local = tcp("local-address", listener);
  ASSERT_EQ(local.disc, 0u);
  ASSERT_EQ(local.items[0].disc, 1u);
  // The port is the first field in the IPv6 record as well, so the path is the same as for IPv4.
  // The check of case 1 above makes sure it is the IPv6 record that is read.
  const auto port = static_cast<std::uint16_t>(local.items[0].items[0].items[0].bits);

  // An IPv4 address in IPv6 clothing is refused: IPv6 sockets speak IPv6 only.
  EXPECT_EQ(tcp("start-connect", new_v6(), {Val::borrow(rep(net)), v6(port, {0, 0, 0, 0, 0, 0xffff, 0x7f00, 1})}),
            error(kInvalidArgument));
  const std::uint32_t client = new_v6();
  Val streams = connect(client, v6(port, {0, 0, 0, 0, 0, 0, 0, 1}));
  ASSERT_EQ(streams.disc, 0u) << to_string(streams);
  Val accepted;
  // The client side finishing its connect is not taken to mean that the listener already has the
  // connection, so would-block leads to a wait and another try.
  for (;;) {
    accepted = tcp("accept", listener);
    if (accepted != error(kWouldBlock)) break;
    block(tcp("subscribe", listener));
  }
  ASSERT_EQ(accepted.disc, 0u);
  // Index 1 means different things on the two ends: in the connect pair it is the output stream,
  // in the accept triple, where the socket comes first, it is the input stream.
  EXPECT_EQ(write(rep(streams.items[0].items[1]), "six"), Val::ok());
  EXPECT_EQ(read(rep(accepted.items[0].items[1]), 16), Val::ok(Val::bytes("six")));
  // Both answers are whole results, so this holds only if both calls succeed and agree on family,
  // address and port.
  EXPECT_EQ(tcp("remote-address", rep(accepted.items[0].items[0])), tcp("local-address", client));
}

TEST_F(SocketsHost, ResolvesNamesOffThread) {
  link(true);
  // Gathers the addresses of a name together with the answer that ended the lookup: ok(none) after
  // the last address, or an error. The error may come from resolve-addresses itself, in which case
  // there is no stream to read, or from a later step of the stream.
  auto resolve_all = [&](const std::string& name) -> std::pair<std::vector<Val>, Val> {
    Val s = call("wasi:sockets/ip-name-lookup", "resolve-addresses", {Val::borrow(rep(net)), Val::string(name)});
    if (s.disc != 0) return {{}, s};
    const std::uint32_t stream = rep(s.items[0]);
    std::vector<Val> out;
    for (;;) {
      Val next = call("wasi:sockets/ip-name-lookup", "[method]resolve-address-stream.resolve-next-address",
                      {Val::borrow(stream)});
      // The lookup runs elsewhere, so the stream can have no answer yet. That is not an end, and
      // the loop waits on the stream's pollable before asking again.
      if (next == error(kWouldBlock)) {
        block(call("wasi:sockets/ip-name-lookup", "[method]resolve-address-stream.subscribe", {Val::borrow(stream)}));
        continue;
      }
      // The order of the tests matters: only a successful answer holds an option to look into, and
      // case 0 of that option is none, the regular end.
      if (next.disc != 0 || next.items[0].disc == 0) return {out, next};
      out.push_back(next.items[0].items[0]);
    }
  };
  // Resolved addresses carry no port, so the variant holds the tuple directly and the v4() helper,
  // which builds a record with a port, does not fit.
  const Val v4_loopback = Val::variant(0, Val::tuple({Val::u8(127), Val::u8(0), Val::u8(0), Val::u8(1)}));
  {
    auto [addrs, end] = resolve_all("localhost");
    EXPECT_EQ(end, Val::ok(Val::none()));
    // Searches instead of comparing the whole list, because depending on the machine localhost may
    // also resolve to ::1 or come in another order.
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), v4_loopback), addrs.end());
  }
  {
    auto [addrs, end] = resolve_all("127.0.0.1");
    EXPECT_EQ(addrs, std::vector<Val>{v4_loopback});
  }
  {
    // The brackets are accepted around an IPv6 literal, and the literal gives exactly one address,
    // of case 1. A colon alone does not make a name acceptable, as "a:b" in the list below shows.
    auto [addrs, end] = resolve_all("[::1]");
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].disc, 1u);
  }
  for (const char* bad : {"", "bad name", "a..b", "x/y", ".", "a:b"}) {
    SCOPED_TRACE(bad);
    // Looks only at the final answer, so it does not matter whether the name is refused at once or
    // by the stream.
    EXPECT_EQ(resolve_all(bad).second, error(kInvalidArgument));
  }
  {
    // A name that cannot exist (without a reachable resolver the answer is a temporary failure).
    auto [addrs, end] = resolve_all("no-such-host.invalid");
    EXPECT_TRUE(end == error(kNameUnresolvable) || end == error(kTemporaryResolverFailure)) << to_string(end);
  }
}

// A guest whose `receive` is one blocking read of the stream it is given.
const std::string kReader = R"WAT((component
  (type $error-i (instance (export "error" (type (sub resource)))))
  (import "wasi:io/error@0.2.6" (instance $io-error (type $error-i)))
  (alias export $io-error "error" (type $error))
  (type $streams-i (instance
    (alias outer 1 $error (type $e0))
    (export $e "error" (type (eq $e0)))
    (export $in "input-stream" (type (sub resource)))
    (type $own-e (own $e))
    (type $serr (variant (case "last-operation-failed" $own-e) (case "closed")))
    (export $serr-e "stream-error" (type (eq $serr)))
    (type $bin (borrow $in))
    (type $bytes (list u8))
    (type $read-t (func (param "self" $bin) (param "len" u64) (result (result $bytes (error $serr-e)))))
    (export "[method]input-stream.blocking-read" (func (type $read-t)))))
  (import "wasi:io/streams@0.2.6" (instance $streams (type $streams-i)))
  (alias export $streams "input-stream" (type $in))
  (alias export $streams "stream-error" (type $serr))
  (alias export $streams "[method]input-stream.blocking-read" (func $read))
)WAT" + testing::kBumpAllocator + R"WAT(  (core module $m
    (import "host" "read" (func $read (param i32 i64 i32)))
    (import "host" "drop-in" (func $drop-in (param i32)))
    (import "libc" "realloc" (func $realloc (param i32 i32 i32 i32) (result i32)))
    (import "libc" "memory" (memory 1))
    ;; The stream is a borrow: dropped before returning, as a callee must.
    (func (export "receive") (param $s i32) (param $n i64) (result i32)
      (local $r i32)
      (local.set $r (call $realloc (i32.const 0) (i32.const 0) (i32.const 4) (i32.const 12)))
      (call $read (local.get $s) (local.get $n) (local.get $r))
      (call $drop-in (local.get $s))
      (local.get $r)))
  (core func $read-l (canon lower (func $read) (memory $mem) (realloc $realloc)))
  (core func $drop-in (canon resource.drop $in))
  (core instance $hostc (export "read" (func $read-l)) (export "drop-in" (func $drop-in)))
  (core instance $main (instantiate $m (with "host" (instance $hostc)) (with "libc" (instance $libc))))
  (type $b-in (borrow $in))
  (type $bytes (list u8))
  (type $receive-t (func (param "stream" $b-in) (param "len" u64) (result (result $bytes (error $serr)))))
  (func $receive (type $receive-t) (canon lift (core func $main "receive") (memory $mem) (realloc $realloc)))
  (export "receive" (func $receive))
))WAT";

// Shows that a blocking read inside a guest suspends the call instead of holding the host thread.
// The test connects a socket in the guest's own instance state, hands the input stream to the
// guest's export, and then moves the call on by hand with resume, sending the data only after the
// call has parked.
TEST(SocketsGuest, ABlockingReadParksTheGuestUntilBytesArrive) {
  auto bytes = testing::wat_component("wasi-sockets-reader", kReader);
  // No bytes means that the text could not be turned into a component because the tool is absent,
  // and the test cannot go on without it.
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  Linker linker;
  add_wasi(linker);
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  Store store;
  auto inst = (*pre)->instantiate(store, wasi_host_data({.allow_sockets = true}));
  ASSERT_TRUE(inst) << inst.error().full_display();
  auto& instance = **inst;
  CallContext cx;
  // Pointing the context at the instance and its state makes the objects created by the host calls
  // below the same ones the guest reaches, so a stream opened here is valid as an argument to its
  // export.
  cx.instance = &instance;
  cx.state = instance.state.get();
  auto host = [&](const std::string& iface, const std::string& name, std::vector<Val> args) {
    auto r = (*linker.find_instance(iface + "@0.2.6")->funcs.at(name))(cx, args);
    EXPECT_TRUE(r) << name;
    return r && !r->empty() ? (*r)[0] : Val{};
  };

  Listener server;
  const Val net = host("wasi:sockets/instance-network", "instance-network", {});
  const Val sock = host("wasi:sockets/tcp-create-socket", "create-tcp-socket", {Val::enum_(0)});
  const Val self = Val::borrow(static_cast<std::uint32_t>(sock.items.at(0).bits));
  ASSERT_EQ(host("wasi:sockets/tcp", "[method]tcp-socket.start-connect", {self, Val::borrow(static_cast<std::uint32_t>(net.bits)), loopback(server.port)}), Val::ok());
  Val streams;
  // Retries without a pollable, up to 1000 times with a millisecond between tries. Any error is
  // retried in the same way, and the check after the loop reports the last one.
  for (int tries = 0; tries < 1000; ++tries) {
    streams = host("wasi:sockets/tcp", "[method]tcp-socket.finish-connect", {self});
    if (streams.disc == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(streams.disc, 0u) << to_string(streams);
  const int peer = ::accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const Val in = Val::borrow(static_cast<std::uint32_t>(streams.items[0].items[0].bits));

  // The stream goes in as a borrow, so the test keeps its handle, and the guest has to drop the
  // borrow before it returns. The call is only started here; resume below drives it and tells by
  // its result whether it has finished.
  auto pending = instance.start_call(*instance.export_func("", "receive"), {in, Val::u64(1024)});
  ASSERT_TRUE(pending) << pending.error().full_display();
  std::mutex m;
  std::condition_variable cv;
  // Remembers the wake-up, so one that arrives before the test starts waiting is not lost. It is
  // guarded by `m`, since the waker may run on another thread.
  bool woken = false;
  (*pending)->set_waker([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  // The waker is set before this first resume, so there is no gap in which arriving bytes could go
  // unnoticed once the guest is parked. False means that the call has not finished.
  ASSERT_FALSE((*pending)->resume());  // parked: the peer has sent nothing
  ::send(peer, "late", 4, MSG_NOSIGNAL);
  {
    std::unique_lock lock(m);
    // The predicate is checked before waiting, which covers a wake-up that came right after the
    // send. The ten seconds are only a limit for the failing case.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return woken; }));
  }
  // The lock was released at the end of the block above, so a waker that runs during this resume
  // can take the mutex. The guest now goes on from its read, and the outcome may be looked at only
  // once this has answered true.
  ASSERT_TRUE((*pending)->resume());
  const auto& outcome = (*pending)->outcome();
  ASSERT_TRUE(outcome.ok()) << outcome.trap.describe();
  EXPECT_EQ(outcome.values.at(0), Val::ok(Val::bytes("late")));
  ::close(peer);
}

// A guest that connects to 127.0.0.1:`port` through the canonical ABI the way a guest's socket
// library does: create, start-connect, then finish-connect until it no longer would block,
// blocking on the socket's pollable in between.
const std::string kConnector = R"WAT((component
  (type $error-i (instance (export "error" (type (sub resource)))))
  (import "wasi:io/error@0.2.6" (instance $io-error (type $error-i)))
  (alias export $io-error "error" (type $error))
  (type $poll-i (instance
    (export $p "pollable" (type (sub resource)))
    (type $bp (borrow $p))
    (type $block-t (func (param "self" $bp)))
    (export "[method]pollable.block" (func (type $block-t)))))
  (import "wasi:io/poll@0.2.6" (instance $poll (type $poll-i)))
  (alias export $poll "pollable" (type $pollable))
  (alias export $poll "[method]pollable.block" (func $block))
  (type $streams-i (instance
    (alias outer 1 $error (type $e0))
    (export $e "error" (type (eq $e0)))
    (export $in "input-stream" (type (sub resource)))
    (export $out "output-stream" (type (sub resource)))))
  (import "wasi:io/streams@0.2.6" (instance $streams (type $streams-i)))
  (alias export $streams "input-stream" (type $in))
  (alias export $streams "output-stream" (type $out))
  (type $net-i (instance
    (export $n "network" (type (sub resource)))
    (type $ec (enum "unknown" "access-denied" "not-supported" "invalid-argument" "out-of-memory" "timeout"
                    "concurrency-conflict" "not-in-progress" "would-block" "invalid-state" "new-socket-limit"
                    "address-not-bindable" "address-in-use" "remote-unreachable" "connection-refused"
                    "connection-reset" "connection-aborted" "datagram-too-large" "name-unresolvable"
                    "temporary-resolver-failure" "permanent-resolver-failure"))
    (export $ec-e "error-code" (type (eq $ec)))
    (type $v4 (tuple u8 u8 u8 u8))
    (type $v6 (tuple u16 u16 u16 u16 u16 u16 u16 u16))
    (type $v4sa (record (field "port" u16) (field "address" $v4)))
    (type $v6sa (record (field "port" u16) (field "flow-info" u32) (field "address" $v6) (field "scope-id" u32)))
    (export $v4sa-e "ipv4-socket-address" (type (eq $v4sa)))
    (export $v6sa-e "ipv6-socket-address" (type (eq $v6sa)))
    (type $sa (variant (case "ipv4" $v4sa-e) (case "ipv6" $v6sa-e)))
    (export $sa-e "ip-socket-address" (type (eq $sa)))
    (type $fam (enum "ipv4" "ipv6"))
    (export $fam-e "ip-address-family" (type (eq $fam)))))
  (import "wasi:sockets/network@0.2.6" (instance $net (type $net-i)))
  (alias export $net "network" (type $network))
  (alias export $net "error-code" (type $ec))
  (alias export $net "ip-socket-address" (type $sa))
  (alias export $net "ip-address-family" (type $fam))
  (type $inet-i (instance
    (alias outer 1 $network (type $n0))
    (export $n "network" (type (eq $n0)))
    (type $own-n (own $n))
    (type $f (func (result $own-n)))
    (export "instance-network" (func (type $f)))))
  (import "wasi:sockets/instance-network@0.2.6" (instance $inet (type $inet-i)))
  (alias export $inet "instance-network" (func $instance-network))
  (type $tcp-i (instance
    (alias outer 1 $network (type $n0))
    (export $n "network" (type (eq $n0)))
    (alias outer 1 $ec (type $ec0))
    (export $e "error-code" (type (eq $ec0)))
    (alias outer 1 $sa (type $sa0))
    (export $a "ip-socket-address" (type (eq $sa0)))
    (alias outer 1 $in (type $in0))
    (export $tin "input-stream" (type (eq $in0)))
    (alias outer 1 $out (type $out0))
    (export $tout "output-stream" (type (eq $out0)))
    (alias outer 1 $pollable (type $p0))
    (export $tp "pollable" (type (eq $p0)))
    (export $s "tcp-socket" (type (sub resource)))
    (type $bs (borrow $s))
    (type $bn (borrow $n))
    (type $start-t (func (param "self" $bs) (param "network" $bn) (param "remote-address" $a) (result (result (error $e)))))
    (export "[method]tcp-socket.start-connect" (func (type $start-t)))
    (type $own-in (own $tin))
    (type $own-out (own $tout))
    (type $pair (tuple $own-in $own-out))
    (type $finish-t (func (param "self" $bs) (result (result $pair (error $e)))))
    (export "[method]tcp-socket.finish-connect" (func (type $finish-t)))
    (type $own-p (own $tp))
    (type $sub-t (func (param "self" $bs) (result $own-p)))
    (export "[method]tcp-socket.subscribe" (func (type $sub-t)))))
  (import "wasi:sockets/tcp@0.2.6" (instance $tcp (type $tcp-i)))
  (alias export $tcp "tcp-socket" (type $socket))
  (alias export $tcp "[method]tcp-socket.start-connect" (func $start))
  (alias export $tcp "[method]tcp-socket.finish-connect" (func $finish))
  (alias export $tcp "[method]tcp-socket.subscribe" (func $subscribe))
  (type $create-i (instance
    (alias outer 1 $fam (type $f0))
    (export $f "ip-address-family" (type (eq $f0)))
    (alias outer 1 $ec (type $ec0))
    (export $e "error-code" (type (eq $ec0)))
    (alias outer 1 $socket (type $s0))
    (export $s "tcp-socket" (type (eq $s0)))
    (type $own-s (own $s))
    (type $create-t (func (param "address-family" $f) (result (result $own-s (error $e)))))
    (export "create-tcp-socket" (func (type $create-t)))))
  (import "wasi:sockets/tcp-create-socket@0.2.6" (instance $create (type $create-i)))
  (alias export $create "create-tcp-socket" (func $create-socket))

)WAT" + testing::kBumpAllocator + R"WAT(  (core module $m
    (import "host" "create" (func $create (param i32 i32)))
    (import "host" "network" (func $network (result i32)))
    (import "host" "start" (func $start (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)))
    (import "host" "finish" (func $finish (param i32 i32)))
    (import "host" "subscribe" (func $subscribe (param i32) (result i32)))
    (import "host" "block" (func $block (param i32)))
    (import "host" "drop-pollable" (func $drop-p (param i32)))
    (import "libc" "realloc" (func $realloc (param i32 i32 i32 i32) (result i32)))
    (import "libc" "memory" (memory 1))
    (func (export "open") (param $port i32) (result i32)
      (local $buf i32) (local $s i32) (local $p i32)
      (local.set $buf (call $realloc (i32.const 0) (i32.const 0) (i32.const 4) (i32.const 16)))
      (call $create (i32.const 0) (local.get $buf))
      (if (i32.load8_u (local.get $buf)) (then (return (local.get $buf))))
      (local.set $s (i32.load offset=4 (local.get $buf)))
      ;; ipv4 { port, 127.0.0.1 } in the joined slots of ip-socket-address
      (call $start (local.get $s) (call $network) (i32.const 0) (local.get $port)
        (i32.const 127) (i32.const 0) (i32.const 0) (i32.const 1)
        (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (local.get $buf))
      (if (i32.load8_u (local.get $buf))
        (then
          ;; result<_, error-code> keeps its code at offset 1; the export's result at offset 4
          (i32.store8 offset=4 (local.get $buf) (i32.load8_u offset=1 (local.get $buf)))
          (return (local.get $buf))))
      (block $done
        (loop $again
          (call $finish (local.get $s) (local.get $buf))
          (br_if $done (i32.eqz (i32.load8_u (local.get $buf))))
          (br_if $done (i32.ne (i32.load8_u offset=4 (local.get $buf)) (i32.const 8)))  ;; not would-block
          (local.set $p (call $subscribe (local.get $s)))
          (call $block (local.get $p))
          (call $drop-p (local.get $p))
          (br $again)))
      (local.get $buf)))
  (core func $create-l (canon lower (func $create-socket) (memory $mem)))
  (core func $network-l (canon lower (func $instance-network)))
  (core func $start-l (canon lower (func $start) (memory $mem)))
  (core func $finish-l (canon lower (func $finish) (memory $mem)))
  (core func $subscribe-l (canon lower (func $subscribe)))
  (core func $block-l (canon lower (func $block)))
  (core func $drop-p (canon resource.drop $pollable))
  (core instance $hostc
    (export "create" (func $create-l)) (export "network" (func $network-l)) (export "start" (func $start-l))
    (export "finish" (func $finish-l)) (export "subscribe" (func $subscribe-l)) (export "block" (func $block-l))
    (export "drop-pollable" (func $drop-p)))
  (core instance $main (instantiate $m (with "host" (instance $hostc)) (with "libc" (instance $libc))))
  (type $own-in (own $in))
  (type $own-out (own $out))
  (type $pair (tuple $own-in $own-out))
  (type $open-t (func (param "port" u16) (result (result $pair (error $ec)))))
  (func $open (type $open-t) (canon lift (core func $main "open") (memory $mem) (realloc $realloc)))
  (export "open" (func $open))
))WAT";

// Runs the whole connect sequence from inside a guest, which checks how addresses, results and
// handles are laid out when they cross the boundary. One prepared component serves all cases, and
// each case instantiates it in a store of its own.
TEST(SocketsGuest, AGuestConnectsThroughTheCanonicalAbi) {
  auto bytes = testing::wat_component("wasi-sockets-connector", kConnector);
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  Linker linker;
  add_wasi(linker);
  auto pre = InstancePre::create(linker, bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();
  Listener server;
  struct Case {
    const char* what;
    bool allow;
    std::uint16_t port;
    // Without a value the case expects a working connection; otherwise it is the code that the
    // guest's export must hand back.
    std::optional<std::uint32_t> error;
  };
  // The case with the switch off uses the port of the live listener, so its failure can only come
  // from the switch and not from an unreachable peer. The guest gets that error from creating the
  // socket, and the refusal from finish-connect.
  const Case cases[] = {
      {"connects", true, server.port, std::nullopt},
      {"switch off", false, server.port, kAccessDenied},
      {"refused", true, closed_port(), kConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store store;
    // The switch is part of the host data given to each instance, not of the linker, so allowed
    // and denied instances can share the same prepared component.
    auto inst = (*pre)->instantiate(store, wasi_host_data({.allow_sockets = c.allow}));
    ASSERT_TRUE(inst) << inst.error().full_display();
    auto& instance = **inst;
    const Val args[] = {Val::u16(c.port)};
    auto r = instance.call(*instance.export_func("", "open"), args);
    ASSERT_TRUE(r.ok()) << r.trap.describe();
    const Val& got = r.values.at(0);
    if (c.error) {
      EXPECT_EQ(got, Val::err(Val::enum_(*c.error)));
      // Leaves before the accept below, which would block because a failed case has no connection
      // in the queue.
      continue;
    }
    ASSERT_EQ(got.disc, 0u) << to_string(got);
    const int peer = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // The streams the guest got are the connection's.
    CallContext cx;
    // Uses the state of the instance that ran the guest, since the stream handles it returned mean
    // something only there.
    cx.instance = &instance;
    cx.state = instance.state.get();
    const auto& streams = *linker.find_instance("wasi:io/streams@0.2.6");
    const Val out = Val::borrow(static_cast<std::uint32_t>(got.items[0].items[1].bits));
    const Val in = Val::borrow(static_cast<std::uint32_t>(got.items[0].items[0].bits));
    // This checks only that the call did not trap. That the bytes were really written shows in
    // what the peer receives next.
    ASSERT_TRUE((*streams.funcs.at("[method]output-stream.blocking-write-and-flush"))(cx, std::vector<Val>{out, Val::bytes("abi")}));
    EXPECT_EQ(recv_some(peer), "abi");
    ::send(peer, "back", 4, MSG_NOSIGNAL);
    auto back = (*streams.funcs.at("[method]input-stream.blocking-read"))(cx, std::vector<Val>{in, Val::u64(16)});
    ASSERT_TRUE(back);
    // Reading the reply through the other handle shows that both streams of the pair belong to the
    // accepted connection and came back in the right order, input first.
    EXPECT_EQ((*back)[0], Val::ok(Val::bytes("back")));
    ::close(peer);
  }
}

}  // namespace
}  // namespace wasm::component
