// CreateApplicationsAndNotifyRuntime: one application per region group, all of them in one
// request to the runtime's deploy endpoint, the answer turned into success or an error.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "kelv-file/wasi_target.h"
#include "kelv-pipeline/jobs.h"
#include "kelv-pipeline/json_text.h"
#include "net/cancel.h"
#include "net/client.h"
#include "support/ascii.h"
#include "support/debug_text.h"
#include "support/utf8.h"

namespace kelv::pipeline {

namespace asio = boost::asio;
namespace file = kelv::file;

namespace {

// The separator depends on the output so far, not on the index: {"a", "b"} gives "a, b", no items
// give an empty string, and empty items at the front leave no stray comma.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

using support::ascii::lower;

// Both parts are kept in lower case, so later comparisons with "http" or "localhost" can be exact.
struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
};

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts{lower(url.substr(0, sep)), {}};
  std::string_view rest = url.substr(sep + 3);
  // The path, query and fragment go first; otherwise an '@' or ':' further along in the URL would
  // be taken for part of the authority.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information, so one inside a password does not become part of the
  // host.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(rest.substr(1, close - 1));
  } else {
    // Without a port, find returns npos and substr keeps the whole rest.
    parts.host = std::string(rest.substr(0, rest.find(':')));
  }
  parts.host = lower(parts.host);
  return parts;
}

// Expects the host as split_url leaves it, in lower case and without brackets. The check works on
// the text and resolves no names, so any spelling not covered here counts as remote.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

// Refuses control bytes other than tab; a CR or LF in a value would otherwise end the header line
// early. The cast to unsigned matters: with a signed char, bytes from 0x80 up would be negative
// and fail the test against 0x20.
bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Writes one code point in one to four bytes, for example U+20AC as E2 82 AC. It does not check
// for surrogates, so callers must filter them first, as utf16_to_utf8 does.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A decoded length of 0 marks a byte that starts no valid character. Just that byte is replaced
// and skipped, so decoding picks up again at the next one and the loop moves forward on every
// round.
std::string utf8_with_replacements(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = support::utf8::decode(bytes, pos);
    if (n == 0) {
      out += kReplacement;
      ++pos;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

// Joins surrogate pairs and replaces what has no partner. D83D DE00 becomes 0x10000 + (0x3D << 10)
// + 0x200, which is U+1F600.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::string out;
  std::size_t i = 0;
  // Reads two bytes without a bounds check; both calls below are guarded by i + 1 < bytes.size().
  auto unit = [&](std::size_t at) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  while (i + 1 < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    // The second unit is consumed only when it completes the pair. After D83D 0041 the first unit
    // becomes a replacement character, and 0041 is read again on the next round as "A".
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      const char32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 2;
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) out += kReplacement;
    else append_utf8(out, u);
  }
  // An odd byte left at the end is half a unit and gets one replacement character.
  if (i < bytes.size()) out += kReplacement;
  return out;
}

// The charset a content type names, lower case ("" when none).
std::string charset_of(std::string_view content_type) {
  // Lowering the whole value lets the search match any spelling: text/plain; Charset="UTF-8" gives
  // utf-8. The 8 below is the length of "charset=".
  const std::string lowered = lower(content_type);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lowered.substr(at + 8);
  value = value.substr(0, value.find_first_of("; \t"));
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// What the body source needs between calls. The cursor is optional because it can be made only
// after pieces has been filled. The object is shared so that it outlives the function that sets it
// up.
struct BodyState {
  JsonPieces pieces;
  std::optional<JsonPieces::Cursor> cursor;
};

// Hands out the next part of the request body, up to 256 KiB, and an empty optional once the
// cursor is done. The body pointer is taken by value so the coroutine holds its own share. The
// counter is a plain pointer, so the JobProgress must outlive the request.
asio::awaitable<net::Result<std::optional<std::string>>> next_body_piece(std::shared_ptr<BodyState> body,
                                                                         JobProgress* counter) {
  if (body->cursor->done()) co_return std::optional<std::string>();
  std::string piece = body->cursor->next(256 * 1024);
  // Counts bytes when they are handed to the client, which may be ahead of what the peer has
  // received.
  counter->bytes_sent += piece.size();
  co_return std::optional<std::string>(std::move(piece));
}

}  // namespace

