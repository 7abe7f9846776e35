// wasi:tls/types@0.2.0-draft: a component importing it links; the host functions, driven the way
// a guest drives them, run a handshake against `openssl s_server` over a real connection handed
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

#include <cstring>
#include <filesystem>

#include "component/internal.h"
#include "fixtures.h"
#include "wasm/component/tls.h"
#include "wasm/component/wasi.h"

namespace wasm::component {
namespace {

// ---- a local TLS server ----

int connect_loopback(unsigned short port) {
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
  std::string dir;
  unsigned short port = 0;
  pid_t pid = -1;
  bool start() {
    char tmpl[] = "/tmp/kelv-wasi-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    const std::string certs = std::string(KELV_SOURCE_DIR) + "/tests/certs/make-test-certs.sh '" + dir + "'";
    if (std::system(certs.c_str()) != 0) return false;
    port = free_port();
    const std::string cmd = "exec openssl s_server -rev -accept 127.0.0.1:" + std::to_string(port) + " -cert '" + dir +
                            "/server.pem' -key '" + dir + "/server.key' >/dev/null 2>&1";
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int waited = 0; waited < 10000; waited += 20) {
      if (const int fd = connect_loopback(port); fd >= 0) {
        ::close(fd);
        return true;
      }
      ::usleep(20 * 1000);
    }
    return false;
  }
  ~Server() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// A connected socket as the pair of wasi:io streams a guest gets from wasi:sockets: reads never
// wait, readiness is the socket's.
struct Transport {
  int fd = -1;
  std::uint32_t in = 0, out = 0;
  Transport(CallContext& cx, int socket) : fd(socket) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int s = fd;
    in = wasi_new_input_stream_from(
        cx,
        [s](CallContext&, std::uint64_t max) {
          StreamIo r;
          std::vector<std::uint8_t> buf(std::min<std::uint64_t>(max, 65536));
          const auto n = ::recv(s, buf.data(), buf.size(), 0);
          if (n > 0) r.bytes.assign(buf.begin(), buf.begin() + n);
          else if (n == 0) r.status = StreamIo::Status::Closed;
          else if (errno != EAGAIN && errno != EWOULDBLOCK) r = {StreamIo::Status::Failed, {}, std::strerror(errno)};
          return r;
        },
        [s] {
          pollfd p{s, POLLIN, 0};
          return ::poll(&p, 1, 0) > 0;
        });
    out = wasi_new_output_stream_with(cx, [s](CallContext&, std::span<const std::uint8_t> bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const auto n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{s, POLLOUT, 0};
          ::poll(&p, 1, 1000);
        } else return StreamIo{StreamIo::Status::Failed, {}, std::strerror(errno)};
      }
      return StreamIo{};
    });
  }
  ~Transport() {
    if (fd >= 0) ::close(fd);
  }
};

// ---- the host functions, called as a guest calls them ----

