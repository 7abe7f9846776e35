// wasi:tls/types@0.2.0-draft: a component importing it links and runs a handshake through the
// canonical ABI; the host functions, driven the way a guest drives them, run a handshake against `openssl s_server` over a real connection handed
// in as wasi:io streams, exchange data both ways and send close_notify; an untrusted certificate,
// a wrong server name and a broken transport fail with the interface's error, not a trap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "component/internal.h"
#include "fixtures.h"
#include "wasm/component/tls.h"
#include "wasm/component/wasi.h"
#include "support/testing/tools.h"

namespace wasm::component {
namespace {

// ---- a local TLS server ----

int connect_loopback(unsigned short port) {
  // The caller owns the returned descriptor. On failure the socket is closed here and -1 comes
  // back, so a start-up loop can retry this without leaking descriptors. SOCK_CLOEXEC keeps the
  // descriptor out of programs that the test process executes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding with the port left at 0 from the value-initialization makes the kernel choose an unused
// one; getsockname then reads the choice back into addr. The socket is closed before returning so
// that the server process can bind the same number itself.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// `openssl s_server -rev` (answers every line reversed; ends the session with close_notify when
// the client's input ends) with a certificate for "localhost" from a throw-away CA.
struct Server {
  // Stays empty until the temporary directory exists, which is how the destructor knows whether
  // there is something to remove.
  std::string dir;
  unsigned short port = 0;
  // Stays -1 until the fork. Only a positive value is signalled and waited for, so a Server whose
  // start() gave up early destroys without touching any process.
  pid_t pid = -1;
  // Runs in a fixed order: directory, certificates, port, process, then waiting for the port to
  // answer. It returns false at the first step that fails, and the destructor clears up whatever
  // had been made by then.
  bool start() {
    // This has to be a writable array and not a string literal, because mkdtemp replaces the
    // trailing X characters in place.
    char tmpl[] = "/tmp/kelv-wasi-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    // Stored before the certificate script runs, so the directory is removed even when that script
    // fails.
    dir = tmpl;
    // The script gets the directory as its argument. The server command below takes server.pem and
    // server.key from there, and the tests take ca.pem from the same place as the trusted root.
    const std::string certs = std::string(KELV_SOURCE_DIR) + "/tests/certs/make-test-certs.sh '" + dir + "'";
    if (std::system(certs.c_str()) != 0) return false;
    port = free_port();
    // The `exec` makes openssl take over the shell's process, so pid is the server itself and not
    // a shell in front of it. The string is built before the fork, which leaves the child with
    // nothing to do but change its group and exec.
    const std::string cmd = "exec openssl s_server -rev -accept 127.0.0.1:" + std::to_string(port) + " -cert '" + dir +
                            "/server.pem' -key '" + dir + "/server.key' >/dev/null 2>&1";
    pid = ::fork();
    // The child makes itself leader of a new process group, so its group id equals pid. That is
    // what lets the kill(-pid, ...) calls reach the server without signalling the test's own
    // group. Exit code 127 is reached only if the exec fails.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // At most 500 tries with 20 ms between them, so about 10 seconds. If the server exits at once,
    // for example because openssl is not installed, the loop runs out and start() returns false.
    for (int waited = 0; waited < 10000; waited += 20) {
      // An accepted connection proves the server is listening. This probe is closed without a
      // handshake, and the server then goes on to accept the connections the tests make.
      if (const int fd = connect_loopback(port); fd >= 0) {
        ::close(fd);
        return true;
      }
      ::usleep(20 * 1000);
    }
    return false;
  }
  // The negative pid signals the whole group. waitpid comes before the directory is removed, so
  // the server is gone by then and leaves no zombie. It also reaps a server that a test has
  // already killed.
  ~Server() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      // Required by the call but not looked at: how the server ended does not matter here.
      int st;
      ::waitpid(pid, &st, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// A connected socket as the pair of wasi:io streams a guest gets from wasi:sockets: reads never
// wait, readiness is the socket's.
struct Transport {
  // Owned by this object and closed by its destructor. The stream callbacks below hold only a copy
  // of the number, so the Transport has to outlive any use of its two streams.
  int fd = -1;
  // Representations of the two stream resources. The tests hand them on as own handles, after
  // which the handshake owns the streams while this object still owns the socket.
  std::uint32_t in = 0, out = 0;
  // The streams are created in the state cx refers to, so each test sets cx.state before it builds
  // a Transport. O_NONBLOCK is what turns an idle recv into EAGAIN instead of a wait.
  Transport(CallContext& cx, int socket) : fd(socket) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A local copy, so the callbacks capture the number by value and not a pointer to this object.
    const int s = fd;
    in = wasi_new_input_stream_from(
        cx,
        [s](CallContext&, std::uint64_t max) {
          // Left as it is, with no bytes and no changed status, this means "nothing yet". That is
          // the answer for EAGAIN, and it has to stay distinct from Closed, which would end the
          // stream.
          StreamIo r;
          // The caller's limit is capped before it becomes an allocation: a max of 4096 gives a
          // 4096-byte buffer, a max of 1,000,000 gives one of 65,536. A shorter read is allowed,
          // as the caller simply reads again.
          std::vector<std::uint8_t> buf(std::min<std::uint64_t>(max, 65536));
          // A positive count is data, zero is the peer's orderly end, and a negative count is
          // either "not now" or a real error whose text travels in the result. That text is what
          // later shows up in messages such as "Connection reset by peer".
          const auto n = ::recv(s, buf.data(), buf.size(), 0);
          if (n > 0) r.bytes.assign(buf.begin(), buf.begin() + n);
          else if (n == 0) r.status = StreamIo::Status::Closed;
          else if (errno != EAGAIN && errno != EWOULDBLOCK) r = {StreamIo::Status::Failed, {}, std::strerror(errno)};
          return r;
        },
        [s] {
          // A zero timeout only looks and does not wait. poll reports a hang-up or an error even
          // though only POLLIN is asked for, so a dead connection counts as ready and the next
          // read gets to deliver the end or the failure.
          pollfd p{s, POLLIN, 0};
          return ::poll(&p, 1, 0) > 0;
        });
    // Takes the whole span or fails; a partial send is continued here and not reported to the
    // caller.
    out = wasi_new_output_stream_with(cx, [s](CallContext&, std::span<const std::uint8_t> bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error. Without it the
        // default SIGPIPE would end the whole test process instead of failing one stream.
        const auto n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The socket's send buffer is full. Waiting for room avoids a busy loop, and poll's
          // result can be ignored because the next send finds out for itself; the one-second limit
          // only sets how often it tries again.
          pollfd p{s, POLLOUT, 0};
          ::poll(&p, 1, 1000);
        } else return StreamIo{StreamIo::Status::Failed, {}, std::strerror(errno)};
      }
      return StreamIo{};
    });
  }
  ~Transport() {
    // The descriptor is -1 when connect_loopback failed, and then there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

// ---- the host functions, called as a guest calls them ----

struct TlsHost : ::testing::Test {
  // Has to run before any other helper of this fixture: it fills the linker that call() searches
  // and gives cx the state in which resources are kept. The options, and with them the trusted CA,
  // are fixed at this point for every later handshake.
  void link(TlsOptions options) {
    add_wasi(linker);
    auto added = add_wasi_tls(linker, options);
    ASSERT_TRUE(added) << added.error().full_display();
    st.host_data = wasi_host_data({});
    // Points at the fixture's own member, so assigning a fresh InstanceState to st later keeps
    // this pointer valid.
    cx.state = &st;
  }
  // Looks the function up by interface and name and calls it directly, with resource
  // representations as arguments, so no guest and no canonical ABI is involved. The result is
  // returned unchecked because some tests want the trap.
  HostResult call(const std::string& iface, const std::string& name, std::vector<Val> args) {
    const LinkerInstance* li = linker.find_instance(iface);
    EXPECT_NE(li, nullptr) << iface;
    auto it = li->funcs.find(name);
    EXPECT_NE(it, li->funcs.end()) << name;
    return (*it->second)(cx, args);
  }
  // For calls that must not trap. A function without a result, such as close-output, yields a
  // default Val.
  Val tls(const std::string& name, std::vector<Val> args) {
    auto r = call(kWasiTlsInterface, name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  Val io(const std::string& iface, const std::string& name, std::vector<Val> args) {
    auto r = call(iface + "@0.2.6", name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  // For own and borrow values the resource's representation sits in bits; this takes it out so it
  // can be wrapped again as the kind of handle the next call expects.
  static std::uint32_t rep(const Val& v) { return static_cast<std::uint32_t>(v.bits); }

  // constructor + finish, then the future's value, waiting on its pollable between tries.
  Val handshake(const std::string& server_name, std::uint32_t in, std::uint32_t out) {
    // Both streams are passed as own handles, so from here they belong to the handshake. finish
    // then consumes the handshake in turn, which leaves the future as the only handle to work
    // with.
    Val h = tls("[constructor]client-handshake", {Val::string(server_name), Val::own(in), Val::own(out)});
    Val future = tls("[static]client-handshake.finish", {Val::own(rep(h))});
    // Bounds the number of rounds, so a future that keeps waking without a value fails the test
    // instead of looping for good.
    for (int tries = 0; tries < 10000; ++tries) {
      // The answer is option<result<result<tuple, io-error>>>. A disc of 0 is none, meaning not
      // ready yet; 1 is some. The outer result tells whether the value could still be taken, the
      // inner one how the handshake went.
      Val got = tls("[method]future-client-streams.get", {Val::borrow(rep(future))});
      if (got.disc == 1) {
        // The value is given once; asking again is an error, not a second connection.
        EXPECT_EQ(tls("[method]future-client-streams.get", {Val::borrow(rep(future))}), Val::some(Val::err()));
        EXPECT_EQ(got.items[0].disc, 0u);
        // Strips the option and the outer result, so callers see only the inner one: disc 0 with
        // the connection and its two streams, or disc 1 with the error.
        return got.items[0].items[0];
      }
      // Each round asks for a new pollable and blocks on it, so the loop sleeps until there is
      // progress to look at.
      Val p = tls("[method]future-client-streams.subscribe", {Val::borrow(rep(future))});
      io("wasi:io/poll", "[method]pollable.block", {Val::borrow(rep(p))});
    }
    ADD_FAILURE() << "the handshake never ended";
    return {};
  }
  // Passes the error as a borrow, so the handle stays usable and the text can be asked for more
  // than once.
  std::string error_text(const Val& error) {
    return io("wasi:io/error", "[method]error.to-debug-string", {Val::borrow(rep(error))}).str;
  }

  Linker linker;
  InstanceState st;
  CallContext cx;
};

TEST_F(TlsHost, HandshakeExchangesDataBothWaysAndClosesWithCloseNotify) {
  Server server;
  ASSERT_TRUE(server.start());
  link({.ca_file = server.dir + "/ca.pem"});
  // Comes after link(), which gives cx the state that the two new streams are stored in.
  Transport t(cx, connect_loopback(server.port));
  ASSERT_GE(t.fd, 0);

  // result<tuple<client-connection, input-stream, output-stream>, io-error>
  Val r = handshake("localhost", t.in, t.out);
  ASSERT_EQ(r.disc, 0u) << error_text(r.items[0]);
  const auto conn = rep(r.items[0].items[0]), in = rep(r.items[0].items[1]), out = rep(r.items[0].items[2]);

  // Two lines in one write: the server answers each one reversed.
  Val w = io("wasi:io/streams", "[method]output-stream.blocking-write-and-flush",
             {Val::borrow(out), Val::bytes("hello over tls\nsecond\n")});
  ASSERT_EQ(w, Val::ok());
  std::string got;
  // The answer may arrive in pieces, so reads are joined until all 22 bytes are there: 15 for the
  // first line with its newline and 7 for the second.
  while (got.size() < std::strlen("slt revo olleh\ndnoces\n")) {
    Val rd = io("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(4096)});
    ASSERT_EQ(rd.disc, 0u) << to_string(rd);
    got += rd.items[0].str;
  }
  EXPECT_EQ(got, "slt revo olleh\ndnoces\n");

  // Several records each way (small enough for the socket buffers, as nothing reads while we
  // write): 500 lines in one write, read back in small pieces.
  std::string lines, reversed;
  for (int i = 0; i < 500; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x');
    lines += line + "\n";
    reversed += std::string(line.rbegin(), line.rend()) + "\n";
  }
  // Uses plain write because the wasi:io contract limits blocking-write-and-flush to 4096 bytes
  // per call.
  ASSERT_EQ(io("wasi:io/streams", "[method]output-stream.write", {Val::borrow(out), Val::bytes(lines)}), Val::ok());
  got.clear();
  while (got.size() < reversed.size()) {
    Val rd = io("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(1000)});
    ASSERT_EQ(rd.disc, 0u) << to_string(rd);
    // A read may give fewer bytes than asked for but not more, so decrypted data beyond the limit
    // has to be kept for the next read. With 1000 bytes at a time, at least 28 reads are needed.
    ASSERT_LE(rd.items[0].str.size(), 1000u);
    got += rd.items[0].str;
  }
  EXPECT_EQ(got, reversed);

  // A non-blocking read with nothing to read answers an empty list, not the end.
  Val empty = io("wasi:io/streams", "[method]input-stream.read", {Val::borrow(in), Val::u64(4096)});
  EXPECT_EQ(empty, Val::ok(Val::bytes("")));

  // close-output sends close_notify: the server ends its side the same way, and the plaintext
  // input reports the end (closed), while writes after it are refused.
  tls("[method]client-connection.close-output", {Val::borrow(conn)});
  // In stream-error, case 0 is last-operation-failed, which carries an error, and case 1 is
  // closed, which carries nothing.
  EXPECT_EQ(io("wasi:io/streams", "[method]output-stream.write", {Val::borrow(out), Val::bytes("late")}),
            Val::err(Val::variant(1)));
  Val end;
  // Reads that still succeed before the end are tolerated, up to 100 of them. The check after the
  // loop then insists on closed, so a failed read does not pass for a clean end.
  for (int i = 0; i < 100; ++i) {
    end = io("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(4096)});
    if (end.disc != 0) break;
  }
  EXPECT_EQ(end, Val::err(Val::variant(1))) << to_string(end);
}

TEST_F(TlsHost, AnEndWithoutCloseNotifyIsAFailureNotTheEnd) {
  Server server;
  ASSERT_TRUE(server.start());
  link({.ca_file = server.dir + "/ca.pem"});
  Transport t(cx, connect_loopback(server.port));
  Val r = handshake("localhost", t.in, t.out);
  ASSERT_EQ(r.disc, 0u) << error_text(r.items[0]);
  // Only the plaintext input is needed: the test sends no application data and just watches how
  // the reading side ends.
  const auto in = rep(r.items[0].items[1]);
  // The server dies: its socket closes without close_notify, which could be a cut-off response.
  ::kill(-server.pid, SIGKILL);
  // The signal goes to the server's whole group and cannot be caught, so openssl has no chance to
  // say goodbye. Blocking makes the test wait for the socket's end instead of racing it.
  Val end = io("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(4096)});
  ASSERT_EQ(end.disc, 1u) << to_string(end);
  ASSERT_EQ(end.items[0].disc, 0u) << to_string(end);  // last-operation-failed
  // A killed peer ends its socket with a FIN, or with a reset when our bytes were still unread
  // there: either way the read fails instead of looking like the end of the data.
  const std::string text = error_text(end.items[0].items[0]);
  EXPECT_TRUE(text == "TLS read failed: the connection was closed without close_notify" ||
              text == "TLS read failed: Connection reset by peer")
      << text;
  // After a failed read the stream stays ended.
  EXPECT_EQ(io("wasi:io/streams", "[method]input-stream.read", {Val::borrow(in), Val::u64(1)}), Val::err(Val::variant(1)));
}

TEST_F(TlsHost, VerificationFailuresAreTheInterfaceError) {
  Server server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* what;
    // False means default options, which do not name the test CA, so the server's certificate has
    // no known issuer.
    bool trust_test_ca;
    const char* server_name;
    const char* error;
  };
  const Case cases[] = {
      {"untrusted certificate", false, "localhost", "certificate verification failed: unable to get local issuer certificate"},
      {"wrong server name", true, "other.example", "certificate verification failed: hostname mismatch"},
      {"address not in the certificate", true, "127.0.0.1", "certificate verification failed: IP address mismatch"},
      {"invalid server name", true, "local host", "TLS handshake failed: invalid server name"},
  };
  const std::string trusted_ca = server.dir + "/ca.pem";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The CA choice is part of what link() registers, so each case starts with an empty linker.
    // The state is replaced as well, which keeps one case's resources out of the next; cx is
    // pointed at st again inside link().
    linker = Linker{};
    st = InstanceState{};
    link(c.trust_test_ca ? TlsOptions{.ca_file = trusted_ca} : TlsOptions{});
    // One server process serves all the cases, each over its own connection.
    Transport t(cx, connect_loopback(server.port));
    Val r = handshake(c.server_name, t.in, t.out);
    // The failure is in the inner result. handshake() has already checked that the outer one was
    // fine, so a rejected peer is an ordinary value and not a trap.
    ASSERT_EQ(r.disc, 1u);
    EXPECT_EQ(error_text(r.items[0]), c.error);
  }
}

TEST_F(TlsHost, BrokenTransportsFailTheHandshake) {
  // Default options are enough, since both cases break off before any certificate arrives.
  link({});
  struct Case {
    const char* what;
    // Everything the peer ever says. The input stream serves these bytes from memory and then
    // ends, so no socket or server is needed.
    std::string server_bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {"the connection ends at once", "", "the connection was closed"},
      {"the peer does not speak TLS", "HTTP/1.1 400 Bad Request\r\n\r\n", "wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Collects what the handshake writes. The output callback refers to it, so it is declared
    // ahead of the stream and lives as long as the case does.
    std::string sent;
    const auto in = wasi_new_input_stream(cx, {c.server_bytes.begin(), c.server_bytes.end()});
    const auto out = wasi_new_output_stream(cx, [&](std::span<const std::uint8_t> b) { sent.append(b.begin(), b.end()); });
    Val r = handshake("localhost", in, out);
    ASSERT_EQ(r.disc, 1u);
    EXPECT_NE(error_text(r.items[0]).find(c.error_part), std::string::npos) << error_text(r.items[0]);
    // 0x16 is the TLS content type for handshake records. at() throws when nothing was written, so
    // an empty output fails the test instead of reading past the end.
    EXPECT_EQ(static_cast<unsigned char>(sent.at(0)), 0x16u);  // the ClientHello went out
  }
}

TEST_F(TlsHost, MalformedHandlesTrap) {
  link({});
  // The input is empty and the output discards what it gets, because only the handles' kinds
  // matter here and no handshake is carried out.
  const auto in = wasi_new_input_stream(cx, {});
  const auto out = wasi_new_output_stream(cx, [](std::span<const std::uint8_t>) {});
  // An output stream where the input belongs, a handshake that does not exist.
  EXPECT_FALSE(call(kWasiTlsInterface, "[constructor]client-handshake", {Val::string("localhost"), Val::own(out), Val::own(in)}));
  // No resource with representation 99 was made in this test. Each lookup has to end in a failed
  // call and not in some default object.
  EXPECT_FALSE(call(kWasiTlsInterface, "[static]client-handshake.finish", {Val::own(99)}));
  EXPECT_FALSE(call(kWasiTlsInterface, "[method]future-client-streams.get", {Val::borrow(99)}));
  EXPECT_FALSE(call(kWasiTlsInterface, "[method]client-connection.close-output", {Val::borrow(99)}));
  // A handshake's handle is not a future's.
  Val h = tls("[constructor]client-handshake", {Val::string("localhost"), Val::own(in), Val::own(out)});
  // The handshake above is built from the same two streams that the swapped call was given, so
  // that refused call must not have consumed them. Here the representation does exist, and it is
  // the resource's type that has to be checked.
  EXPECT_FALSE(call(kWasiTlsInterface, "[method]future-client-streams.get", {Val::borrow(rep(h))}));
}

// ---- a guest ----

// A hand-written component importing wasi:tls/types@0.2.0-draft with the draft's exact types:
// `connect` runs the handshake (finish, then get until ready, blocking on the future's pollable),
// `send`, `receive` and `close` pass the plaintext streams and the connection through.
const std::string kGuest = R"WAT((component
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
    (export $out "output-stream" (type (sub resource)))
    (type $own-e (own $e))
    (type $serr (variant (case "last-operation-failed" $own-e) (case "closed")))
    (export $serr-e "stream-error" (type (eq $serr)))
    (type $bin (borrow $in))
    (type $bout (borrow $out))
    (type $bytes (list u8))
    (type $read-t (func (param "self" $bin) (param "len" u64) (result (result $bytes (error $serr-e)))))
    (export "[method]input-stream.blocking-read" (func (type $read-t)))
    (type $write-t (func (param "self" $bout) (param "contents" $bytes) (result (result (error $serr-e)))))
    (export "[method]output-stream.blocking-write-and-flush" (func (type $write-t)))))
  (import "wasi:io/streams@0.2.6" (instance $streams (type $streams-i)))
  (alias export $streams "input-stream" (type $in))
  (alias export $streams "output-stream" (type $out))
  (alias export $streams "stream-error" (type $serr))
  (alias export $streams "[method]input-stream.blocking-read" (func $read))
  (alias export $streams "[method]output-stream.blocking-write-and-flush" (func $write))

  (type $tls-i (instance
    (alias outer 1 $in (type $in0))
    (export $tin "input-stream" (type (eq $in0)))
    (alias outer 1 $out (type $out0))
    (export $tout "output-stream" (type (eq $out0)))
    (alias outer 1 $pollable (type $p0))
    (export $tp "pollable" (type (eq $p0)))
    (alias outer 1 $error (type $e0))
    (export $te "io-error" (type (eq $e0)))
    (export $hs "client-handshake" (type (sub resource)))
    (export $conn "client-connection" (type (sub resource)))
    (export $fut "future-client-streams" (type (sub resource)))
    (type $own-in (own $tin))
    (type $own-out (own $tout))
    (type $own-hs (own $hs))
    (type $own-fut (own $fut))
    (type $own-conn (own $conn))
    (type $own-p (own $tp))
    (type $own-e (own $te))
    (type $b-conn (borrow $conn))
    (type $b-fut (borrow $fut))
    (type $ctor-t (func (param "server-name" string) (param "input" $own-in) (param "output" $own-out) (result $own-hs)))
    (export "[constructor]client-handshake" (func (type $ctor-t)))
    (type $finish-t (func (param "this" $own-hs) (result $own-fut)))
    (export "[static]client-handshake.finish" (func (type $finish-t)))
    (type $close-t (func (param "self" $b-conn)))
    (export "[method]client-connection.close-output" (func (type $close-t)))
    (type $sub-t (func (param "self" $b-fut) (result $own-p)))
    (export "[method]future-client-streams.subscribe" (func (type $sub-t)))
    (type $streams-t (tuple $own-conn $own-in $own-out))
    (type $r-t (result $streams-t (error $own-e)))
    (type $rr-t (result $r-t))
    (type $o-t (option $rr-t))
    (type $get-t (func (param "self" $b-fut) (result $o-t)))
    (export "[method]future-client-streams.get" (func (type $get-t)))))
  (import "wasi:tls/types@0.2.0-draft" (instance $tls (type $tls-i)))
  (alias export $tls "client-connection" (type $conn))
  (alias export $tls "future-client-streams" (type $fut))
  (alias export $tls "[constructor]client-handshake" (func $ctor))
  (alias export $tls "[static]client-handshake.finish" (func $finish))
  (alias export $tls "[method]client-connection.close-output" (func $close))
  (alias export $tls "[method]future-client-streams.subscribe" (func $subscribe))
  (alias export $tls "[method]future-client-streams.get" (func $get))

)WAT" + testing::kBumpAllocator + R"WAT(
  (core module $m
    (import "host" "ctor" (func $ctor (param i32 i32 i32 i32) (result i32)))
    (import "host" "finish" (func $finish (param i32) (result i32)))
    (import "host" "subscribe" (func $subscribe (param i32) (result i32)))
    (import "host" "get" (func $get (param i32 i32)))
    (import "host" "block" (func $block (param i32)))
    (import "host" "drop-pollable" (func $drop-p (param i32)))
    (import "host" "drop-future" (func $drop-f (param i32)))
    (import "host" "read" (func $read (param i32 i64 i32)))
    (import "host" "write" (func $write (param i32 i32 i32 i32)))
    (import "host" "close" (func $close (param i32)))
    (import "host" "drop-in" (func $drop-in (param i32)))
    (import "host" "drop-out" (func $drop-out (param i32)))
    (import "host" "drop-conn" (func $drop-conn (param i32)))
    (import "libc" "realloc" (func $realloc (param i32 i32 i32 i32) (result i32)))
    (import "libc" "memory" (memory 1))
    ;; Every export drops the borrows it is given before it returns, as a callee must.
    ;; The handshake the way a guest runs it: finish, then get until the value is there, blocking
    ;; on the future's pollable in between.
    (func (export "connect") (param $name i32) (param $len i32) (param $in i32) (param $out i32) (result i32)
      (local $f i32) (local $p i32) (local $buf i32)
      (local.set $buf (call $realloc (i32.const 0) (i32.const 0) (i32.const 4) (i32.const 24)))
      (local.set $f (call $finish (call $ctor (local.get $name) (local.get $len) (local.get $in) (local.get $out))))
      (block $done
        (loop $again
          (call $get (local.get $f) (local.get $buf))
          (br_if $done (i32.load8_u (local.get $buf)))
          (local.set $p (call $subscribe (local.get $f)))
          (call $block (local.get $p))
          (call $drop-p (local.get $p))
          (br $again)))
      (call $drop-f (local.get $f))
      (local.get $buf))
    (func (export "send") (param $s i32) (param $ptr i32) (param $len i32) (result i32)
      (local $r i32)
      (local.set $r (call $realloc (i32.const 0) (i32.const 0) (i32.const 4) (i32.const 12)))
      (call $write (local.get $s) (local.get $ptr) (local.get $len) (local.get $r))
      (call $drop-out (local.get $s))
      (local.get $r))
    (func (export "receive") (param $s i32) (param $n i64) (result i32)
      (local $r i32)
      (local.set $r (call $realloc (i32.const 0) (i32.const 0) (i32.const 4) (i32.const 12)))
      (call $read (local.get $s) (local.get $n) (local.get $r))
      (call $drop-in (local.get $s))
      (local.get $r))
    (func (export "close") (param $c i32) (call $close (local.get $c)) (call $drop-conn (local.get $c))))

  (core func $ctor-l (canon lower (func $ctor) (memory $mem) (realloc $realloc)))
  (core func $finish-l (canon lower (func $finish)))
  (core func $subscribe-l (canon lower (func $subscribe)))
  (core func $get-l (canon lower (func $get) (memory $mem) (realloc $realloc)))
  (core func $block-l (canon lower (func $block)))
  (core func $drop-p (canon resource.drop $pollable))
  (core func $drop-f (canon resource.drop $fut))
  (core func $read-l (canon lower (func $read) (memory $mem) (realloc $realloc)))
  (core func $write-l (canon lower (func $write) (memory $mem) (realloc $realloc)))
  (core func $close-l (canon lower (func $close)))
  (core func $drop-in (canon resource.drop $in))
  (core func $drop-out (canon resource.drop $out))
  (core func $drop-conn (canon resource.drop $conn))
  (core instance $hostc
    (export "ctor" (func $ctor-l)) (export "finish" (func $finish-l)) (export "subscribe" (func $subscribe-l))
    (export "get" (func $get-l)) (export "block" (func $block-l)) (export "drop-pollable" (func $drop-p))
    (export "drop-future" (func $drop-f)) (export "read" (func $read-l)) (export "write" (func $write-l))
    (export "close" (func $close-l)) (export "drop-in" (func $drop-in)) (export "drop-out" (func $drop-out))
    (export "drop-conn" (func $drop-conn)))
  (core instance $main (instantiate $m (with "host" (instance $hostc)) (with "libc" (instance $libc))))

  (type $own-in (own $in))
  (type $own-out (own $out))
  (type $own-conn (own $conn))
  (type $own-e (own $error))
  (type $b-in (borrow $in))
  (type $b-out (borrow $out))
  (type $b-conn (borrow $conn))
  (type $conn-t (tuple $own-conn $own-in $own-out))
  (type $r-t (result $conn-t (error $own-e)))
  (type $rr-t (result $r-t))
  (type $o-t (option $rr-t))
  (type $connect-t (func (param "server-name" string) (param "input" $own-in) (param "output" $own-out) (result $o-t)))
  (func $connect (type $connect-t) (canon lift (core func $main "connect") (memory $mem) (realloc $realloc)))
  (export "connect" (func $connect))
  (type $bytes (list u8))
  (type $send-t (func (param "stream" $b-out) (param "bytes" $bytes) (result (result (error $serr)))))
  (func $send (type $send-t) (canon lift (core func $main "send") (memory $mem) (realloc $realloc)))
  (export "send" (func $send))
  (type $receive-t (func (param "stream" $b-in) (param "len" u64) (result (result $bytes (error $serr)))))
  (func $receive (type $receive-t) (canon lift (core func $main "receive") (memory $mem) (realloc $realloc)))
  (export "receive" (func $receive))
  (type $close-t (func (param "connection" $b-conn)))
  (func $close-f (type $close-t) (canon lift (core func $main "close")))
  (export "close" (func $close-f))
))WAT";

TEST(WasiTlsGuest, ComponentLinksAndTalksTlsThroughTheCanonicalAbi) {
  auto bytes = testing::wat_component("wasi-tls-guest", kGuest);
  // An empty result means the component could not be built because the tool is absent; the macro
  // deals with that before anything else runs.
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  {
    // Without the interface the import fails pre-instantiation, naming it.
    Linker bare;
    // Registers the plain WASI interfaces only, so the TLS import is the one left without a
    // provider.
    add_wasi(bare);
    auto pre = InstancePre::create(bare, bytes);
    ASSERT_FALSE(pre);
    EXPECT_NE(pre.error().full_display().find("wasi:tls/types@0.2.0-draft"), std::string::npos)
        << pre.error().full_display();
  }
  Server server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* what;
    bool trust_test_ca;
    const char* server_name;
    const char* error;  // null: the connection works
  };
  const Case cases[] = {
      {"trusted", true, "localhost", nullptr},
      {"untrusted certificate", false, "localhost", "certificate verification failed: unable to get local issuer certificate"},
      {"wrong server name", true, "other.example", "certificate verification failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Trust options are fixed when the interface is added, so each case links and instantiates the
    // component anew.
    Linker linker;
    add_wasi(linker);
    ASSERT_TRUE(add_wasi_tls(linker, c.trust_test_ca ? TlsOptions{.ca_file = server.dir + "/ca.pem"} : TlsOptions{}));
    auto pre = InstancePre::create(linker, bytes);
    ASSERT_TRUE(pre) << pre.error().full_display();
    Store store;
    auto inst = (*pre)->instantiate(store, wasi_host_data({}));
    ASSERT_TRUE(inst) << inst.error().full_display();
    auto& instance = **inst;
    // This context refers to the guest instance's own state, so the streams the host makes through
    // it are the ones the guest can be handed, and the host can later use resources that come back
    // from the guest.
    CallContext cx;
    cx.instance = &instance;
    cx.state = instance.state.get();
    Transport t(cx, connect_loopback(server.port));

    const Val connect_args[] = {Val::string(c.server_name), Val::own(t.in), Val::own(t.out)};
    auto connected = instance.call(*instance.export_func("", "connect"), connect_args);
    ASSERT_TRUE(connected.ok()) << connected.trap.describe();
    const Val& got = connected.values.at(0);  // option<result<result<tuple<...>, io-error>>>
    // The guest loops until get has a value, so none cannot come back. The outer result is ok
    // because the guest takes the value just once.
    ASSERT_EQ(got.disc, 1u);
    ASSERT_EQ(got.items[0].disc, 0u);
    const Val& r = got.items[0].items[0];
    if (c.error != nullptr) {
      ASSERT_EQ(r.disc, 1u) << to_string(r);
      // The error came out of the guest as a handle, so its text is fetched by calling the host
      // function directly with the same context.
      auto text = (*linker.find_instance("wasi:io/error@0.2.6")->funcs.at("[method]error.to-debug-string"))(
          cx, std::vector<Val>{Val::borrow(static_cast<std::uint32_t>(r.items[0].bits))});
      ASSERT_TRUE(text);
      EXPECT_EQ((*text)[0].str, c.error);
      continue;
    }
    ASSERT_EQ(r.disc, 0u);
    const Val& streams = r.items[0];
    // The connection and streams are lent to the guest from here on. Passing borrows lets the same
    // three resources serve all the calls below, while the guest drops its borrowed handle before
    // each return.
    const Val conn = Val::borrow(static_cast<std::uint32_t>(streams.items[0].bits));
    const Val in = Val::borrow(static_cast<std::uint32_t>(streams.items[1].bits));
    const Val out = Val::borrow(static_cast<std::uint32_t>(streams.items[2].bits));

    // A guest waiting for bytes that never come holds its thread only until the run is
    // interrupted (a time-out): the wait ends and so does the call.
    {
      // Nothing has been sent yet and the server only answers lines, so this read has nothing to
      // return.
      const Val receive_args[] = {in, Val::u64(1024)};
      std::thread stopper([&store] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        store.interrupt();
      });
      auto waited = instance.call(*instance.export_func("", "receive"), receive_args);
      // Joined before the interrupt is cleared. The other way round, a late interrupt could arrive
      // after the clearing and stop one of the following calls.
      stopper.join();
      store.clear_interrupt();
      EXPECT_EQ(waited.kind, Outcome::Interrupted) << waited.trap.describe();
    }

    // The wait parks the guest: the thread that resumed the call is free until the server's
    // answer arrives, then the call goes on from where it parked.
    {
      // start_call only sets the call up; resume runs it. resume returns false when the guest has
      // parked and true when the call has finished and its outcome can be read.
      auto pending = instance.start_call(*instance.export_func("", "receive"), {in, Val::u64(1024)});
      ASSERT_TRUE(pending) << pending.error().full_display();
      // The wake may come from another thread, so the flag is guarded by a mutex. The flag also
      // covers a wake that arrives before this thread starts to wait, which a bare notification
      // would lose.
      std::mutex m;
      std::condition_variable cv;
      bool woken = false;
      (*pending)->set_waker([&] {
        std::lock_guard lock(m);
        woken = true;
        cv.notify_all();
      });
      ASSERT_FALSE((*pending)->resume());  // parked: nothing to read yet
      // While it is parked the host writes a line through the same TLS session.
      auto write = linker.find_instance("wasi:io/streams@0.2.6")->funcs.at("[method]output-stream.blocking-write-and-flush");
      // Goes straight to the host function with the shared context, because the guest instance is
      // still in the middle of its parked call.
      ASSERT_TRUE((*write)(cx, std::vector<Val>{out, Val::bytes("parked\n")}));
      {
        std::unique_lock lock(m);
        // The waker only sets the flag; the guest continues when this thread calls resume again.
        // The ten-second limit turns a lost wake-up into a test failure instead of a hang.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return woken; }));
      }
      ASSERT_TRUE((*pending)->resume());
      const auto& outcome = (*pending)->outcome();
      ASSERT_TRUE(outcome.ok()) << outcome.trap.describe();
      EXPECT_EQ(outcome.values.at(0), Val::ok(Val::bytes("dekrap\n")));
    }

    // A parked call that is given up unwinds the guest; its wait is forgotten (nothing wakes a
    // call that is gone when the next answer arrives) and the instance goes on working.
    {
      auto pending = instance.start_call(*instance.export_func("", "receive"), {in, Val::u64(1024)});
      ASSERT_TRUE(pending);
      ASSERT_FALSE((*pending)->resume());
      // Destroys the parked call while its wait is still registered. The ping below then makes the
      // server answer, which is the event that would have woken it, and reads through the same
      // input stream.
      pending->reset();
    }

    const Val send_args[] = {out, Val::bytes("ping from the guest\n")};
    auto sent = instance.call(*instance.export_func("", "send"), send_args);
    ASSERT_TRUE(sent.ok()) << sent.trap.describe();
    EXPECT_EQ(sent.values.at(0), Val::ok());
    std::string answer;
    const Val receive_args[] = {in, Val::u64(1024)};
    // The answer may come in several reads; 20 is the length of the line sent, newline included,
    // and reversing it does not change that.
    while (answer.size() < 20) {
      auto rd = instance.call(*instance.export_func("", "receive"), receive_args);
      ASSERT_TRUE(rd.ok()) << rd.trap.describe();
      ASSERT_EQ(rd.values.at(0).disc, 0u) << to_string(rd.values.at(0));
      answer += rd.values[0].items[0].str;
    }
    EXPECT_EQ(answer, "tseug eht morf gnip\n");

    const Val close_args[] = {conn};
    ASSERT_TRUE(instance.call(*instance.export_func("", "close"), close_args).ok());
    // The reversed line was read completely above, so what is left on the stream is the end
    // itself.
    auto end = instance.call(*instance.export_func("", "receive"), receive_args);
    ASSERT_TRUE(end.ok()) << end.trap.describe();
    EXPECT_EQ(end.values.at(0), Val::err(Val::variant(1)));  // closed: the server's close_notify
  }
}

TEST(WasiTls, UnreadableCaFileIsRefused) {
  Linker linker;
  // No server and no other interface is needed: the CA file is read when the interface is added,
  // so a bad path shows up here and not at the first handshake.
  auto added = add_wasi_tls(linker, {.ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(added);
  // The message has to name the path, so whoever configured it can tell which file was meant.
  EXPECT_NE(added.error().display().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace wasm::component
