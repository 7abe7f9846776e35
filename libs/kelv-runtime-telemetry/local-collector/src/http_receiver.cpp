// OTLP/HTTP: POST <prefix>/v1/logs, /v1/metrics and /v1/traces with a binary protobuf
// (`application/x-protobuf`) or JSON (`application/json`) export request, optionally
// gzip-compressed. Answers: 200 with the export response in the request's encoding (its partial
// success names the data points that are not stored); failures carry the RPC status message in
// that encoding: 400 for a body that does not decode, 401 without the credentials, 413 past the
// size limit, 415 for an unknown media type or content coding, 503 with Retry-After when the
// pool's channel has no room now or is closed (the protocol's back-pressure: the sender keeps the
// records and tries again later). Unknown paths get 404, other methods 405.
#include <zlib.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "kelv/otlp/status.pb.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "receivers.h"

namespace kelv::local_telemetry::detail {

namespace asio = boost::asio;
using db::pool::runtime::RuntimePool;
using db::pool::runtime::RuntimeQuery;
using net::http::Request;
using net::http::Response;

namespace {

// The same limit as the gRPC receiver's largest message, for the body as sent and as inflated.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

enum class Encoding { Protobuf, Json };

// RPC status codes of the error bodies.
constexpr int kInvalidArgument = 3;
constexpr int kResourceExhausted = 8;
constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<Encoding> encoding_of(std::string_view content_type) {
  const std::string media = lower_trimmed(content_type.substr(0, content_type.find(';')));
  if (media == "application/x-protobuf") return Encoding::Protobuf;
  if (media == "application/json") return Encoding::Json;
  return std::nullopt;
}

std::string_view media_type(Encoding e) {
  return e == Encoding::Protobuf ? "application/x-protobuf" : "application/json";
}

Response encoded(unsigned status, Encoding e, const google::protobuf::Message& message) {
  Response r;
  r.status = status;
  if (e == Encoding::Protobuf) {
    r.body = message.SerializeAsString();
  } else {
    google::protobuf::util::JsonPrintOptions options;
    if (!google::protobuf::util::MessageToJsonString(message, &r.body, options).ok()) r.body = "{}";
  }
  r.headers.set("content-type", media_type(e));
  return r;
}

Response failure(unsigned status, Encoding e, int code, std::string message) {
  kelv::otlp::Status body;
  body.set_code(code);
  body.set_message(std::move(message));
  return encoded(status, e, body);
}

enum class Inflated { Ok, Malformed, TooLarge };

// A gzip body, inflated up to kMaxBody (a small body must not expand without bound).
Inflated gunzip(std::string_view in, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Inflated::Malformed;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Inflated result = Inflated::Malformed;
  char chunk[64 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (out.size() > kMaxBody) {
      result = Inflated::TooLarge;
      break;
    }
    if (rc == Z_STREAM_END) {
      result = Inflated::Ok;
      break;
    }
    if (zs.avail_in == 0 && zs.avail_out != 0) break;  // the stream ends early
  }
  inflateEnd(&zs);
  return result;
}

bool decode(const std::string& body, Encoding e, google::protobuf::Message& message) {
  if (e == Encoding::Protobuf) return message.ParseFromString(body);
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;  // fields of newer versions of the protocol
  return google::protobuf::util::JsonStringToMessage(body, &message, options).ok();
}

enum class Signal { Logs, Metrics, Traces };

std::optional<Signal> signal_of(std::string_view path) {
  if (path.ends_with("/v1/logs")) return Signal::Logs;
  if (path.ends_with("/v1/metrics")) return Signal::Metrics;
  if (path.ends_with("/v1/traces")) return Signal::Traces;
  return std::nullopt;
}

class OtlpHttpHandler final : public net::http::Handler {
 public:
  OtlpHttpHandler(Authorize authorize, std::shared_ptr<RuntimePool> pool, NodeInfo node)
      : authorize_(std::move(authorize)), pool_(std::move(pool)), node_(std::move(node)) {}