struct TlsHost : ::testing::Test {
  void link(TlsOptions options) {
    add_wasi(linker);
    auto added = add_wasi_tls(linker, options);
    ASSERT_TRUE(added) << added.error().full_display();
    st.host_data = wasi_host_data({});
    cx.state = &st;
  }
  HostResult call(const std::string& iface, const std::string& name, std::vector<Val> args) {
    const LinkerInstance* li = linker.find_instance(iface);
    EXPECT_NE(li, nullptr) << iface;
    auto it = li->funcs.find(name);
    EXPECT_NE(it, li->funcs.end()) << name;
    return (*it->second)(cx, args);
  }
  Val tls(const std::string& name, std::vector<Val> args) {
    auto r = call(kWasiTlsInterface, name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  Val io(const std::string& iface, const std::string& name, std::vector<Val> args) {
    auto r = call(iface + "@0.2.6", name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r && !r->empty() ? (*r)[0] : Val{};
  }
  static std::uint32_t rep(const Val& v) { return static_cast<std::uint32_t>(v.bits); }

  // constructor + finish, then the future's value, waiting on its pollable between tries.
  Val handshake(const std::string& server_name, std::uint32_t in, std::uint32_t out) {
    Val h = tls("[constructor]client-handshake", {Val::string(server_name), Val::own(in), Val::own(out)});
    Val future = tls("[static]client-handshake.finish", {Val::own(rep(h))});
    for (int tries = 0; tries < 10000; ++tries) {
      Val got = tls("[method]future-client-streams.get", {Val::borrow(rep(future))});
      if (got.disc == 1) {
        // The value is given once; asking again is an error, not a second connection.
        EXPECT_EQ(tls("[method]future-client-streams.get", {Val::borrow(rep(future))}), Val::some(Val::err()));
        EXPECT_EQ(got.items[0].disc, 0u);
        return got.items[0].items[0];
      }
      Val p = tls("[method]future-client-streams.subscribe", {Val::borrow(rep(future))});
      io("wasi:io/poll", "[method]pollable.block", {Val::borrow(rep(p))});
    }
    ADD_FAILURE() << "the handshake never ended";
    return {};
  }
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
  while (got.size() < std::strlen("slt revo olleh\ndnoces\n")) {
    Val rd = io("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(4096)});
    ASSERT_EQ(rd.disc, 0u) << to_string(rd);
    got += rd.items[0].str;
  }
  EXPECT_EQ(got, "slt revo olleh\ndnoces\n");

  // A non-blocking read with nothing to read answers an empty list, not the end.
  Val empty = io("wasi:io/streams", "[method]input-stream.read", {Val::borrow(in), Val::u64(4096)});
  EXPECT_EQ(empty, Val::ok(Val::bytes("")));

  // close-output sends close_notify: the server ends its side the same way, and the plaintext
  // input reports the end (closed), while writes after it are refused.
  tls("[method]client-connection.close-output", {Val::borrow(conn)});
  EXPECT_EQ(io("wasi:io/streams", "[method]output-stream.write", {Val::borrow(out), Val::bytes("late")}),
            Val::err(Val::variant(1)));
  Val end;
  for (int i = 0; i < 100; ++i) {
    end = io("wasi:io/streams", "[method]input-stream.blocking-read", {Val::borrow(in), Val::u64(4096)});
    if (end.disc != 0) break;
  }
  EXPECT_EQ(end, Val::err(Val::variant(1))) << to_string(end);
}

TEST_F(TlsHost, VerificationFailuresAreTheInterfaceError) {
  Server server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* what;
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
    linker = Linker{};
    st = InstanceState{};
    link(c.trust_test_ca ? TlsOptions{.ca_file = trusted_ca} : TlsOptions{});
    Transport t(cx, connect_loopback(server.port));
    Val r = handshake(c.server_name, t.in, t.out);
    ASSERT_EQ(r.disc, 1u);
    EXPECT_EQ(error_text(r.items[0]), c.error);
  }
}

TEST_F(TlsHost, BrokenTransportsFailTheHandshake) {
  link({});
  struct Case {
    const char* what;
    std::string server_bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {"the connection ends at once", "", "the connection was closed"},
      {"the peer does not speak TLS", "HTTP/1.1 400 Bad Request\r\n\r\n", "wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent;
    const auto in = wasi_new_input_stream(cx, {c.server_bytes.begin(), c.server_bytes.end()});
    const auto out = wasi_new_output_stream(cx, [&](std::span<const std::uint8_t> b) { sent.append(b.begin(), b.end()); });
    Val r = handshake("localhost", in, out);
    ASSERT_EQ(r.disc, 1u);
    EXPECT_NE(error_text(r.items[0]).find(c.error_part), std::string::npos) << error_text(r.items[0]);
    EXPECT_EQ(static_cast<unsigned char>(sent.at(0)), 0x16u);  // the ClientHello went out
  }
}

TEST_F(TlsHost, MalformedHandlesTrap) {
  link({});
  const auto in = wasi_new_input_stream(cx, {});
  const auto out = wasi_new_output_stream(cx, [](std::span<const std::uint8_t>) {});
  // An output stream where the input belongs, a handshake that does not exist.
  EXPECT_FALSE(call(kWasiTlsInterface, "[constructor]client-handshake", {Val::string("localhost"), Val::own(out), Val::own(in)}));
  EXPECT_FALSE(call(kWasiTlsInterface, "[static]client-handshake.finish", {Val::own(99)}));
  EXPECT_FALSE(call(kWasiTlsInterface, "[method]future-client-streams.get", {Val::borrow(99)}));
  EXPECT_FALSE(call(kWasiTlsInterface, "[method]client-connection.close-output", {Val::borrow(99)}));
  // A handshake's handle is not a future's.
  Val h = tls("[constructor]client-handshake", {Val::string("localhost"), Val::own(in), Val::own(out)});
  EXPECT_FALSE(call(kWasiTlsInterface, "[method]future-client-streams.get", {Val::borrow(rep(h))}));
}

TEST(WasiTls, UnreadableCaFileIsRefused) {
  Linker linker;
  auto added = add_wasi_tls(linker, {.ca_file = "/nonexistent/ca.pem"});
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().display().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace wasm::component