// The response body as text: a byte-order mark decides first, then the content type's charset;
// UTF-8 when it names none or one without a decoder here; undecodable bytes become U+FFFD.
std::string decode_response_text(std::string_view bytes, std::string_view content_type) {
  // Marks are stripped before decoding, so they do not show up in the text. A body shorter than a
  // mark is fine, since substr just returns fewer bytes.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_with_replacements(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(bytes.substr(2), true);
  if (bytes.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(bytes.substr(2), false);
  const std::string charset = charset_of(content_type);
  // Latin-1 byte values equal their code points, so each byte is encoded directly: E9 becomes C3
  // A9.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
    std::string out;
    for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
    return out;
  }
  if (charset == "utf-16le") return utf16_to_utf8(bytes, true);
  // Plain "utf-16" is read as big-endian here; a body with a byte-order mark has already been
  // handled above.
  if (charset == "utf-16be" || charset == "utf-16") return utf16_to_utf8(bytes, false);
  return utf8_with_replacements(bytes);
}

// A refusal's body as shown: cut at 64 KiB (on a character boundary), control characters escaped
// so that none reaches the terminal raw. Everything else is the runtime's answer word for word:
// its quotes and backslashes are not escaped.
std::string shown_refusal_body(std::string_view text, std::uint64_t not_read) {
  // If the limit falls inside a character, the byte at the cut looks like 10xxxxxx, and the cut
  // moves back to that character's first byte. This relies on text being valid UTF-8, which
  // decode_response_text produces.
  std::size_t cut = std::min(text.size(), kRefusalBodyLimit);
  while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string shown;
  shown.reserve(cut);
  for (char c : text.substr(0, cut)) {
    const auto byte = static_cast<unsigned char>(c);
    // Newlines and tabs are escaped too. Bytes from 0x80 up belong to longer characters and pass
    // unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      shown += support::escape_debug(std::string_view(&c, 1));
    } else {
      shown += c;
    }
  }
  // Adds what was cut here to what the caller never kept: 65540 bytes of text cut at 65536, with
  // 1000 not read, shows "1004 more bytes".
  const std::uint64_t left = text.size() - cut + not_read;
  if (left > 0) shown += fmt::format("... ({} more bytes)", left);
  return shown;
}

// Builds the application with a nil correlation id, so that the content hash does not depend on
// which pipeline run made it. The caller must put in the real id after hashing.
file::KelvApplication application_for_group(const DeployContext& c, const RegionGroup& group,
                                            const file::TargetTriple& target) {
  file::KelvApplication app;
  app.file_version = file::FileVersion::V1;
  app.correlation_id = std::string(kNilUuidText);
  app.name = c.application_name();
  app.application_version = group.state.application_version;
  app.application_env_table = group.state.env;
  app.capabilities = group.state.capabilities;
  app.triggers = group.state.triggers;
  app.scaling = group.state.scaling;
  app.regions = group.regions;
  app.target_triple.reset();
  app.target_wasi_version = target;
  return app;
}

// Validates first and only then looks at the exports. An invalid binary and unreadable exports
// give the same "no target" error; a failed match on the exports keeps its own cause.
PipelineResult<file::TargetTriple> find_target_wasi_version(std::span<const std::uint8_t> bytes) {
  // validate_binary returns a fault when something is wrong, so a set value means failure.
  if (validate_binary(bytes)) return std::unexpected(no_wasi_target_identified());
  auto names = file::export_names_of(bytes);
  if (!names) return std::unexpected(no_wasi_target_identified());
  auto target = file::wasi_target_from_exports(std::move(*names));
  if (!target) return std::unexpected(wrap(PipelineErrorCode::KelvFileError, target.error()));
  return *target;
}

// Looks at the original component, even when an optimized module is present and will be the
// payload.
PipelineResult<file::TargetTriple> determine_target_wasi_version(const DeployContext& context) {
  return find_target_wasi_version(context.component_bytes);
}

