/*
 * Makes the command-line tool's calls to the account service and turns the answers into tokens. A
 * call writes its JSON body, sends it as a single POST under a time limit, and reads the answer by
 * a strict field table. The code exchange and the CI token refresh share one path, which first
 * refuses a target that would carry credentials to a remote host over plain HTTP. An answer that
 * is missing, refused or unreadable becomes an error naming the address, with details left to the
 * log. Times are kept as UTC with nanoseconds, and the reading and writing of their text form is
 * here too. Calls share no state: each makes its own client.
 */
#include "kelv-command-lib/account_client.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "net/client.h"
#include "support/ascii.h"
#include "support/debug_text.h"
#include "telemetry/log.h"

namespace kelv::command {

namespace asio = boost::asio;
using nlohmann::json;

std::string cli_user_agent() { return fmt::format("Kelv Cli v{}", kCliVersionText); }

// ---------------------------------------------------------------------------------------------
// Date-times

namespace {

// Reads exactly `n` digits at `pos`, with no sign or blank allowed. It checks the length itself,
// so it may be called with a position behind the end. `out` is meaningful only after true; with at
// most 4 digits, as used here, it cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Reads by fixed positions: the date at 0 to 9, a separator at 10, the time at 11 to 18, then an
// optional fraction and a required offset. "2031-02-03T06:05:06+02:00" gives 04:05:06 UTC on the
// same day.
std::expected<UtcTime, std::string> parse_time(std::string_view s) {
  auto bad = [&] { return std::unexpected(fmt::format("invalid RFC 3339 date-time `{}`", support::escape_debug(s))); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest valid text, "2030-01-01T00:00:00Z", has 20 characters. The length check must stay
  // ahead of the direct accesses such as s[4], which do not check for themselves.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  using namespace std::chrono;
  // Takes any numbers; `ok()` below refuses a month 13 or a 30 February.
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (60) is read as the last second of its minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // "23:59:60.5" becomes 23:59:59.5, as the fraction is kept.
  if (second == 60) second = 59;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth must still be digits but are cut off, not rounded.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten 8 times,
    // which gives 500000000.
    for (std::size_t k = std::min<std::size_t>(pos - start, 9); k < 9; ++k) nanos *= 10;
  }
  // Reached when the text ends right after the fraction: a time without an offset is refused, not
  // taken as UTC.
  if (pos >= s.size()) return bad();
  std::int64_t offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // `digits` guards its own reads, and the colon's position is checked before it is looked at,
    // so a text cut off as "+02" is refused without reading past its end.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    // The sign comes from the character and not from the hour, so "-00:30" gives -30 although its
    // hour is 0.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Nothing may follow the offset, not even a blank.
  if (pos != s.size()) return bad();
  // The offset is subtracted because it tells how far local time is ahead of UTC: 06:05:06 at
  // +02:00 less 120 minutes is 04:05:06. The result may fall on another day.
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  return UtcTime(duration_cast<nanoseconds>(t.time_since_epoch()) + nanoseconds(nanos));
}

}  // namespace

// The same rules as parse_time, with the reason wrapped as an unreadable answer for callers
// outside this unit.
AuthResult<UtcTime> parse_rfc3339(std::string_view text) {
  auto time = parse_time(text);
  if (!time) return std::unexpected(AuthorizationError::unreadable_answer(std::move(time.error())));
  return *time;
}

// Rounds down to the day, so a time before 1970 gets the right date as well: one second before the
// epoch is 1969-12-31 23:59:59. The separator goes between date and time, and no zone is added.
std::string format_utc(std::chrono::sys_seconds time, std::string_view separator) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(time - day);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string format_rfc3339(UtcTime time) {
  using namespace std::chrono;
  // Rounding down keeps the fraction from being negative for times before 1970.
  auto secs = floor<seconds>(time);
  auto frac = (time - secs).count();
  std::string out = format_utc(secs, "T");
  // Padded to nine digits, then stripped of zeros at the end: 1000000 ns becomes "001000000" and
  // is written as ".001". A whole second gets no fraction.
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records

std::string to_json(const OrganizationProjectRequest& request) {
  // ordered_json writes the keys in the order they are set; plain json would sort them. The ids
  // must be UTF-8, because dump() throws on other bytes.
  nlohmann::ordered_json j;
  j["organization_id"] = request.organization_id;
  j["project_id"] = request.project_id;
  return j.dump();
}

std::string to_json(const CodeExchangeRequest& request) {
  // Here the order shows: sorted keys would put `code` before `provider`.
  nlohmann::ordered_json j;
  j["provider"] = request.provider;
  j["code"] = request.code;
  return j.dump();
}

namespace {

// Parses with repeated keys refused and nesting bounded (an answer is flat; deep nesting in an
// unknown key must not exhaust the stack).
std::expected<json, std::string> parse_strict(std::string_view text) {
  // Not derived from std::exception, so it has a catch of its own below. It is thrown because a
  // callback that returns false only drops a value and does not stop the parser.
  struct Refusal {
    std::string why;
  };
  // One set of names for each object that is open, the innermost last. {"a":1,"b":{"a":2}} is
  // therefore accepted and {"a":1,"a":2} refused, where the parser alone would keep one of the two
  // values without a word.
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    using E = json::parse_event_t;
    if (depth > 64) throw Refusal{"recursion limit exceeded"};
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(k).second) throw Refusal{fmt::format("duplicate field `{}`", k)};
    }
    return true;
  };
  try {
    // An empty body, and text after the JSON value, make the parser throw too, so both come back
    // as an error text.
    return json::parse(text.begin(), text.end(), callback, true);
  } catch (const Refusal& r) {
    return std::unexpected(r.why);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A Time field is handed on as text like the other kind, but only after parse_time has accepted
// it.
enum class FieldKind { Text, Time };
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
};

// The values of `fields` (texts; times checked) from an object or an array in field order.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> read_record(std::string_view body, std::string_view record,
                                                                   const std::array<FieldSpec, N>& fields) {
  auto doc = parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  std::array<std::string, N> out;
  // Checks and stores the value for field `i`. Both forms below go through it, so they accept the
  // same values; null and numbers are refused.
  auto take = [&](std::size_t i, const json& v) -> std::expected<void, std::string> {
    if (!v.is_string())
      return std::unexpected(fmt::format("invalid type for `{}`: expected a string", fields[i].key));
    out[i] = v.get<std::string>();
    if (fields[i].kind == FieldKind::Time) {
      auto t = parse_time(out[i]);
      if (!t) return std::unexpected(fmt::format("`{}`: {}", fields[i].key, t.error()));
    }
    return {};
  };
  // In an object the order does not matter and unknown keys are ignored, so the service can add
  // fields. The first missing field in table order is the one reported.
  if (doc->is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = doc->find(std::string(fields[i].key));
      if (it == doc->end()) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
      if (auto r = take(i, *it); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (doc->is_array()) {
    // In an array the position alone names the field, so the length must match exactly.
    if (doc->size() != N)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", doc->size(), record, N));
    for (std::size_t i = 0; i < N; ++i)
      if (auto r = take(i, (*doc)[i]); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(fmt::format("invalid type: expected struct {}", record));
}

}  // namespace

AuthResult<AccessToken> read_access_token(std::string_view body) {
  // The order of this table is a contract: it gives the positions in the array form and the
  // indexes used to build the AccessToken below. Moving one entry means changing both.
  static constexpr std::array<FieldSpec, 4> kFields{{{"access_token", FieldKind::Text},
                                                     {"refresh_token", FieldKind::Text},
                                                     {"refresh_token_expires_at", FieldKind::Time},
                                                     {"expires_at", FieldKind::Time}}};
  auto v = read_record(body, "AccessToken", kFields);
  if (!v) return std::unexpected(AuthorizationError::unreadable_answer(std::move(v.error())));
  // The times are dereferenced without a check because read_record has already put the same texts
  // through parse_time.
  return AccessToken{std::move((*v)[0]), std::move((*v)[1]), *parse_time((*v)[2]), *parse_time((*v)[3])};
}

AuthResult<CIToken> read_ci_token(std::string_view body) {
  // As an array this record is ["t","2031-02-03T04:05:06Z"], the token first. Its time is checked
  // by the table in the same way before it is dereferenced.
  static constexpr std::array<FieldSpec, 2> kFields{{{"token", FieldKind::Text}, {"valid_until", FieldKind::Time}}};
  auto v = read_record(body, "CIToken", kFields);
  if (!v) return std::unexpected(AuthorizationError::unreadable_answer(std::move(v.error())));
  return CIToken{std::move((*v)[0]), *parse_time((*v)[1])};
}

// ---------------------------------------------------------------------------------------------
// Addresses

std::string build_server_url(std::string_view host, std::uint16_t port, std::string_view path) {
  if (host.starts_with("http://") || host.starts_with("https://")) return fmt::format("{}:{}{}", host, port, path);
  if (port == 443) return fmt::format("https://{}:{}{}", host, port, path);
  return fmt::format("http://{}:{}{}", host, port, path);
}

namespace {

// Judges the spelling alone and looks no name up, so another name that resolves to this machine is
// not counted.
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // `<=` makes a dot at the end give one more, empty part: "127.0.0.1." is refused, where `<`
  // would stop after four good parts and accept it.
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    // At most three digits keep `value` at 999 or less, so the sum cannot overflow before it is
    // compared with 255.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = end + 1;
  }
  // Short forms such as "127.1" are refused.
  return parts == 4;
}

}  // namespace

bool credential_target_allowed(std::string_view host, std::uint16_t port) {
  if (host.starts_with("http://") || host.starts_with("https://")) return true;
  if (port == 443) return true;
  return loopback_host(host);
}

AuthResult<void> check_credential_target(std::string_view host, std::uint16_t port) {
  if (credential_target_allowed(host, port)) return {};
  std::string url = build_server_url(host, port, "");
  telemetry::error(kAuthLogTarget,
                   fmt::format("Refusing to send credentials over plain HTTP to `{}`: write the host as `https://{}` "
                               "to use TLS on port {}, or as `http://{}` to send them unencrypted on purpose",
                               support::escape_debug(url), support::escape_debug(host), port,
                               support::escape_debug(host)));
  return std::unexpected(AuthorizationError::invalid_authorization_for_url(std::move(url)));
}

// The number always leads, so a status outside the table can still be told: 299 gives "299
// <unknown status code>".
std::string status_text(unsigned status) {
  // The registered reason phrases (RFC 9110 and the registry's other entries).
  static constexpr std::pair<unsigned, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
      {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
      {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return fmt::format("{} <unknown status code>", status);
}

// ---------------------------------------------------------------------------------------------
// Calls

namespace {

// The body as text, decoded with the charset of the content type (UTF-8 when none); none when
// the charset is one this client cannot read.
std::optional<std::string> body_text(const net::http::ClientResponse& res) {
  std::string charset = "utf-8";
  auto ct = res.headers.find(boost::beast::http::field::content_type);
  if (ct != res.headers.end()) {
    const std::string value = support::ascii::lower(ct->value());
    auto at = value.find("charset=");
    if (at != std::string::npos) {
      // The value starts 8 characters on, behind "charset=". From `text/plain;
      // charset="ISO-8859-1"; x=y`, already in lower case, the cut at the semicolon and the
      // removal of the quotes leave `iso-8859-1`.
      charset = value.substr(at + 8);
      auto end = charset.find(';');
      if (end != std::string::npos) charset.resize(end);
      while (!charset.empty() && (charset.back() == ' ' || charset.back() == '\t')) charset.pop_back();
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii") {
    // Broken sequences become the replacement character.
    std::string out;
    const std::string& b = res.body;
    for (std::size_t i = 0; i < b.size();) {
      auto c = static_cast<unsigned char>(b[i]);
      // The lead byte's top bits give the length of the sequence: 110 means 2 bytes, 1110 means 3
      // and 11110 means 4. A continuation byte in this place gives 0 and counts as broken.
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      // The length is compared with what is left before the following bytes are read. The leads C0
      // and C1 are refused, as they could only spell ASCII in two bytes.
      bool ok = len != 0 && i + len <= b.size() && !(len == 2 && c < 0xC2);
      // Each following byte must begin with the bits 10.
      for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
      if (ok) {
        out.append(b, i, len);
        i += len;
      } else {
        // Only one byte is skipped for each replacement, so a good character behind a broken lead
        // survives: C3 followed by "A" gives the replacement character and then "A".
        out += "\xEF\xBF\xBD";
        ++i;
      }
    }
    return out;
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    std::string out;
    // In Latin-1 the byte is the code point, so one from 0x80 up becomes two bytes of UTF-8: E9
    // turns into C3 A9.
    for (unsigned char c : res.body) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return std::nullopt;
}

// The body comes from the other side, so it is escaped to keep line breaks and control characters
// out of the log. When its charset cannot be read, the status is logged alone.
void log_failure_answer(const net::http::ClientResponse& res) {
  if (auto text = body_text(res)) {
    telemetry::error(kAuthLogTarget, fmt::format("Failure response from auth-server: Code: `{}`, Error: `{}` ",
                                                 status_text(res.status), support::escape_debug(*text)));
  } else {
    telemetry::error(kAuthLogTarget, fmt::format("Failure response from auth-server: Code: `{}` ", status_text(res.status)));
  }
}

void log_no_answer(const net::Error& error) {
  telemetry::error(kAuthLogTarget,
                   fmt::format("Failure to connect to auth-server. Error: `{}`", ErrorReport(error).to_string()));
}

// The outcome of one POST, with exactly one of the three fields set. Callers test `client_failure`
// first and then `response`; only after both may they dereference `failure`.
struct Sent {
  std::optional<net::http::ClientResponse> response;  // none: no answer (see `failure`)
  std::optional<net::Error> failure;
  std::optional<net::Error> client_failure;  // the client could not be made
};

// The arguments are taken by value because the coroutine's frame must own them while it is
// suspended.
asio::awaitable<Sent> post(std::string url, std::string body, std::optional<std::string> bearer) {
  Sent out;
  auto executor = co_await asio::this_coro::executor;
  net::http::ClientOptions options;
  // The client serves this one call, so there is no use in keeping connections open.
  options.max_idle_per_host = 0;
  // Bounds the memory that an answer can take.
  options.max_body_bytes = kMaxAccountAnswerBytes;
  auto client = net::http::Client::create(executor, options);
  if (!client) {
    out.client_failure = client.error();
    co_return out;
  }
  net::http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set(boost::beast::http::field::user_agent, cli_user_agent());
  request.headers.set(boost::beast::http::field::content_type, "application/json");
  // Without a token no Authorization header is sent at all, as in the code exchange.
  if (bearer) request.headers.set(boost::beast::http::field::authorization, "Bearer " + *bearer);
  request.body = std::move(body);
  net::http::Timeouts timeouts;
  timeouts.connect = kAccountCallTimeout;
  timeouts.first_byte = kAccountCallTimeout;
  timeouts.between_bytes = kAccountCallTimeout;
  timeouts.write = kAccountCallTimeout;
  request.timeouts = timeouts;
  // The limits above apply to single phases, so an answer that trickles in could meet them for a
  // long time; the deadline covers the call as a whole.
  request.deadline = kAccountCallTimeout;
  auto op = (*client)->send(std::move(request));
  auto res = co_await std::move(op);
  // Any HTTP status counts as an answer here, 500 included. Judging it is left to the caller.
  if (res) out.response = std::move(*res);
  else out.failure = res.error();
  co_return out;
}

// Includes 204, whose empty body then fails when it is read as a record.
bool success(unsigned status) { return status >= 200 && status <= 299; }

// The sign-in's code exchange and the CI-token refresh answer the same record and fail alike,
// apart from whether an unreadable success answer is logged.
asio::awaitable<AuthResult<AccessToken>> access_token_call(std::string host, std::uint16_t port, std::string path,
                                                           std::string body, std::optional<std::string> bearer,
                                                           bool log_unreadable_success) {
  // Comes before the client is made, so a refused target never sees the token or the code.
  if (auto allowed = check_credential_target(host, port); !allowed) co_return std::unexpected(allowed.error());
  std::string url = build_server_url(host, port, path);
  auto op = post(std::move(url), std::move(body), std::move(bearer));
  Sent sent = co_await std::move(op);
  // Must come before the test of `response`: without a client both `response` and `failure` are
  // empty, and the dereference below would be invalid.
  if (sent.client_failure) co_return std::unexpected(AuthorizationError::unable_to_create_client(*sent.client_failure));
  if (!sent.response) {
    log_no_answer(*sent.failure);
    co_return std::unexpected(AuthorizationError::connection(host, port));
  }
  const auto& res = *sent.response;
  if (success(res.status)) {
    auto token = read_access_token(res.body);
    if (token) co_return std::move(*token);
    // The refresh passes false here, so an unreadable success leaves no log entry of its own, just
    // the connection error; the code exchange logs the reason.
    if (log_unreadable_success)
      telemetry::error(
          kAuthLogTarget,
          fmt::format("Failure response from auth-server: Code: `{}`, Error: `{}` ", status_text(res.status),
                      support::escape_debug("error decoding response body: " + token.error().display())));
    co_return std::unexpected(AuthorizationError::connection(host, port));
  }
  log_failure_answer(res);
  co_return std::unexpected(AuthorizationError::connection(host, port));
}

}  // namespace

// Trades the CI token for an access token. The token travels in the Authorization header and the
// ids in the body. Empty ids serve for the sign-in, before an organisation is known; filled ones
// ask for the deployment token of that project.
asio::awaitable<AuthResult<AccessToken>> refresh_ci_token(std::string host, std::uint16_t port, std::string token,
                                                          std::string organization_id, std::string project_id) {
  std::string body = to_json(OrganizationProjectRequest{std::move(organization_id), std::move(project_id)});
  auto op = access_token_call(std::move(host), port, std::string(kRefreshCiTokenPath), std::move(body),
                              std::move(token), false);
  auto result = co_await std::move(op);
  co_return result;
}

// The counterpart for the browser sign-in: the code from the callback goes in the body and there
// is no bearer token. The provider is fixed.
asio::awaitable<AuthResult<AccessToken>> exchange_oauth_code(std::string host, std::uint16_t port, std::string code) {
  std::string body = to_json(CodeExchangeRequest{"github", std::move(code)});
  auto op = access_token_call(std::move(host), port, std::string(kLoginDeployPath), std::move(body), std::nullopt,
                              true);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<AuthResult<CIToken>> request_ci_token(std::string deploy_url, std::string token,
                                                      std::string organization_id, std::string project_id) {
  std::string url = deploy_url;
  // Turns the deployment address into the one for CI tokens. The search goes on behind the
  // inserted text, so the loop ends even if the new path should contain the old one. An address
  // without the deployment path is used as it is.
  for (std::size_t at = url.find(kDeployPath); at != std::string::npos;
       at = url.find(kDeployPath, at + kCiTokenPath.size()))
    url.replace(at, kDeployPath.size(), kCiTokenPath);
  std::string body = to_json(OrganizationProjectRequest{std::move(organization_id), std::move(project_id)});
  // `url` is copied and not moved, because the errors below name it.
  auto op = post(url, std::move(body), std::move(token));
  Sent sent = co_await std::move(op);
  if (sent.client_failure) co_return std::unexpected(AuthorizationError::unable_to_create_client(*sent.client_failure));
  if (!sent.response) {
    log_no_answer(*sent.failure);
    // Names the address after the replacement, which is the one that was called.
    co_return std::unexpected(AuthorizationError::server_url_connection(url));
  }
  const auto& res = *sent.response;
  if (success(res.status)) {
    auto ci = read_ci_token(res.body);
    if (ci) co_return std::move(*ci);
    telemetry::error(kAuthLogTarget,
                     fmt::format("Failure response from auth-server: Code: `{}`, Error: `{}` ", status_text(res.status),
                                 support::escape_debug("error decoding response body: " + ci.error().display())));
    co_return std::unexpected(AuthorizationError::server_url_connection(url));
  }
  log_failure_answer(res);
  co_return std::unexpected(AuthorizationError::server_url_connection(url));
}

}  // namespace kelv::command
