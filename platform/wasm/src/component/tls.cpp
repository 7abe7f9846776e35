// wasi:tls/types@0.2.0-draft: a TLS client over the guest's own wasi:io streams. OpenSSL runs
// on memory BIOs: ciphertext is moved between the BIOs and the transport streams only when the
// guest calls in (future get, stream read and write), so nothing ever waits on a worker thread;
// a handshake that needs bytes the transport does not have yet answers "not ready" and the
// future's pollable tells the guest when to ask again.
#include "wasm/component/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "internal.h"
#include "wasi_state.h"

namespace wasm::component {

namespace {

constexpr const char* kTlsKey = "wasi:tls";
constexpr std::size_t kChunk = 16 * 1024;  // one TLS record

using CtxPtr = std::shared_ptr<SSL_CTX>;

std::string openssl_errors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::expected<CtxPtr, std::string> make_context(const std::string& ca_file) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected("cannot create a TLS client context: " + openssl_errors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                     : SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  if (loaded != 1)
    return std::unexpected("cannot load the trusted certificate authorities" +
                           (ca_file.empty() ? std::string() : " from " + ca_file) + ": " + openssl_errors());
  return ctx;
}

// One TLS client session: its OpenSSL state and the transport streams the guest handed over
// (out of its table, so only the session reads and writes them). Shared by the future, the
// connection and the two plaintext streams.
struct Session {
  CtxPtr ctx;
  SSL* ssl = nullptr;  // owns both BIOs
  BIO* rbio = nullptr;  // ciphertext from the server, waiting for OpenSSL
  BIO* wbio = nullptr;  // ciphertext from OpenSSL, waiting for the transport
  Stream in, out;
  enum class Phase : std::uint8_t { Handshake, Open, Failed } phase = Phase::Handshake;
  std::string failure;
  bool transport_ended = false;  // the transport's input reached its end (or failed)
  std::string transport_error;
  bool read_ended = false;
  bool write_ended = false;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  void fail(std::string why) {
    phase = Phase::Failed;
    failure = std::move(why);
  }

  // Moves what OpenSSL wrote to the transport; false when the transport refused it.
  bool flush(CallContext& cx) {
    if (BIO_ctrl_pending(wbio) == 0) return true;
    // On the heap: host functions run on the guest's fiber, whose stack is small.
    std::vector<std::uint8_t> buf(kChunk);
    while (BIO_ctrl_pending(wbio) > 0) {
      const int n = BIO_read(wbio, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      auto w = stream_write(cx, out, std::span(buf).first(static_cast<std::size_t>(n)));
      if (w.status != StreamIo::Status::Open) {
        transport_error = w.status == StreamIo::Status::Failed ? w.error : "the connection's output stream is closed";
        return false;
      }
    }
    return true;
  }

  // Feeds what the transport has now to OpenSSL; false when there was nothing (not even the end).
  bool fill(CallContext& cx) {
    if (transport_ended) return false;
    auto r = stream_read(cx, in, kChunk);
    if (r.status == StreamIo::Status::Open) {
      if (r.bytes.empty()) return false;
      BIO_write(rbio, r.bytes.data(), static_cast<int>(r.bytes.size()));
      return true;
    }
    // From now on OpenSSL sees the end of its input instead of "try again".
    transport_ended = true;
    if (r.status == StreamIo::Status::Failed) transport_error = r.error;
    BIO_set_mem_eof_return(rbio, 0);
    return true;
  }

  // Why the last OpenSSL call failed, in words the guest can show.
  std::string why(const char* doing) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
    }
    const bool eof = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    std::string detail = openssl_errors();
    if (!transport_error.empty()) return std::string(doing) + ": " + transport_error;
    if (transport_ended && (eof || detail.empty()))
      return std::string(doing) + ": the connection was closed" + (phase == Phase::Open ? " without close_notify" : "");
    return std::string(doing) + ": " + (detail.empty() ? "TLS protocol error" : detail);
  }

  // Runs the handshake as far as the transport's bytes allow.
  void advance(CallContext& cx) {
    while (phase == Phase::Handshake) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      if (r != 1 && e != SSL_ERROR_WANT_READ) {
        // The reason first: the alert OpenSSL queued may not reach a peer that is gone.
        std::string reason = why("TLS handshake failed");
        flush(cx);
        return fail(std::move(reason));
      }
      if (!flush(cx)) return fail(why("TLS handshake failed"));
      if (r == 1) {
        phase = Phase::Open;
        return;
      }
      if (!fill(cx)) return;  // nothing yet: the guest polls and asks again
    }
  }

  // Whether the guest asking again would see progress (or the failure) now.
  bool progress_ready() const {
    return phase != Phase::Handshake || transport_ended || stream_ready(in);
  }

  // Whether a read of the plaintext would find bytes, the end or a failure now (ciphertext left
  // in `rbio` is an incomplete record: it needs more from the transport).
  bool readable() const {
    return phase != Phase::Open || read_ended || SSL_pending(ssl) > 0 || transport_ended || stream_ready(in);
  }