// Builds and hashes one application per region group, checks that the token may be sent, then
// streams everything in a single request. An error in any group returns before anything is sent,
// though hashes already stored in earlier groups stay there.
asio::awaitable<PipelineResult<>> CreateApplicationsAndNotifyRuntime::run(DeployContext& c, PipelineLogger& log,
                                                                          JobProgress& progress) const {
  const std::string caller = name();
  if (c.region_groups.empty()) {
    log.log_pipeline_info(caller, std::nullopt, std::string(kSkippingStep));
    co_return PipelineResult<>{};
  }
  log.log_pipeline_info(caller, std::nullopt, "Creating and caching application(s)");
  std::span<const std::uint8_t> payload;
  // The optimized module wins over the original. The payload is a view into the context and is
  // shared by every entry, so neither vector may change until the request has finished.
  if (!c.optimized_module.empty()) payload = c.optimized_module;
  else if (!c.component_bytes.empty()) payload = c.component_bytes;
  else co_return std::unexpected(no_kelv_application_module());
  const std::string pipeline_id = c.pipeline_id.to_string();
  auto target = determine_target_wasi_version(c);
  if (!target) co_return std::unexpected(target.error());

  auto entries = std::make_shared<std::vector<BodyEntry>>();
  std::vector<std::string> all_regions;
  for (auto& [key, group] : c.region_groups) {
    const std::string regions = join(group.regions);
    log.log_pipeline_info(caller, regions, "Creating and caching application(s) for region(s) " + regions);
    file::KelvApplication app = application_for_group(c, group, *target);
    // Order matters: hash while the correlation id is still nil, then set the pipeline id. The
    // other way round, each run would get a different hash for the same content.
    auto hash = application_content_hash(app, payload);
    if (!hash) co_return std::unexpected(hash.error());
    app.correlation_id = pipeline_id;
    group.state.application_hash = *hash;
    log.log_pipeline_info(caller, regions, fmt::format("Created application with hash {} for region(s) {}", *hash, regions));
    const RegionState& s = group.state;
    file::KelvApplicationMetadata meta;
    meta.name = s.application_name;
    meta.hash = *hash;
    // The metadata fields are not optional, so a missing scaling block or a missing value in it is
    // written as 0 or as an empty string.
    meta.max_parallel = s.scaling && s.scaling->max_parallel ? *s.scaling->max_parallel : 0;
    meta.max_memory = s.scaling && s.scaling->max_memory ? *s.scaling->max_memory : std::string();
    meta.max_cpu = s.scaling && s.scaling->max_cpu ? *s.scaling->max_cpu : 0;
    meta.timeout = s.scaling && s.scaling->timeout ? *s.scaling->timeout : std::string();
    meta.envs = s.env;
    meta.capabilities = s.capabilities.value_or(file::V1Capabilities{});
    meta.regions = group.regions;
    meta.triggers = s.triggers;
    meta.version = s.application_version;
    meta.wasmtype = file::Wasmtype::Component;
    meta.target_triple.reset();
    meta.pipeline_id = pipeline_id;
    meta.target_wasi_version = *target;
    all_regions.insert(all_regions.end(), group.regions.begin(), group.regions.end());
    entries->push_back(BodyEntry{std::move(meta), std::move(app), payload});
  }
  const std::string application_name =
      entries->empty() ? std::string("No application name set") : entries->front().metadata.name;
  const std::string regions_text = join(all_regions);
  const auto started = std::chrono::steady_clock::now();
  // Shared by the header check, client creation and the send, so all three report the same text.
  // The elapsed time is worked out at the call and cut to whole seconds: 2.9 reads as 2.
  const auto not_sent = [&] {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    return unable_to_deploy(application_name, regions_text,
                            fmt::format("Connection/Timeout error, default timeout is 600 seconds, the request failed "
                                        "after `{}` seconds.",
                                        secs.count()));
  };

  // The token goes over plain HTTP only to this machine or to a server the user wrote with
  // "http://"; anything else could hand it to whoever listens on the way.
  const auto url = split_url(c.deploy_url);
  if (url && url->scheme == "http" && !c.deployment_token.empty() && !loopback_host(url->host) &&
      !c.plain_http_allowed) {
    // The URL may carry a user name and password, and this text goes into both the log and the
    // returned error.
    const std::string shown = support::mask_credentials(c.deploy_url);
    log.log_pipeline_error(caller, std::nullopt,
                           fmt::format("Refusing to send the deployment token over plain HTTP to `{}`: write the "
                                       "server with https://, or with http:// to allow it",
                                       shown));
    co_return std::unexpected(PipelineError(
        PipelineErrorCode::HttpError, fmt::format("Unable to connect to authorization-server, url: `{}`", shown)));
  }

  net::http::ClientRequest request;
  request.method = "POST";
  request.url = c.deploy_url;
  const std::pair<std::string_view, std::string> headers[] = {
      {"Authorization", "Bearer " + c.deployment_token},
      {"Kelv-Organization-Id", c.organization_id},
      {"Kelv-Project-Id", c.project_id},
      {"Kelv-Application-Name", c.application_name()},
      {"user-agent", fmt::format("Kelv runner-lib v{}", kProgramVersion)},
      {"content-type", "application/json"},
      {"Cli-Version", std::string(kProgramVersion)},
  };
  for (const auto& [field, value] : headers) {
    // A value with control bytes cannot be sent as a header: the request is not built.
    if (!header_value_ok(value)) co_return std::unexpected(not_sent());
    request.headers.set(field, value);
  }
  // One streaming writer: the body is rendered piece by piece as the peer takes it.
  auto body = std::make_shared<BodyState>();
  // The pieces must be in place before the cursor is made from them. Their total size then serves
  // as both the progress total and the declared body length, so the length is known before
  // anything is rendered.
  body->pieces = deploy_body_pieces(*entries);
  body->cursor.emplace(body->pieces);
  progress.bytes_total = body->pieces.size();
  progress.bytes_sent = 0;
  request.body_length = body->pieces.size();
  JobProgress* counter = &progress;
  // The lambda never uses entries; capturing it keeps the applications and metadata alive for as
  // long as the client may ask for more body.
  request.body_source = [body, entries, counter] { return next_body_piece(body, counter); };
  // Only the start of a refusal's body is shown; the rest is not kept.
  struct Received {
    std::string head;
    std::uint64_t total = 0;
  };
  auto received = std::make_shared<Received>();
  request.on_body = [received](std::string_view piece) {
    // Keeps four bytes beyond the display limit, so even after a three-byte mark is stripped a
    // full head still reaches past the limit and the cut can find a character boundary. With 65530
    // bytes held, 10 more fit. The min keeps the unsigned subtraction from wrapping.
    const std::size_t room = kRefusalBodyLimit + 4 - std::min(received->head.size(), kRefusalBodyLimit + 4);
    received->head.append(piece.substr(0, room));
    // Counts the whole piece, kept or not, so that total minus the head's size is the number of
    // bytes dropped.
    received->total += piece.size();
    return true;
  };
  const std::chrono::milliseconds limit = kDeployRequestTimeout;
  request.timeouts = net::http::Timeouts{limit, limit, limit, limit};
  net::CancelToken cancel;
  request.cancel = cancel;

  auto executor = co_await asio::this_coro::executor;
  auto client = net::http::Client::create(executor, net::http::ClientOptions{});
  if (!client) co_return std::unexpected(not_sent());
  // The limit covers the whole request, from connecting until the answer's body is read.
  asio::steady_timer deadline(executor, kDeployRequestTimeout);
  // Cancelling the timer also runs this handler, but with an error set, so only a real expiry
  // cancels the request.
  deadline.async_wait([cancel](const boost::system::error_code& ec) {
    if (!ec) cancel.cancel();
  });
  auto sending = (*client)->send(std::move(request));
  net::Result<net::http::ClientResponse> response = co_await std::move(sending);
  deadline.cancel();
  if (!response) co_return std::unexpected(not_sent());
  // Any 2xx is success, whatever the body says; every other status that gets here is reported as a
  // refusal.
  if (response->status >= 200 && response->status <= 299) {
    log.log_pipeline_info(caller, std::nullopt, "Application has been deployed for region(s) " + regions_text);
    co_return PipelineResult<>{};
  }
  std::string content_type;
  // Without this header the type stays empty, and the body is read as UTF-8 unless it starts with
  // a byte-order mark.
  if (auto it = response->headers.find(boost::beast::http::field::content_type); it != response->headers.end())
    content_type = std::string(it->value());
  const std::string text = decode_response_text(received->head, content_type);
  co_return std::unexpected(
      unable_to_deploy(application_name, regions_text, shown_refusal_body(text, received->total - received->head.size())));
}

}  // namespace kelv::pipeline