  asio::awaitable<Response> handle(Request& request) override {
    const auto signal = signal_of(request.path());
    if (!signal) co_return Response::text(404, "Not Found");
    if (request.method != "POST") {
      auto r = Response::text(405, "Method Not Allowed");
      r.headers.set("allow", "POST");
      co_return r;
    }
    const auto encoding = encoding_of(request.headers["content-type"]);
    if (!encoding) co_return Response::text(415, "Unsupported Media Type: send application/x-protobuf or application/json");
    if (authorize_) {
      const auto& headers = request.headers;
      telemetry::otlp::MetadataLookup lookup = [&headers](std::string_view key) -> std::optional<std::string_view> {
        auto it = headers.find(key);
        if (it == headers.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
      };
      if (!authorize_(lookup)) co_return failure(401, *encoding, kUnauthenticated, "missing or wrong credentials");
    }
    std::string inflated;
    const std::string* body = &request.body;
    const std::string coding = lower_trimmed(request.headers["content-encoding"]);
    if (coding == "gzip") {
      switch (gunzip(request.body, inflated)) {
        case Inflated::Ok: body = &inflated; break;
        case Inflated::Malformed: co_return failure(400, *encoding, kInvalidArgument, "the gzip body does not inflate");
        case Inflated::TooLarge:
          co_return failure(413, *encoding, kResourceExhausted, fmt::format("the body inflates past {} bytes", kMaxBody));
      }
    } else if (!coding.empty() && coding != "identity") {
      co_return failure(415, *encoding, kInvalidArgument, fmt::format("unsupported content coding \"{}\"", coding));
    }
    switch (*signal) {
      case Signal::Logs: {
        telemetry::otlp::pb_logs::ExportLogsServiceRequest message;
        if (!decode(*body, *encoding, message))
          co_return failure(400, *encoding, kInvalidArgument, "the body is not an export logs request");
        auto logs = logs_from_export(message, node_);
        if (!logs.empty() && !hand_over(RuntimeQuery::StoreLogs{std::move(logs)})) co_return refused(*encoding);
        co_return encoded(200, *encoding, telemetry::otlp::pb_logs::ExportLogsServiceResponse{});
      }
      case Signal::Metrics: {
        telemetry::otlp::pb_metrics::ExportMetricsServiceRequest message;
        if (!decode(*body, *encoding, message))
          co_return failure(400, *encoding, kInvalidArgument, "the body is not an export metrics request");
        auto metrics = metrics_from_export(message, node_);
        if (!metrics.empty() && !hand_over(RuntimeQuery::StoreMetrics{std::move(metrics)}))
          co_return refused(*encoding);
        co_return encoded(200, *encoding, metrics_answer(message));
      }
      case Signal::Traces: {
        telemetry::otlp::pb_trace::ExportTraceServiceRequest message;
        if (!decode(*body, *encoding, message))
          co_return failure(400, *encoding, kInvalidArgument, "the body is not an export trace request");
        co_return encoded(200, *encoding, telemetry::otlp::pb_trace::ExportTraceServiceResponse{});  // dropped
      }
    }
    co_return Response::text(404, "Not Found");
  }

 private:
  // Into the pool's channel if it has room now. A request does not wait for room: it would hold
  // its thread, or (suspended) outlive the receiver's threads when the receiver stops first, and
  // the pool would then answer it on an event loop that is gone.
  bool hand_over(RuntimeQuery query) {
    return pool_->send_blocking_until(std::move(query), std::chrono::steady_clock::now()).has_value();
  }

  // No room in the pool's channel, or it is closed (the runtime is stopping): the sender keeps its
  // records and tries again.
  static Response refused(Encoding e) {
    auto r = failure(503, e, kUnavailable, "the collector cannot take the export now");
    r.headers.set("retry-after", "1");
    return r;
  }

  Authorize authorize_;
  std::shared_ptr<RuntimePool> pool_;
  NodeInfo node_;
};

std::expected<asio::ip::tcp::endpoint, CollectorError> resolve(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, asio::ip::tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return std::unexpected(CollectorError(CollectorErrorCode::InvalidEndpoint,
                                          fmt::format("The telemetry endpoint host \"{}\" does not resolve", host)));
  return results.begin()->endpoint();
}

}  // namespace

struct HttpReceiver::State {
  std::unique_ptr<net::WorkerPool> workers;
  std::shared_ptr<net::http::Server> server;
  net::CancelToken token;
  int port = 0;
  bool down = false;
};

std::expected<std::unique_ptr<HttpReceiver>, CollectorError> HttpReceiver::start(std::string_view address,
                                                                                 Authorize authorize,
                                                                                 std::shared_ptr<RuntimePool> pool,
                                                                                 NodeInfo node) {
  auto endpoint = resolve(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto state = std::make_unique<State>();
  // Threads of its own: the exporters that feed it run on the runtime's pools, and an export
  // waiting for room in the runtime pool must not stand in their way.
  auto workers = net::WorkerPool::create("otlp-http", 2);
  if (!workers)
    return std::unexpected(CollectorError(CollectorErrorCode::Bind, "Failed to start the collector's threads: " +
                                                                        workers.error().display()));
  state->workers = std::move(*workers);
  net::http::ServerOptions options;
  options.max_body_bytes = kMaxBody;
  options.log_target = "kelv_runtime_local_telemetry";
  state->server = net::http::Server::create(
      *state->workers, std::make_shared<OtlpHttpHandler>(std::move(authorize), std::move(pool), std::move(node)),
      options);
  auto accept_executor = state->workers->executor();
  auto bound = state->server->bind(accept_executor, *endpoint);
  if (!bound) return std::unexpected(CollectorError(CollectorErrorCode::Bind, bound.error().display()));
  state->port = bound->port();
  asio::co_spawn(accept_executor, state->server->run(state->token), asio::detached);
  return std::unique_ptr<HttpReceiver>(new HttpReceiver(std::move(state)));
}

HttpReceiver::HttpReceiver(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpReceiver::~HttpReceiver() { shutdown(std::chrono::milliseconds(0)); }

int HttpReceiver::port() const noexcept { return state_->port; }

void HttpReceiver::shutdown(std::chrono::milliseconds grace) {
  if (state_->down) return;
  state_->down = true;
  state_->token.cancel();
  state_->server->close_listener();
  auto server = state_->server;
  auto ended = asio::co_spawn(
      state_->workers->executor(),
      [server, grace]() -> asio::awaitable<void> { co_await server->shutdown(grace); }, asio::use_future);
  ended.wait();
  state_->workers->shutdown();
  state_->workers->join();
}

}  // namespace kelv::local_telemetry::detail