  StreamIo read(CallContext& cx, std::uint64_t max) {
    if (phase == Phase::Failed) return {StreamIo::Status::Failed, {}, failure};
    if (read_ended) return {StreamIo::Status::Closed, {}, {}};
    StreamIo out_io;
    if (max == 0) return out_io;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(max, 4 * kChunk)));
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl, buf.data(), buf.size(), &n);
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      if (r == 1) {
        // Reading may answer the server (a key update): that goes out now; a transport that
        // refuses it fails the next write, the bytes read are good.
        flush(cx);
        buf.resize(n);
        out_io.bytes = std::move(buf);
        return out_io;
      }
      if (e == SSL_ERROR_WANT_READ) {
        if (!flush(cx)) {
          read_ended = true;
          return {StreamIo::Status::Failed, {}, why("TLS read failed")};
        }
        if (!fill(cx)) return out_io;
        continue;
      }
      read_ended = true;
      if (e == SSL_ERROR_ZERO_RETURN) {  // close_notify
        flush(cx);
        return {StreamIo::Status::Closed, {}, {}};
      }
      // An end without close_notify could be a truncation: the guest must not take it for one.
      // The reason is taken before the alert OpenSSL queued goes out (the peer may be gone).
      StreamIo failed{StreamIo::Status::Failed, {}, why("TLS read failed")};
      flush(cx);
      return failed;
    }
  }

  StreamIo write(CallContext& cx, std::span<const std::uint8_t> bytes) {
    if (phase == Phase::Failed) return {StreamIo::Status::Failed, {}, failure};
    if (write_ended) return {StreamIo::Status::Closed, {}, {}};
    if (bytes.empty()) return {};
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &n) != 1 || !flush(cx)) {
      write_ended = true;
      return {StreamIo::Status::Failed, {}, why("TLS write failed")};
    }
    return {};
  }

  // close_notify: the server learns that no more data follows; reading goes on.
  void close_output(CallContext& cx) {
    if (write_ended || phase != Phase::Open) return;
    write_ended = true;
    ERR_clear_error();
    SSL_shutdown(ssl);
    flush(cx);
    ERR_clear_error();
  }
};
using SessionPtr = std::shared_ptr<Session>;

struct Handshake {
  std::string server_name;
  Stream in, out;
};
struct Future {
  SessionPtr session;
  bool taken = false;
};
struct Connection {
  SessionPtr session;
};

// The TLS objects of one instance, by representation.
struct TlsState {
  std::map<std::uint32_t, std::variant<Handshake, Future, Connection>> objects;
  std::uint32_t next = 1;
  std::uint32_t add(std::variant<Handshake, Future, Connection> o) {
    objects.emplace(next, std::move(o));
    return next++;
  }
  template <class T>
  T* get(const Val& handle) {
    auto it = objects.find(static_cast<std::uint32_t>(handle.bits));
    return it == objects.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

TlsState& tls(CallContext& cx) {
  if (auto p = cx.host_data(kTlsKey)) return *static_cast<TlsState*>(p.get());
  auto st = std::make_shared<TlsState>();
  cx.state->host_data[kTlsKey] = st;
  return *st;
}

HostResult trap(std::string why) { return host_trap("wasi:tls: " + std::move(why)); }

// Takes the guest's stream out of the WASI table: from now on only the session uses it.
std::optional<Stream> take_stream(CallContext& cx, const Val& handle, Stream::Kind kind) {
  auto& objects = wasi_state(cx).objects;
  auto it = objects.find(static_cast<std::uint32_t>(handle.bits));
  if (it == objects.end() || it->second.kind != kind) return std::nullopt;
  Stream s = std::move(it->second);
  objects.erase(it);
  return s;
}

bool valid_server_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (const unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// A session for `h`, set to verify the server against `name`; failed when it cannot be set up.
SessionPtr start_session(const CtxPtr& ctx, Handshake&& h) {
  auto s = std::make_shared<Session>();
  s->ctx = ctx;
  s->in = std::move(h.in);
  s->out = std::move(h.out);
  if (!valid_server_name(h.server_name)) {
    s->fail("TLS handshake failed: invalid server name");
    return s;
  }
  ERR_clear_error();
  s->ssl = SSL_new(ctx.get());
  s->rbio = BIO_new(BIO_s_mem());
  s->wbio = BIO_new(BIO_s_mem());
  if (s->ssl == nullptr || s->rbio == nullptr || s->wbio == nullptr) {
    if (s->rbio) BIO_free(s->rbio);
    if (s->wbio) BIO_free(s->wbio);
    s->fail("TLS handshake failed: " + openssl_errors());
    return s;
  }
  SSL_set_bio(s->ssl, s->rbio, s->wbio);
  SSL_set_connect_state(s->ssl);
  SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = false;
  if (is_ip_literal(h.server_name)) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), h.server_name.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(s->ssl, h.server_name.c_str()) == 1 && SSL_set1_host(s->ssl, h.server_name.c_str()) == 1;
  }
  if (!named) s->fail("TLS handshake failed: invalid server name");
  return s;
}

}  // namespace

std::expected<void, ComponentError> add_wasi_tls(Linker& linker, const TlsOptions& options) {
  CtxPtr ctx;
  if (options.ca_file.empty()) {
    // The system trust store is the same for every linker: one context for the process.
    static std::mutex m;
    static CtxPtr shared;
    static std::string shared_error;
    std::lock_guard lock(m);
    if (!shared && shared_error.empty()) {
      auto made = make_context({});
      if (made) shared = std::move(*made);
      else shared_error = made.error();
    }
    if (!shared) return std::unexpected(ComponentError(ComponentErrorCode::InvalidArgument, shared_error));
    ctx = shared;
  } else {
    auto made = make_context(options.ca_file);
    if (!made) return std::unexpected(ComponentError(ComponentErrorCode::InvalidArgument, made.error()));
    ctx = std::move(*made);
  }

  auto& types = linker.instance(kWasiTlsInterface);
  auto drop = [](CallContext& cx, std::uint32_t rep) { tls(cx).objects.erase(rep); };
  types.resource("client-handshake", drop);
  types.resource("client-connection", drop);
  types.resource("future-client-streams", drop);
  types.use(linker.instance("wasi:io/streams@0.2.6"), {"input-stream", "output-stream"})
      .use(linker.instance("wasi:io/poll@0.2.6"), {"pollable"})
      .use(linker.instance("wasi:io/error@0.2.6"), {"error as io-error"});

  types.func("[constructor]client-handshake",
             "func(server-name: string, input: input-stream, output: output-stream) -> client-handshake", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto in = take_stream(cx, a[1], Stream::Kind::Input);
    if (!in) return trap("client-handshake: unknown input stream");
    auto out = take_stream(cx, a[2], Stream::Kind::Output);
    if (!out) return trap("client-handshake: unknown output stream");
    return one(Val::own(tls(cx).add(Handshake{a[0].str, std::move(*in), std::move(*out)})));
  });

  types.func("[static]client-handshake.finish", "func(this: client-handshake) -> future-client-streams", [ctx](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto& st = tls(cx);
    Handshake* h = st.get<Handshake>(a[0]);
    if (h == nullptr) return trap("client-handshake.finish: unknown handshake");
    auto session = start_session(ctx, std::move(*h));
    st.objects.erase(static_cast<std::uint32_t>(a[0].bits));
    session->advance(cx);  // the ClientHello goes out now
    return one(Val::own(st.add(Future{std::move(session)})));
  });

  types.func("[method]future-client-streams.subscribe", "func(self: borrow<future-client-streams>) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Future* f = tls(cx).get<Future>(a[0]);
    if (f == nullptr) return trap("future-client-streams.subscribe: unknown future");
    Stream p{Stream::Kind::Pollable};
    p.ready = [s = f->session] { return s->progress_ready(); };
    return one(Val::own(wasi_state(cx).add(std::move(p))));
  });

  // option<result<result<tuple<client-connection, input-stream, output-stream>, io-error>>>:
  // none while the handshake runs, some(err) once the result was taken.
  types.func("[method]future-client-streams.get",
             "func(self: borrow<future-client-streams>) -> "
             "option<result<result<tuple<client-connection, input-stream, output-stream>, io-error>>>",
             [](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto& st = tls(cx);
    Future* f = st.get<Future>(a[0]);
    if (f == nullptr) return trap("future-client-streams.get: unknown future");
    if (f->taken) return one(Val::some(Val::err()));
    SessionPtr s = f->session;
    s->advance(cx);
    if (s->phase == Session::Phase::Handshake) return one(Val::none());
    f->taken = true;
    if (s->phase == Session::Phase::Failed)
      return one(Val::some(Val::ok(Val::err(Val::own(wasi_new_error(cx, s->failure))))));
    const auto conn = st.add(Connection{s});
    const auto in = wasi_new_input_stream_from(
        cx, [s](CallContext& c, std::uint64_t max) { return s->read(c, max); },
        [s] { return s->readable(); });
    const auto out = wasi_new_output_stream_with(
        cx, [s](CallContext& c, std::span<const std::uint8_t> b) { return s->write(c, b); });
    return one(Val::some(Val::ok(Val::ok(Val::tuple({Val::own(conn), Val::own(in), Val::own(out)})))));
  });

  types.func("[method]client-connection.close-output", "func(self: borrow<client-connection>)", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Connection* c = tls(cx).get<Connection>(a[0]);
    if (c == nullptr) return trap("client-connection.close-output: unknown connection");
    c->session->close_output(cx);
    return std::vector<Val>{};
  });
  return {};
}

}  // namespace wasm::component
