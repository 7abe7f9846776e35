// wasi:http host: every HTTP object the guest holds is a host resource whose representation
// indexes the instance's HTTP state. Bodies are wasi:io streams of the WASI state: an incoming
// body reads from the request's bytes (or, for a response that arrives while the guest reads it,
// from the transport's IncomingBodySource), an outgoing body appends to a buffer the host
// collects. An outgoing request goes to the streaming hook at `handle` when there is one; else to
// the whole-body hook once it is complete: at `handle` when its body is finished (or was never
// opened), else when the guest finishes the body.
#include "wasm/component/http.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal.h"
#include "support/ascii.h"
#include "wasi_state.h"
#include "wasm/component/wasi.h"

namespace wasm::component {

namespace {

// Shared by pointer between a message and the `fields` handles made from it, so an edit through
// one is seen through the others. Lookups lower-case only the name they are asked for and then
// compare exactly, so entries have to be stored with lower-case names.
struct Fields {
  HttpHeaders entries;
};

// Header fields a guest builds are host memory: each entry counts its name, value and a fixed
// overhead against this bound, so a loop of `append` cannot grow the host without end.
constexpr std::size_t kMaxFieldsBytes = std::size_t{1} << 20;
// With this overhead an entry with a 12-byte name and a 10-byte value counts 54 bytes. The
// smallest entry, a one-byte name with an empty value, counts 33, so a list can hold at most 31775
// entries however short they are.
constexpr std::size_t kEntryOverhead = 32;

// Walks the whole list on each call instead of keeping a running total, so no total has to be kept
// in step when `set` and `delete` remove entries.
std::size_t fields_bytes(const HttpHeaders& entries) {
  std::size_t n = 0;
  for (const auto& [k, v] : entries) n += k.size() + v.size() + kEntryOverhead;
  return n;
}

// A response body on its way to the host's ResponseStream: held until the head is out.
struct Flow {
  // Shared ownership, because the output stream's writer captures the flow and may run after the
  // response and body objects have been erased.
  std::shared_ptr<const ResponseStream> to;
  // Filled by writes made before `response-outparam.set`, limited by `max_body_bytes`, and emptied
  // into the hook by that call.
  std::vector<std::uint8_t> held;
  bool streaming = false;  // the head went out: bytes go straight through
  bool finished = false;   // the guest finished the body
  // Kept here because `finish` may run before the head is out; `response-outparam.set` then passes
  // them to the end callback itself.
  HttpHeaders trailers;
};

// Where an outgoing request's body goes: the request's buffer until the request is streamed,
// then the sink of the request in flight.
struct BodySlot {
  // Null means the body still goes to the buffer. The request, its body object and the stream's
  // writer share one slot, so when `handle` sets the sink, a stream the guest opened earlier
  // switches over without being reopened.
  std::shared_ptr<OutgoingBodySink> sink;
};

// One struct serves every resource kind, and `kind` decides which members mean something. Parts
// that outlive their parent are held by shared pointers: erasing a message does not take the bytes
// away from its body object or from an open stream.
struct Obj {
  enum class Kind : std::uint8_t {
    Fields, IncomingRequest, OutgoingRequest, RequestOptions, ResponseOutparam, IncomingResponse, IncomingBody,
    FutureTrailers, OutgoingResponse, OutgoingBody, FutureIncomingResponse,
  } kind = Kind::Fields;
  std::shared_ptr<Fields> fields;  // Fields (shared by a message and its headers() children), message headers
  // Belongs to the handle, not to the shared list, so two handles on the same entries can differ
  // in whether they may change them.
  bool immutable = false;
  HttpRequest request;             // IncomingRequest, OutgoingRequest (headers live in `fields`)
  // The message, its body object and the buffering writers point at the same vector. That is how
  // bytes written through a stream are still found after the body object has been erased by
  // `finish`.
  std::shared_ptr<std::vector<std::uint8_t>> body;  // bodies: the bytes
  std::shared_ptr<HttpHeaders> trailers;            // OutgoingBody: set by finish; incoming messages, bodies and
                                                    // future-trailers: the trailers that arrived
  bool consumed = false;                            // IncomingRequest/Response: body taken
  // Set by the first `body` call on an outgoing message or the first `stream` call on an incoming
  // body; a second call gets an error result instead of a second owner.
  bool body_taken = false;                          // OutgoingResponse/Request, IncomingBody
  // `finish` erases the body object, so it also sets this on the request, where `handle` looks to
  // decide whether the body is complete.
  bool body_finished = false;                       // OutgoingRequest, OutgoingBody
  // Zero means no future waits for this body, which works because handles are numbered from 1.
  std::uint32_t future_rep = 0;                     // OutgoingBody of a request already handed to `handle`
  // Holds a value only while the request is unsent. It is emptied by `send_pending`, or by
  // `release` when the body is dropped, and `get` answers none for as long as it is there.
  std::optional<OutgoingRequest> pending;           // FutureIncomingResponse: waiting for its body
  std::shared_ptr<Flow> flow;                       // OutgoingResponse and its body, when streamed
  // What the guest's response carries if `set-status-code` is not called.
  std::uint16_t status = 200;
  // In nanoseconds, indexed connect 0, first byte 1, between bytes 2. The name table in
  // `add_messages` and the copies in `handle` rely on this order.
  std::optional<std::uint64_t> timeouts[3];
  // Two layers: an empty optional means no answer yet, while an engaged one holds either the
  // response or the error.
  std::optional<std::expected<HttpResponse, HttpErrorCode>> result;  // FutureIncomingResponse
  std::uint32_t request_rep = 0;                                      // FutureIncomingResponse
  // Also used by future-trailers. Both futures hand their result out once and answer later calls
  // with an error.
  bool result_taken = false;
  std::uint32_t body_of = 0;  // OutgoingBody: the message it belongs to; OutgoingRequest: its body
  std::shared_ptr<BodySlot> slot;              // OutgoingRequest and its body
  // Present until `get` takes the answer; after that `result` and `result_taken` describe the
  // future.
  std::shared_ptr<PendingResponse> streamed;  // FutureIncomingResponse of a streamed request
  // IncomingResponse, IncomingBody, FutureTrailers: the body still arriving. Every holder (these
  // and the guest's input stream) keeps it; when the last lets go before the end, the download
  // is cancelled.
  std::shared_ptr<IncomingBodySource> source;
};

}  // namespace

// State of one component instance, kept in its host data under `kHttpKey`. Host functions reach it
// through `http`, and the embedder's side through `instance_http`.
struct HttpState {
  HttpConfig config;
  // A node-based map, so an `Obj*` stays valid while other objects are added or erased. Several
  // functions add a child object while still holding a pointer to its parent, which a vector or a
  // flat map would break.
  std::map<std::uint32_t, Obj> objects;
  // Starts at 1, which leaves 0 free to mean "none" in `future_rep` and `body_of`.
  std::uint32_t next = 1;
  // The response the guest set through its response-outparam.
  std::optional<std::uint32_t> response_rep;
  // The guest sets either this or `response_rep`, and a second attempt traps. `start_http` clears
  // both before each request.
  std::optional<Val> response_error;

  // The counter only moves forward, so the number of an erased object is not handed to the next
  // one: after adding 1 and 2 and erasing 1, the next object is 3. A stale handle then finds
  // nothing rather than a stranger.
  std::uint32_t add(Obj o) {
    objects[next] = std::move(o);
    return next++;
  }
  // Null for an unknown handle and also for one of another kind, so callers need a single check
  // before using members that belong to `kind`. The pointer holds until that object is erased.
  Obj* get(const Val& v, Obj::Kind kind) {
    auto it = objects.find(static_cast<std::uint32_t>(v.bits));
    return it != objects.end() && it->second.kind == kind ? &it->second : nullptr;
  }
};

namespace {

// Makes an empty state on first use when the embedder supplied none through `http_host_data`. The
// reference outlives the local pointer because the host data keeps its own share.
HttpState& http(CallContext& cx) {
  auto p = cx.host_data(kHttpKey);
  if (!p) {
    auto st = std::make_shared<HttpState>();
    cx.state->host_data[kHttpKey] = st;
    return *st;
  }
  return *static_cast<HttpState*>(p.get());
}

// An unknown handle ends the call with a trap instead of an error value, as the functions' result
// types have no case for it.
HostResult bad(const char* what) { return host_trap(std::string("wasi:http: unknown ") + what + " handle"); }
HostResult too_many_fields() {
  return host_trap(fmt::format("wasi:http: header fields larger than {} bytes", kMaxFieldsBytes));
}

// Appends what the guest wrote to a body the host keeps until it can pass it on, within the
// store's limit: past it the guest ends with a trap naming the limit (a body cut short must not
// pass as whole, and a guest writing without end must not hold the host's memory).
StreamIo append_bounded(CallContext& cx, std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> bytes,
                        std::uint64_t limit, const char* what) {
  // Tested before inserting, so a refused write leaves the buffer as it was. A body may fill the
  // limit exactly: with a limit of 10 and 8 bytes held, 2 more are taken and 3 are refused.
  if (buf.size() + bytes.size() > limit) {
    std::string message = fmt::format("wasi:http: the {} is larger than the host's limit of {} bytes", what, limit);
    // Has to come before the return, which moves the message away. The stream failure alone would
    // be an ordinary error that the guest could ignore, so the trap is recorded with the host as
    // well.
    if (cx.host != nullptr) cx.host->end(wasm::OutcomeKind::Trap, message);
    return StreamIo{StreamIo::Status::Failed, {}, std::move(message)};
  }
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  return {};
}

using support::ascii::lower;

// Accepts the characters of an HTTP token and refuses the empty string. It also checks method
// names in `set-method`. The lambda takes unsigned char because `std::isalnum` is undefined for
// negative values.
bool valid_name(const std::string& n) {
  if (n.empty()) return false;
  static const std::string extra = "!#$%&'*+-.^_`|~";
  return std::ranges::all_of(n, [](unsigned char c) { return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos; });
}
// CR, LF or NUL inside a value could end the header line early and let the rest be read as another
// header. Other control characters and an empty value pass.
bool valid_value(const std::string& v) {
  return std::ranges::none_of(v, [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}
// Expects a name already in lower case; "Connection" would not match. The names listed concern the
// connection itself, which is the transport's business and not the guest's.
bool forbidden(const std::string& lname) {
  static const char* const names[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "http2-settings"};
  return std::ranges::any_of(names, [&](const char* n) { return lname == n; });
}

// A byte list comes in one of two shapes: packed in `str`, or as one item per byte. Code that
// takes bytes from the guest goes through here so that it need not care which.
std::string text_of(const Val& bytes) {
  if (bytes.items.empty()) return bytes.str;
  std::string s;
  s.reserve(bytes.items.size());
  for (const auto& b : bytes.items) s += static_cast<char>(b.bits);
  return s;
}
Val bytes_val(std::string_view s) { return Val::bytes(std::string(s)); }

// header-error: invalid-syntax 0, forbidden 1, immutable 2
Val header_error(std::uint32_t c) { return Val::err(Val::variant(c)); }

// Validates a (name, value) pair: nullopt when fine, else the header-error case.
std::optional<std::uint32_t> check_field(const std::string& name, const std::string& value) {
  // Syntax is tested first, so a forbidden name with a broken value reports invalid-syntax:
  // "Connection" with a line feed in its value gives 0, and with "close" gives 1.
  if (!valid_name(name) || !valid_value(value)) return 0;
  if (forbidden(lower(name))) return 1;
  return std::nullopt;
}

// The position is the discriminant of the `method` variant declared in `add_wasi_http`, so the two
// lists must keep the same order.
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

Val method_val(const std::string& m) {
  // The match is case-sensitive: "PATCH" becomes case 8, while "patch" falls through to
  // `other("patch")`. The bound 9 has to follow the size of `kMethods`.
  for (std::uint32_t i = 0; i < 9; ++i)
    if (m == kMethods[i]) return Val::variant(i);
  return Val::variant(9, Val::string(m));
}
// The inverse of `method_val`. An `other` without a payload gives an empty string, which
// `set-method` then refuses through `valid_name`.
std::string method_text(const Val& v) { return v.disc < 9 ? kMethods[v.disc] : (v.payload() ? v.payload()->str : ""); }

// An empty string stands for "no scheme" on the host side; `scheme_text` maps none back to it.
Val scheme_val(const std::string& s) {
  if (s.empty()) return Val::none();
  if (s == "http") return Val::some(Val::variant(0));
  if (s == "https") return Val::some(Val::variant(1));
  return Val::some(Val::variant(2, Val::string(s)));
}
std::string scheme_text(const Val& opt) {
  if (opt.disc == 0) return "";
  const Val& s = opt.items[0];
  return s.disc == 0 ? "http" : s.disc == 1 ? "https" : s.payload()->str;
}

// Empty text becomes none, so the guest cannot tell an empty value from one that was not set.
Val opt_string(const std::string& s) { return s.empty() ? Val::none() : Val::some(Val::string(s)); }

Val opt_number(const std::optional<std::uint64_t>& n, Val (*make)(std::uint64_t)) {
  return n ? Val::some(make(*n)) : Val::none();
}
// Clamps to the type's largest value rather than cutting off high bits: 300 becomes 255, where a
// plain cast would give 44. The u16 and u32 versions do the same.
Val as_u8(std::uint64_t v) { return Val::u8(static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 0xff))); }
Val as_u16(std::uint64_t v) { return Val::u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xffff))); }
Val as_u32(std::uint64_t v) { return Val::u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xffffffffu))); }
Val as_u64(std::uint64_t v) { return Val::u64(v); }

Val error_code_val(const HttpErrorCode& e) {
  using C = HttpErrorCase;
  // The enum's value is used directly as the discriminant, so `HttpErrorCase` must list its cases
  // in the order of the `error-code` variant.
  const auto c = static_cast<std::uint32_t>(e.code);
  // `text` and `number` are general slots whose meaning depends on the case; here they are the
  // field's name and its size.
  auto field_size = [&] { return Val::record({opt_string(e.text), opt_number(e.number, as_u32)}); };
  switch (e.code) {
    case C::DnsError: return Val::variant(c, Val::record({opt_string(e.text), opt_number(e.number, as_u16)}));
    // This record puts the number first and the text second, the reverse of the DNS payload.
    // `error_code_of` has to swap them in the same way.
    case C::TlsAlertReceived: return Val::variant(c, Val::record({opt_number(e.number, as_u8), opt_string(e.text)}));
    case C::HttpRequestBodySize:
    case C::HttpResponseBodySize: return Val::variant(c, opt_number(e.number, as_u64));
    case C::HttpRequestHeaderSectionSize:
    case C::HttpRequestTrailerSectionSize:
    case C::HttpResponseHeaderSectionSize:
    case C::HttpResponseTrailerSectionSize: return Val::variant(c, opt_number(e.number, as_u32));
    case C::HttpRequestHeaderSize:
      // The only case whose record is itself optional: with neither a name nor a size the payload
      // is none, not a record of two nones.
      return Val::variant(c, e.text.empty() && !e.number ? Val::none() : Val::some(field_size()));
    case C::HttpRequestTrailerSize:
    case C::HttpResponseHeaderSize:
    case C::HttpResponseTrailerSize: return Val::variant(c, field_size());
    case C::HttpResponseTransferCoding:
    case C::HttpResponseContentCoding:
    case C::InternalError: return Val::variant(c, opt_string(e.text));
    // Reached by the cases declared without a payload. A case that has one needs its own branch
    // here, or the value would not fit the declared variant.
    default: return Val::variant(c);
  }
}

// The inverse of error_code_val: an error-code value the guest set.
HttpErrorCode error_code_of(const Val& v) {
  using C = HttpErrorCase;
  HttpErrorCode e;
  // Keeps the cast inside the enum: a discriminant beyond `InternalError`, the last case of the
  // variant, is read as that one.
  e.code = static_cast<C>(std::min<std::uint32_t>(v.disc, static_cast<std::uint32_t>(C::InternalError)));
  if (v.items.empty()) return e;
  const Val& p = v.items[0];
  // Hides the outer `text_of` in this function. It gives an empty string for none or for a value
  // that is not an option, so a malformed payload loses its text instead of causing a bad access.
  auto text_of = [](const Val& o) { return o.kind == ValKind::Option && o.disc == 1 && !o.items.empty() ? o.items[0].str : std::string(); };
  auto number_of = [](const Val& o) -> std::optional<std::uint64_t> {
    if (o.kind == ValKind::Option && o.disc == 1 && !o.items.empty()) return o.items[0].bits;
    return std::nullopt;
  };
  // Each branch checks the payload's shape before indexing it. On a mismatch the code is kept and
  // its text and number stay empty.
  switch (e.code) {
    case C::DnsError:
      if (p.items.size() == 2) e.text = text_of(p.items[0]), e.number = number_of(p.items[1]);
      break;
    case C::TlsAlertReceived:
      if (p.items.size() == 2) e.number = number_of(p.items[0]), e.text = text_of(p.items[1]);
      break;
    case C::HttpRequestHeaderSize:
      if (p.kind == ValKind::Option && p.disc == 1 && !p.items.empty() && p.items[0].items.size() == 2)
        e.text = text_of(p.items[0].items[0]), e.number = number_of(p.items[0].items[1]);
      break;
    case C::HttpRequestTrailerSize:
    case C::HttpResponseHeaderSize:
    case C::HttpResponseTrailerSize:
      if (p.items.size() == 2) e.text = text_of(p.items[0]), e.number = number_of(p.items[1]);
      break;
    case C::HttpResponseTransferCoding:
    case C::HttpResponseContentCoding:
    case C::InternalError: e.text = text_of(p); break;
    // Serves the body-size and section-size cases, whose payload is a bare optional number. Cases
    // without a payload have already returned at the check for empty items.
    default: e.number = number_of(p); break;
  }
  return e;
}

// Takes a share of the list and copies nothing. A caller that wants an independent list, such as
// `clone`, makes a new one first.
std::uint32_t new_fields(HttpState& st, std::shared_ptr<Fields> f, bool immutable) {
  Obj o;
  o.kind = Obj::Kind::Fields;
  o.fields = std::move(f);
  o.immutable = immutable;
  return st.add(std::move(o));
}

// The whole-body path, used by `handle` when the body is complete and by `send_pending` when it
// was finished later. It moves out of `body` and `trailers`, so callers must not count on their
// contents afterwards.
std::expected<HttpResponse, HttpErrorCode> send_request(CallContext& cx, HttpState& st, OutgoingRequest out,
                                                       std::vector<std::uint8_t>& body, HttpHeaders& trailers) {
  out.request.body = std::move(body);
  out.request.trailers = std::move(trailers);
  // Without a hook the guest has no way out, which is reported as a denied request rather than as
  // a network failure.
  if (!st.config.outgoing) return std::unexpected(HttpErrorCode{HttpErrorCase::HttpRequestDenied, {}, {}});
  return st.config.outgoing(cx, out);
}

// Sends a request that waited for its body; its future gets the answer.
void send_pending(CallContext& cx, HttpState& st, std::uint32_t future_rep) {
  auto it = st.objects.find(future_rep);
  // If the guest has dropped the future or the request is no longer pending, nothing is sent and
  // the call returns quietly.
  if (it == st.objects.end() || it->second.kind != Obj::Kind::FutureIncomingResponse || !it->second.pending) return;
  // The request is moved out and `pending` cleared before sending, so the future no longer counts
  // as unsent while the hook runs and the request cannot go out twice.
  OutgoingRequest out = std::move(*it->second.pending);
  it->second.pending.reset();
  // Taking a share of the buffers keeps them alive through the call, even if the future's entry is
  // erased while the hook runs.
  auto body = it->second.body;
  auto trailers = it->second.trailers;
  auto result = send_request(cx, st, std::move(out), *body, *trailers);
  // The guest was parked while the request ran; only its own calls change the objects.
  it = st.objects.find(future_rep);
  // Looks the future up afresh, since an iterator from before the call cannot be relied on. If the
  // entry has gone, the answer is discarded.
  if (it != st.objects.end()) it->second.result = std::move(result);
}

// The output stream of an outgoing request's body: into the request's buffer until the request
// is streamed, then into its sink, waiting (parked) while the sink is full. Once the request has
// ended the stream fails, so a guest whose peer stopped reading gets the failure, not a hang.
std::uint32_t request_body_stream(CallContext& cx, std::shared_ptr<std::vector<std::uint8_t>> buf,
                                  std::shared_ptr<BodySlot> slot) {
  // Read once when the stream is opened and captured by the writer. It limits the buffered part
  // only; once there is a sink, its free room is what holds the guest back.
  const std::uint64_t limit = http(cx).config.max_body_bytes;
  auto writer = [buf, slot, limit](CallContext& c, std::span<const std::uint8_t> bytes) -> StreamIo {
    // Looked up on each write because `handle` may set the sink between two writes. The local
    // share keeps that sink alive while the guest is parked.
    auto sink = slot->sink;
    if (!sink) return append_bounded(c, *buf, bytes, limit, "request body");
    // A closed sink counts as room. Otherwise a guest parked on a full sink would not wake when
    // the request ends.
    auto room = [sink] { return sink->writable() > 0 || sink->closed(); };
    // An empty write does not wait for room. A false result from the wait means it was interrupted
    // before the sink had room or closed.
    if (!bytes.empty() && !room() && !wasi_wait_until(c, room))
      return StreamIo{StreamIo::Status::Failed, {}, "interrupted while the request body waited for the peer"};
    // Has to follow the wait, which ends both when there is room and when the sink has closed;
    // only this test tells the two apart.
    if (sink->closed()) return StreamIo{StreamIo::Status::Failed, {}, "the request has ended"};
    if (bytes.empty()) return {};
    if (auto w = sink->write(bytes); !w) return StreamIo{StreamIo::Status::Failed, {}, w.error().display()};
    return {};
  };
  // Answers the stream's pollables by the writer's own rule: the buffer is ready at once, a sink
  // when it has room or has closed. If the two rules differed, a guest could poll ready and then
  // be parked in the write.
  auto ready = [slot] { return !slot->sink || slot->sink->writable() > 0 || slot->sink->closed(); };
  // Until the request streams, the body goes into its buffer; then what the sink has room for.
  auto room = [slot]() -> std::uint64_t { return slot->sink ? slot->sink->writable() : std::uint64_t{1} << 20; };
  return wasi_new_output_stream_with(cx, std::move(writer), std::move(ready), std::move(room));
}

// The input stream of a response body that is still arriving: a read answers what is there, a
// blocking read and the stream's pollables wait by polling `ready`. A failure is the stream's
// last-operation-failed, whose error carries the wasi:http error code.
std::uint32_t incoming_body_stream(CallContext& cx, std::shared_ptr<IncomingBodySource> source) {
  auto read = [source](CallContext&, std::uint64_t max) -> StreamIo {
    // Caps one read at 1 GiB, which also keeps the cast to `size_t` from cutting off a large
    // 64-bit request where `size_t` has 32 bits. The guest simply gets fewer bytes than it asked
    // for.
    auto got = source->read(static_cast<std::size_t>(std::min<std::uint64_t>(max, std::size_t{1} << 30)));
    using S = IncomingBodySource::Read::State;
    if (got.state == S::Ended) return StreamIo{StreamIo::Status::Closed, {}, {}};
    if (got.state == S::Failed) {
      // The text is copied before the next line moves the error into the shared object that
      // `http-error-code` later reads, so the order of these two lines matters.
      std::string text = got.error.text.empty() ? "the response body broke off" : got.error.text;
      return StreamIo{StreamIo::Status::Failed, {}, std::move(text), std::make_shared<HttpErrorCode>(std::move(got.error))};
    }
    // Open with no bytes means that nothing has arrived yet, not that the body has ended; only
    // `Ended` closes the stream.
    return StreamIo{StreamIo::Status::Open, std::move(got.bytes), {}};
  };
  // Pollables copy `ready`: they must not keep the download alive once the stream is gone.
  auto ready = [weak = std::weak_ptr<IncomingBodySource>(source)] {
    // A source that has gone counts as ready, so a pollable that outlives its stream does not wait
    // for an event that can no longer come.
    auto s = weak.lock();
    return !s || s->ready();
  };
  const std::uint32_t rep = wasi_new_input_stream_from(cx, std::move(read), std::move(ready));
  wasi_state(cx).get(rep)->object = std::move(source);  // the stream keeps the download going
  return rep;
}

// The destructor registered for every HTTP resource. An unknown handle is ignored, as with a body
// that `finish` has already erased. What an object shares with others lives on through its shared
// pointers.
void release(CallContext& cx, std::uint32_t rep) {
  HttpState& st = http(cx);
  auto it = st.objects.find(rep);
  if (it == st.objects.end()) return;
  // A streamed body dropped before `finish` fails its request: the peer must not take what
  // arrived as the whole body.
  if (it->second.kind == Obj::Kind::OutgoingBody && it->second.slot && it->second.slot->sink && !it->second.body_finished)
    it->second.slot->sink->fail("the request body was dropped before it was finished");
  // A body dropped before `finish` cancels the request that waits for it.
  if (it->second.kind == Obj::Kind::OutgoingBody && it->second.future_rep != 0 && !it->second.body_finished) {
    // Acts only while the request is still pending. The future is given an error in its place, so
    // a guest polling `get` receives an answer instead of none on every call.
    if (auto f = st.objects.find(it->second.future_rep); f != st.objects.end() && f->second.pending) {
      f->second.pending.reset();
      f->second.result = std::unexpected(
          HttpErrorCode{HttpErrorCase::InternalError, "the request body was dropped before it was finished", {}});
    }
  }
  st.objects.erase(it);
}

void add_fields(LinkerInstance& t) {
  t.resource("fields", release);
  t.func("[constructor]fields", "func() -> fields", [](CallContext& cx, std::span<const Val>) -> HostResult {
    return one(Val::own(new_fields(http(cx), std::make_shared<Fields>(), false)));
  });
  t.func("[static]fields.from-list", "func(entries: list<tuple<string, list<u8>>>) -> result<fields, header-error>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    auto f = std::make_shared<Fields>();
    // All or nothing: the list is built aside and turned into a resource only after each entry has
    // passed, so the first bad entry returns its error with no handle created.
    for (const auto& e : a[0].items) {
      std::string name = e.items[0].str, value = text_of(e.items[1]);
      if (auto bad_case = check_field(name, value)) return one(header_error(*bad_case));
      f->entries.emplace_back(lower(name), value);
    }
    if (fields_bytes(f->entries) > kMaxFieldsBytes) return too_many_fields();
    return one(Val::ok(Val::own(new_fields(http(cx), f, false))));
  });
  t.func("[method]fields.get", "func(self: borrow<fields>, name: string) -> list<list<u8>>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::Fields);
    if (!o) return bad("fields");
    std::vector<Val> out;
    // Header names ignore case, so the asked name is lowered to match the stored ones. An unknown
    // or malformed name gives an empty list, not an error.
    const std::string n = lower(a[1].str);
    for (const auto& [k, v] : o->fields->entries)
      if (k == n) out.push_back(bytes_val(v));
    return one(Val::list(std::move(out)));
  });
  t.func("[method]fields.has", "func(self: borrow<fields>, name: string) -> bool", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::Fields);
    if (!o) return bad("fields");
    const std::string n = lower(a[1].str);
    return one(Val::boolean(std::ranges::any_of(o->fields->entries, [&](const auto& e) { return e.first == n; })));
  });
  t.func("[method]fields.set", "func(self: borrow<fields>, name: string, value: list<list<u8>>) -> result<_, header-error>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::Fields);
    if (!o) return bad("fields");
    if (o->immutable) return one(header_error(2));
    const std::string n = lower(a[1].str);
    // All the values are checked before anything changes, so a bad one leaves the existing entries
    // in place.
    for (const auto& v : a[2].items)
      if (auto c = check_field(a[1].str, text_of(v))) return one(header_error(*c));
    // An empty value list makes `set` a removal. The loop above has then checked nothing, so the
    // name is validated here with a dummy empty value.
    if (a[2].items.empty())
      if (auto c = check_field(a[1].str, "")) return one(header_error(*c));
    // Works on a copy and stores it last, so the size limit is applied to the finished list before
    // the shared one is touched.
    HttpHeaders next = o->fields->entries;
    std::erase_if(next, [&](const auto& e) { return e.first == n; });
    // The new values go to the end of the list: setting a to 3 and 4 in (a=1, b=2) gives (b=2,
    // a=3, a=4).
    for (const auto& v : a[2].items) next.emplace_back(n, text_of(v));
    if (fields_bytes(next) > kMaxFieldsBytes) return too_many_fields();
    o->fields->entries = std::move(next);
    return one(Val::ok());
  });
  t.func("[method]fields.delete", "func(self: borrow<fields>, name: string) -> result<_, header-error>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::Fields);
    if (!o) return bad("fields");
    if (o->immutable) return one(header_error(2));
    // Only the syntax counts here; removing a forbidden name is allowed, and removing an absent
    // one succeeds.
    if (!valid_name(a[1].str)) return one(header_error(0));
    const std::string n = lower(a[1].str);
    std::erase_if(o->fields->entries, [&](const auto& e) { return e.first == n; });
    return one(Val::ok());
  });
  t.func("[method]fields.append", "func(self: borrow<fields>, name: string, value: list<u8>) -> result<_, header-error>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::Fields);
    if (!o) return bad("fields");
    if (o->immutable) return one(header_error(2));
    const std::string v = text_of(a[2]);
    if (auto c = check_field(a[1].str, v)) return one(header_error(*c));
    // Counts the new entry before it is added, by the same formula as `fields_bytes`, so the list
    // does not exceed the bound even for a moment.
    if (fields_bytes(o->fields->entries) + a[1].str.size() + v.size() + kEntryOverhead > kMaxFieldsBytes)
      return too_many_fields();
    o->fields->entries.emplace_back(lower(a[1].str), v);
    return one(Val::ok());
  });
  t.func("[method]fields.entries", "func(self: borrow<fields>) -> list<tuple<string, list<u8>>>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::Fields);
    if (!o) return bad("fields");
    std::vector<Val> out;
    for (const auto& [k, v] : o->fields->entries) out.push_back(Val::tuple({Val::string(k), bytes_val(v)}));
    return one(Val::list(std::move(out)));
  });
  t.func("[method]fields.clone", "func(self: borrow<fields>) -> fields", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::Fields);
    if (!o) return bad("fields");
    // Copies the entries, and the copy is mutable even when the original is not. This is how a
    // guest edits headers it received.
    return one(Val::own(new_fields(http(cx), std::make_shared<Fields>(*o->fields), false)));
  });
}

void add_messages(LinkerInstance& t) {
  // All kinds live in one map with one numbering, so a single destructor serves them all.
  for (const char* r : {"incoming-request", "outgoing-request", "request-options", "response-outparam", "incoming-response",
                        "incoming-body", "future-trailers", "outgoing-response", "outgoing-body", "future-incoming-response"})
    t.resource(r, release);
  // The error code a body stream's failure carries (see incoming_body_stream).
  t.func("http-error-code", "func(err: borrow<io-error>) -> option<error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    // The handle belongs to the WASI state, not to the HTTP objects; the two number their
    // resources separately.
    Stream* e = wasi_state(cx).get(static_cast<std::uint32_t>(a[0].bits));
    if (e == nullptr || e->kind != Stream::Kind::Error || !e->object) return one(Val::none());
    // The cast is unchecked and needs the object attached to an Error to be an `HttpErrorCode`, as
    // `incoming_body_stream` makes it.
    return one(Val::some(error_code_val(*static_cast<const HttpErrorCode*>(e->object.get()))));
  });

  // incoming-request
  t.func("[method]incoming-request.method", "func(self: borrow<incoming-request>) -> method", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::IncomingRequest);
    return o ? one(method_val(o->request.method)) : bad("incoming-request");
  });
  t.func("[method]incoming-request.path-with-query", "func(self: borrow<incoming-request>) -> option<string>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::IncomingRequest);
    return o ? one(opt_string(o->request.path_with_query)) : bad("incoming-request");
  });
  t.func("[method]incoming-request.scheme", "func(self: borrow<incoming-request>) -> option<scheme>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::IncomingRequest);
    return o ? one(scheme_val(o->request.scheme)) : bad("incoming-request");
  });
  t.func("[method]incoming-request.authority", "func(self: borrow<incoming-request>) -> option<string>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::IncomingRequest);
    return o ? one(opt_string(o->request.authority)) : bad("incoming-request");
  });
  // Builds the `headers` function for one message kind. The handle shares the message's list, so
  // edits to an outgoing message's headers reach the message without being written back. Incoming
  // messages pass true, and the setters answer immutable.
  auto headers = [](Obj::Kind kind, bool immutable) {
    return [kind, immutable](CallContext& cx, std::span<const Val> a) -> HostResult {
      Obj* o = http(cx).get(a[0], kind);
      if (!o) return bad("message");
      return one(Val::own(new_fields(http(cx), o->fields, immutable)));
    };
  };
  t.func("[method]incoming-request.headers", "func(self: borrow<incoming-request>) -> fields", headers(Obj::Kind::IncomingRequest, true));
  t.func("[method]incoming-response.headers", "func(self: borrow<incoming-response>) -> fields", headers(Obj::Kind::IncomingResponse, true));
  t.func("[method]outgoing-request.headers", "func(self: borrow<outgoing-request>) -> fields", headers(Obj::Kind::OutgoingRequest, false));
  t.func("[method]outgoing-response.headers", "func(self: borrow<outgoing-response>) -> fields", headers(Obj::Kind::OutgoingResponse, false));
  // Builds `consume` for requests and responses alike. The new body object shares the bytes,
  // trailers and source, so the guest may drop the message and go on reading.
  auto consume = [](Obj::Kind kind) {
    return [kind](CallContext& cx, std::span<const Val> a) -> HostResult {
      HttpState& st = http(cx);
      Obj* o = st.get(a[0], kind);
      if (!o) return bad("message");
      if (o->consumed) return one(Val::err());
      // Marked on the message and not cleared again: even if the guest drops the body, a second
      // `consume` gets an error.
      o->consumed = true;
      Obj b;
      b.kind = Obj::Kind::IncomingBody;
      b.body = o->body;
      b.trailers = o->trailers;
      b.source = o->source;
      return one(Val::ok(Val::own(st.add(std::move(b)))));
    };
  };
  t.func("[method]incoming-request.consume", "func(self: borrow<incoming-request>) -> result<incoming-body>", consume(Obj::Kind::IncomingRequest));
  t.func("[method]incoming-response.consume", "func(self: borrow<incoming-response>) -> result<incoming-body>", consume(Obj::Kind::IncomingResponse));
  t.func("[method]incoming-response.status", "func(self: borrow<incoming-response>) -> u16", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::IncomingResponse);
    return o ? one(Val::u16(o->status)) : bad("incoming-response");
  });

  // incoming-body and trailers
  t.func("[method]incoming-body.stream", "func(self: borrow<incoming-body>) -> result<input-stream>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::IncomingBody);
    if (!o) return bad("incoming-body");
    if (o->body_taken) return one(Val::err());
    o->body_taken = true;
    // A body that is still arriving is read through its source; otherwise the bytes are already
    // complete in `body`.
    if (o->source) return one(Val::ok(Val::own(incoming_body_stream(cx, o->source))));
    // The stream can be opened once: it takes the bytes over.
    std::vector<std::uint8_t> bytes;
    if (o->body) bytes = std::move(*o->body);
    return one(Val::ok(Val::own(wasi_new_input_stream(cx, std::move(bytes)))));
  });
  t.func("[static]incoming-body.finish", "func(this: incoming-body) -> future-trailers", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    HttpState& st = http(cx);
    Obj f;
    f.kind = Obj::Kind::FutureTrailers;
    // If the body is not found, the future still comes back, just without trailers, and its `get`
    // reports that there are none.
    if (Obj* b = st.get(a[0], Obj::Kind::IncomingBody)) {
      f.trailers = b->trailers;
      // The trailers come after the rest of the body, which nobody reads now.
      if ((f.source = b->source)) f.source->discard();
      // `finish` takes the body over from the guest, so the entry is removed here. The future has
      // its own share of the source by now.
      st.objects.erase(static_cast<std::uint32_t>(a[0].bits));
    }
    return one(Val::own(st.add(std::move(f))));
  });
  t.func("[method]future-trailers.subscribe", "func(self: borrow<future-trailers>) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::FutureTrailers);
    Stream p{Stream::Kind::Pollable};
    if (o != nullptr && o->source)
      p.ready = [weak = std::weak_ptr<IncomingBodySource>(o->source)] {
        auto src = weak.lock();
        // Waits for `done`, not `ready`: the trailers follow the last byte, so the arrival of more
        // body bytes does not help here.
        return !src || src->done();
      };
    return one(Val::own(wasi_state(cx).add(std::move(p))));
  });
  t.func("[method]future-trailers.get", "func(self: borrow<future-trailers>) -> option<result<result<option<fields>, error-code>>>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::FutureTrailers);
    if (!o) return bad("future-trailers");
    // Comes before the check for a taken result, so asking too early costs nothing; the guest can
    // call again once the pollable is ready.
    if (o->source && !o->source->done()) return one(Val::none());
    if (o->result_taken) return one(Val::some(Val::err()));
    o->result_taken = true;
    if (o->source) {
      auto got = o->source->trailers();
      // Lets the source go as soon as its trailers are out; later calls are answered from
      // `result_taken`.
      o->source.reset();
      if (!got) return one(Val::some(Val::ok(Val::err(error_code_val(got.error())))));
      // Trailer names from the transport may have any case, while `fields` lookups compare with
      // lower-case ones.
      for (auto& [k, v] : *got) k = lower(std::move(k));
      *o->trailers = std::move(*got);
    }
    if (!o->trailers || o->trailers->empty()) return one(Val::some(Val::ok(Val::ok(Val::none()))));
    // The trailers are copied into a new list, and the handle is immutable like other received
    // headers.
    const std::uint32_t t = new_fields(http(cx), std::make_shared<Fields>(Fields{*o->trailers}), true);
    return one(Val::some(Val::ok(Val::ok(Val::some(Val::own(t))))));
  });

  // outgoing-response and bodies
  t.func("[constructor]outgoing-response", "func(headers: fields) -> outgoing-response", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    HttpState& st = http(cx);
    Obj* h = st.get(a[0], Obj::Kind::Fields);
    if (!h) return bad("fields");
    Obj o;
    o.kind = Obj::Kind::OutgoingResponse;
    // Shares the list with the guest's `fields` handle instead of copying it.
    o.fields = h->fields;
    o.body = std::make_shared<std::vector<std::uint8_t>>();
    o.trailers = std::make_shared<HttpHeaders>();
    // Only with a streaming hook is there a flow. Without one the body collects in `body`, and
    // `take_outcome` hands it over when the call has ended.
    if (st.config.response) {
      o.flow = std::make_shared<Flow>();
      o.flow->to = st.config.response;
    }
    return one(Val::own(st.add(std::move(o))));
  });
  t.func("[method]outgoing-response.status-code", "func(self: borrow<outgoing-response>) -> u16", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::OutgoingResponse);
    return o ? one(Val::u16(o->status)) : bad("outgoing-response");
  });
  t.func("[method]outgoing-response.set-status-code", "func(self: borrow<outgoing-response>, status-code: u16) -> result", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::OutgoingResponse);
    if (!o) return bad("outgoing-response");
    // Three-digit codes only: 100 and 999 are accepted, 99 and 1000 are refused. The check also
    // makes the cast to 16 bits exact.
    if (a[1].bits < 100 || a[1].bits > 999) return one(Val::err());
    o->status = static_cast<std::uint16_t>(a[1].bits);
    return one(Val::ok());
  });
  // Builds the `body` function for both outgoing kinds. The body object links back to its message
  // through `body_of`, so `finish` can mark a request complete; `flow` is set only for streamed
  // responses and `slot` only for requests.
  auto body = [](Obj::Kind kind) {
    return [kind](CallContext& cx, std::span<const Val> a) -> HostResult {
      HttpState& st = http(cx);
      Obj* o = st.get(a[0], kind);
      if (!o) return bad("message");
      if (o->body_taken) return one(Val::err());
      o->body_taken = true;
      Obj b;
      b.kind = Obj::Kind::OutgoingBody;
      b.body = o->body;
      b.trailers = o->trailers;
      b.body_of = static_cast<std::uint32_t>(a[0].bits);
      b.flow = o->flow;
      b.slot = o->slot;
      const std::uint32_t body_rep = st.add(std::move(b));
      o->body_of = body_rep;  // `o` is still valid: map nodes do not move
      return one(Val::ok(Val::own(body_rep)));
    };
  };
  t.func("[method]outgoing-response.body", "func(self: borrow<outgoing-response>) -> result<outgoing-body>", body(Obj::Kind::OutgoingResponse));
  t.func("[method]outgoing-request.body", "func(self: borrow<outgoing-request>) -> result<outgoing-body>", body(Obj::Kind::OutgoingRequest));
  t.func("[method]outgoing-body.write", "func(self: borrow<outgoing-body>) -> result<output-stream>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::OutgoingBody);
    if (!o) return bad("outgoing-body");
    // On an outgoing body `consumed` means that its output stream has been handed out, which
    // happens once.
    if (o->consumed) return one(Val::err());
    o->consumed = true;
    const std::uint64_t limit = http(cx).config.max_body_bytes;
    // The writer is chosen by what the body belongs to: a flow for a streamed response, a slot for
    // a request, else a plain buffer. Each writer captures shared pointers, not the object,
    // because `finish` erases the object.
    if (auto flow = o->flow) {
      return one(Val::ok(Val::own(wasi_new_output_stream_with(
          cx, [flow, limit](CallContext& c, std::span<const std::uint8_t> b) -> StreamIo {
            // Tested on each write, as the head may go out between two of them. Before that the
            // bytes are held under the limit; afterwards nothing is kept, so no limit applies.
            if (!flow->streaming) return append_bounded(c, flow->held, b, limit, "response body written before its head");
            if (flow->to->body) flow->to->body(c, b);
            return {};
          }))));
    }
    auto buf = o->body;
    if (auto slot = o->slot) return one(Val::ok(Val::own(request_body_stream(cx, buf, slot))));
    return one(Val::ok(Val::own(wasi_new_output_stream_with(
        cx, [buf, limit](CallContext& c, std::span<const std::uint8_t> b) {
          return append_bounded(c, *buf, b, limit, "response body");
        }))));
  });
  t.func("[static]outgoing-body.finish", "func(this: outgoing-body, trailers: option<fields>) -> result<_, error-code>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    HttpState& st = http(cx);
    const auto rep = static_cast<std::uint32_t>(a[0].bits);
    Obj* o = st.get(a[0], Obj::Kind::OutgoingBody);
    if (!o) return bad("outgoing-body");
    // Trailers are copied into the vector shared with the message, where `take_outcome` or the
    // whole-body hook finds them.
    if (a[1].disc == 1) {
      if (Obj* t = st.get(a[1].items[0], Obj::Kind::Fields); t && o->trailers) *o->trailers = t->fields->entries;
    }
    o->body_finished = true;
    // Finds the request only if `handle` has not taken it yet; `handle` erases the request, and
    // then the slot or `future_rep` carries the news instead.
    if (Obj* m = st.get(Val::own(o->body_of), Obj::Kind::OutgoingRequest)) m->body_finished = true;
    // Ends the body of a request already in flight. Without a sink the request is unsent, and its
    // trailers wait in the shared vector.
    if (o->slot && o->slot->sink) o->slot->sink->finish(o->trailers ? *o->trailers : HttpHeaders{});
    // This and the flow are saved first because the erase below destroys the object that `o`
    // points to.
    const std::uint32_t future = o->future_rep;
    auto flow = o->flow;
    st.objects.erase(rep);
    if (flow) {
      flow->finished = true;
      if (a[1].disc == 1)
        if (Obj* t = st.get(a[1].items[0], Obj::Kind::Fields)) flow->trailers = t->fields->entries;
      // The end goes out now only if the head already has. Otherwise `finished` and the trailers
      // stay in the flow, and `response-outparam.set` sends the end after the head and the held
      // bytes.
      if (flow->streaming && flow->to->end) flow->to->end(cx, flow->trailers);
    }
    // A request handed to `handle` before its body was complete goes out now.
    if (future != 0) send_pending(cx, st, future);
    return one(Val::ok());
  });

  // response-outparam
  t.func("[static]response-outparam.set", "func(param: response-outparam, response: result<outgoing-response, error-code>)", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    HttpState& st = http(cx);
    if (!st.get(a[0], Obj::Kind::ResponseOutparam)) return bad("response-outparam");
    // One response per request. The check covers both outcomes, so an error cannot follow a
    // response or the other way round.
    if (st.response_rep || st.response_error) return host_trap(std::string("wasi:http: response set twice"));
    if (a[1].disc != 0) {
      // Kept as the guest's value until `take_outcome` turns it into text and an `HttpErrorCode`.
      // No streaming callback runs on this path.
      st.response_error = a[1].items[0];
      return none();
    }
    const auto rep = static_cast<std::uint32_t>(a[1].items[0].bits);
    // Stored before the kind is checked; `take_outcome` looks the handle up again and reports a
    // missing or wrong object as no response.
    st.response_rep = rep;
    Obj* r = st.get(Val::own(rep), Obj::Kind::OutgoingResponse);
    if (r == nullptr || !r->flow) return none();
    // Streamed: the head goes out now, then what the guest wrote so far, then (if already
    // finished) the end.
    auto flow = r->flow;
    // The status and headers are read at this moment, so changes the guest makes after this call
    // do not reach the streamed head.
    if (flow->to->head) flow->to->head(cx, r->status, r->fields->entries);
    // From here on writes bypass `held`, so what was held has to be passed on within this same
    // call, before the guest can write again, or the body would arrive out of order.
    flow->streaming = true;
    if (!flow->held.empty()) {
      // Moved to a local so that the flow no longer holds the bytes while the callback runs.
      std::vector<std::uint8_t> held = std::move(flow->held);
      flow->held.clear();
      if (flow->to->body) flow->to->body(cx, held);
    }
    if (flow->finished && flow->to->end) flow->to->end(cx, flow->trailers);
    return none();
  });

  // outgoing-request and options
  t.func("[constructor]outgoing-request", "func(headers: fields) -> outgoing-request", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    HttpState& st = http(cx);
    Obj* h = st.get(a[0], Obj::Kind::Fields);
    if (!h) return bad("fields");
    Obj o;
    o.kind = Obj::Kind::OutgoingRequest;
    o.fields = h->fields;
    // Empty means unset: the guest reads none, and `handle` later fills in "https" for the scheme
    // and "/" for the path.
    o.request.scheme = "";
    o.request.path_with_query = "";
    o.body = std::make_shared<std::vector<std::uint8_t>>();
    o.trailers = std::make_shared<HttpHeaders>();
    o.slot = std::make_shared<BodySlot>();
    return one(Val::own(st.add(std::move(o))));
  });
  auto req = [](CallContext& cx, const Val& v) { return http(cx).get(v, Obj::Kind::OutgoingRequest); };
  t.func("[method]outgoing-request.method", "func(self: borrow<outgoing-request>) -> method", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    return o ? one(method_val(o->request.method)) : bad("outgoing-request");
  });
  t.func("[method]outgoing-request.set-method", "func(self: borrow<outgoing-request>, method: method) -> result", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    if (!o) return bad("outgoing-request");
    const std::string m = method_text(a[1]);
    // A method has to be a token, so `other("")` and `other("GE T")` are refused, while an unusual
    // but well-formed name passes.
    if (!valid_name(m)) return one(Val::err());
    o->request.method = m;
    return one(Val::ok());
  });
  t.func("[method]outgoing-request.path-with-query", "func(self: borrow<outgoing-request>) -> option<string>", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    return o ? one(opt_string(o->request.path_with_query)) : bad("outgoing-request");
  });
  t.func("[method]outgoing-request.set-path-with-query", "func(self: borrow<outgoing-request>, path-with-query: option<string>) -> result", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    if (!o) return bad("outgoing-request");
    const std::string p = a[1].disc ? a[1].items[0].str : "";
    // Spaces, control characters and DEL would break the request line. Bytes from 0x80 up pass,
    // because the comparison is on unsigned char. None clears the path.
    if (std::ranges::any_of(p, [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return one(Val::err());
    o->request.path_with_query = p;
    return one(Val::ok());
  });
  t.func("[method]outgoing-request.scheme", "func(self: borrow<outgoing-request>) -> option<scheme>", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    return o ? one(scheme_val(o->request.scheme)) : bad("outgoing-request");
  });
  t.func("[method]outgoing-request.set-scheme", "func(self: borrow<outgoing-request>, scheme: option<scheme>) -> result", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    if (!o) return bad("outgoing-request");
    o->request.scheme = scheme_text(a[1]);
    return one(Val::ok());
  });
  t.func("[method]outgoing-request.authority", "func(self: borrow<outgoing-request>) -> option<string>", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    return o ? one(opt_string(o->request.authority)) : bad("outgoing-request");
  });
  t.func("[method]outgoing-request.set-authority", "func(self: borrow<outgoing-request>, authority: option<string>) -> result", [req](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = req(cx, a[0]);
    if (!o) return bad("outgoing-request");
    const std::string s = a[1].disc ? a[1].items[0].str : "";
    // On top of spaces and control characters, '/', '?' and '#' are refused because they end the
    // authority in a URL: "host/x" would push part of the authority into the path when `handle`
    // joins the pieces.
    if (std::ranges::any_of(s, [](unsigned char c) { return c <= ' ' || c == '/' || c == '?' || c == '#' || c == 0x7f; }))
      return one(Val::err());
    o->request.authority = s;
    return one(Val::ok());
  });
  t.func("[constructor]request-options", "func() -> request-options", [](CallContext& cx, std::span<const Val>) -> HostResult {
    Obj o;
    o.kind = Obj::Kind::RequestOptions;
    return one(Val::own(http(cx).add(std::move(o))));
  });
  // The order gives the index into `Obj::timeouts`. `k` is captured by value below, since the
  // functions run long after the loop has ended.
  const char* const timeouts[] = {"connect-timeout", "first-byte-timeout", "between-bytes-timeout"};
  for (int k = 0; k < 3; ++k) {
    t.func(std::string("[method]request-options.") + timeouts[k], "func(self: borrow<request-options>) -> option<u64>", [k](CallContext& cx, std::span<const Val> a) -> HostResult {
      Obj* o = http(cx).get(a[0], Obj::Kind::RequestOptions);
      if (!o) return bad("request-options");
      return one(o->timeouts[k] ? Val::some(Val::u64(*o->timeouts[k])) : Val::none());
    });
    t.func(std::string("[method]request-options.set-") + timeouts[k],
           "func(self: borrow<request-options>, duration: option<u64>) -> result", [k](CallContext& cx, std::span<const Val> a) -> HostResult {
      Obj* o = http(cx).get(a[0], Obj::Kind::RequestOptions);
      if (!o) return bad("request-options");
      o->timeouts[k] = a[1].disc ? std::optional<std::uint64_t>(a[1].items[0].bits) : std::nullopt;
      return one(Val::ok());
    });
  }

  // future-incoming-response: the request is sent on the first `get`, when the guest has
  // finished writing its body.
  t.func("[method]future-incoming-response.subscribe", "func(self: borrow<future-incoming-response>) -> pollable", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    Obj* o = http(cx).get(a[0], Obj::Kind::FutureIncomingResponse);
    Stream p{Stream::Kind::Pollable};
    // The pollable has its own share of the pending response, so it keeps working after `get` has
    // released the future's share or the future has been dropped.
    if (o != nullptr && o->streamed) p.ready = [r = o->streamed] { return r->ready(); };
    return one(Val::own(wasi_state(cx).add(std::move(p))));
  });
  t.func("[method]future-incoming-response.get", "func(self: borrow<future-incoming-response>) -> option<result<result<incoming-response, error-code>>>", [](CallContext& cx, std::span<const Val> a) -> HostResult {
    HttpState& st = http(cx);
    Obj* o = st.get(a[0], Obj::Kind::FutureIncomingResponse);
    if (!o) return bad("future-incoming-response");
    if (o->pending) return one(Val::none());  // the body is not finished yet: nothing was sent
    if (o->streamed) {
      // Does not count as taking the result, so the guest can poll and ask again.
      if (!o->streamed->ready()) return one(Val::none());
      // The answer is moved into `result` and `streamed` is released, so both the streamed and the
      // whole-body path go on through the same code below.
      o->result = o->streamed->take();
      o->streamed.reset();
    }
    if (o->result_taken) return one(Val::some(Val::err()));
    o->result_taken = true;
    // A future without any result answers as denied, which keeps the lines below from reading an
    // empty optional.
    if (!o->result) o->result = std::unexpected(HttpErrorCode{HttpErrorCase::HttpRequestDenied, {}, {}});
    if (!*o->result) return one(Val::some(Val::ok(Val::err(error_code_val(o->result->error())))));
    Obj r;
    r.kind = Obj::Kind::IncomingResponse;
    r.status = (*o->result)->status;
    r.fields = std::make_shared<Fields>(Fields{(*o->result)->headers});
    r.body = std::make_shared<std::vector<std::uint8_t>>(std::move((*o->result)->body));
    r.trailers = std::make_shared<HttpHeaders>(std::move((*o->result)->trailers));
    // Set when the body is still arriving; `consume` passes it on and the body's stream then
    // prefers it to the buffered bytes.
    r.source = std::move((*o->result)->body_stream);
    return one(Val::some(Val::ok(Val::ok(Val::own(st.add(std::move(r)))))));
  });
}

}  // namespace

// Declares the types first, then the functions on them, then the outgoing handler that uses them.
// The signature strings refer to types by name, including the stream, error and pollable types
// taken from wasi:io.
void add_wasi_http(Linker& linker) {
  auto& t = linker.instance("wasi:http/types@0.2.6");
  t.use(linker.instance("wasi:io/streams@0.2.6"), {"input-stream", "output-stream"})
      .use(linker.instance("wasi:io/error@0.2.6"), {"error as io-error"})
      .use(linker.instance("wasi:io/poll@0.2.6"), {"pollable"});
  // The order of the cases is a contract with the C++ code: `kMethods`, the scheme converters,
  // `HttpErrorCase` and `header_error` all use the position as the discriminant.
  t.type("method", "variant { get, head, post, put, delete, connect, options, trace, patch, other(string) }")
      .type("scheme", "variant { HTTP, HTTPS, other(string) }")
      .type("DNS-error-payload", "record { rcode: option<string>, info-code: option<u16> }")
      .type("TLS-alert-received-payload", "record { alert-id: option<u8>, alert-message: option<string> }")
      .type("field-size-payload", "record { field-name: option<string>, field-size: option<u32> }")
      .type("error-code",
            "variant { DNS-timeout, DNS-error(DNS-error-payload), destination-not-found, destination-unavailable, "
            "destination-IP-prohibited, destination-IP-unroutable, connection-refused, connection-terminated, "
            "connection-timeout, connection-read-timeout, connection-write-timeout, connection-limit-reached, "
            "TLS-protocol-error, TLS-certificate-error, TLS-alert-received(TLS-alert-received-payload), "
            "HTTP-request-denied, HTTP-request-length-required, HTTP-request-body-size(option<u64>), "
            "HTTP-request-method-invalid, HTTP-request-URI-invalid, HTTP-request-URI-too-long, "
            "HTTP-request-header-section-size(option<u32>), HTTP-request-header-size(option<field-size-payload>), "
            "HTTP-request-trailer-section-size(option<u32>), HTTP-request-trailer-size(field-size-payload), "
            "HTTP-response-incomplete, HTTP-response-header-section-size(option<u32>), "
            "HTTP-response-header-size(field-size-payload), HTTP-response-body-size(option<u64>), "
            "HTTP-response-trailer-section-size(option<u32>), HTTP-response-trailer-size(field-size-payload), "
            "HTTP-response-transfer-coding(option<string>), HTTP-response-content-coding(option<string>), "
            "HTTP-response-timeout, HTTP-upgrade-failed, HTTP-protocol-error, loop-detected, configuration-error, "
            "internal-error(option<string>) }")
      .type("header-error", "variant { invalid-syntax, forbidden, immutable }");
  add_fields(t);
  add_messages(t);
  linker.instance("wasi:http/outgoing-handler@0.2.6")
      .use(t, {"outgoing-request", "request-options", "future-incoming-response", "error-code"})
      .func("handle", "func(request: outgoing-request, options: option<request-options>) -> result<future-incoming-response, error-code>",
            [](CallContext& cx, std::span<const Val> a) -> HostResult {
    HttpState& st = http(cx);
    const auto req_rep = static_cast<std::uint32_t>(a[0].bits);
    Obj* o = st.get(a[0], Obj::Kind::OutgoingRequest);
    if (!o) return bad("outgoing-request");
    OutgoingRequest out;
    // Only the request part is moved out; the header list, body and flags of `o` are still needed
    // below.
    out.request = std::move(o->request);
    if (out.request.scheme.empty()) out.request.scheme = "https";
    if (out.request.path_with_query.empty()) out.request.path_with_query = "/";
    // Copied rather than shared, so a `fields` handle the guest kept cannot change a request that
    // is already on its way.
    out.request.headers = o->fields->entries;
    out.url = out.request.scheme + "://" + out.request.authority + out.request.path_with_query;
    if (a[1].disc == 1)
      if (Obj* opts = st.get(a[1].items[0], Obj::Kind::RequestOptions)) {
        out.connect_timeout_ns = opts->timeouts[0];
        out.first_byte_timeout_ns = opts->timeouts[1];
        out.between_bytes_timeout_ns = opts->timeouts[2];
        // The guest passed the options by ownership, so they are removed once the timeouts have
        // been copied.
        st.objects.erase(static_cast<std::uint32_t>(a[1].items[0].bits));
      }
    Obj f;
    f.kind = Obj::Kind::FutureIncomingResponse;
    f.body = o->body;
    f.trailers = o->trailers;
    // A body that was never opened counts as complete and empty. One that was opened but not
    // finished may still grow, even if nothing has been written to it.
    const bool complete = !o->body_taken || o->body_finished;
    // Read before the erase below, which leaves `o` dangling. Zero, for a body never opened,
    // matches no object.
    const std::uint32_t body_rep = o->body_of;
    st.objects.erase(req_rep);  // the guest gave the request up
    if (complete && !st.config.outgoing_stream) {
      auto result = send_request(cx, st, std::move(out), *f.body, *f.trailers);
      // A refusal is the error of `handle` itself; every other failure comes through the future.
      if (!result && result.error().code == HttpErrorCase::HttpRequestDenied)
        return one(Val::err(error_code_val(result.error())));
      // The answer, or a failure such as a lost connection, is already here, so the guest's first
      // `get` receives it.
      f.result = std::move(result);
      return one(Val::ok(Val::own(st.add(std::move(f)))));
    }
    if (st.config.outgoing_stream) {
      if (complete) {
        // The whole body goes with the request: the transport frames it by its length.
        out.request.body = std::move(*f.body);
        out.request.trailers = std::move(*f.trailers);
        out.body_finished = true;
      }
      // The hook returns once the request has started, giving a sink for the rest of the body and
      // a pending response.
      auto started = st.config.outgoing_stream(cx, out);
      if (!started && started.error().code == HttpErrorCase::HttpRequestDenied)
        return one(Val::err(error_code_val(started.error())));
      if (!started) {
        f.result = std::unexpected(started.error());
        return one(Val::ok(Val::own(st.add(std::move(f)))));
      }
      if (!complete) {
        auto it = st.objects.find(body_rep);
        // The guest may have dropped the unfinished body before calling `handle`. Nobody could
        // finish it then, so the sink is failed below rather than left open.
        const bool body_alive = it != st.objects.end() && it->second.kind == Obj::Kind::OutgoingBody && it->second.slot;
        // What the guest wrote before `handle` has to enter the sink before the slot is switched,
        // or later writes would overtake it.
        if (!f.body->empty()) {
          if (auto w = started->body->write(*f.body); !w) started->body->fail(w.error().display());
          f.body->clear();
          // Later writes go to the sink, so the buffer's memory is given back now instead of
          // staying with the future.
          f.body->shrink_to_fit();
        }
        // From this line on, a stream the guest has already opened writes straight to the
        // transport.
        if (body_alive) it->second.slot->sink = started->body;
        else started->body->fail("the request body was dropped before it was finished");
      }
      f.streamed = std::move(started->response);
      // A whole request is answered when `handle` returns, as through the whole-body hook (guests
      // may `get` the future at once); the answer comes at the response head, so this waits for
      // the status and headers only.
      if (complete && f.streamed && !f.streamed->ready())
        wasi_wait_until(cx, [r = f.streamed] { return r->ready(); });
      return one(Val::ok(Val::own(st.add(std::move(f)))));
    }
    // Reached without a streaming hook when the body is unfinished. The request waits in its
    // future until `finish` calls `send_pending`.
    f.pending = std::move(out);
    // The future needs its number before the body can point at it, so it is added first and linked
    // afterwards.
    const std::uint32_t future_rep = st.add(std::move(f));
    if (auto it = st.objects.find(body_rep); it != st.objects.end() && it->second.kind == Obj::Kind::OutgoingBody)
      it->second.future_rep = future_rep;
    return one(Val::ok(Val::own(future_rep)));
  });
}

// Puts the embedder's configuration under the key that `http` and `instance_http` look up, so it
// is in place before the guest's first call.
InstancePre::HostData http_host_data(HttpConfig config) {
  auto st = std::make_shared<HttpState>();
  st->config = std::move(config);
  return {{kHttpKey, st}};
}

namespace {

// The counterpart of `http` for code that runs outside a guest call and has no `CallContext`; both
// reach the same object.
HttpState& instance_http(ComponentInstance& instance) {
  auto& data = instance.state->host_data[kHttpKey];
  if (!data) data = std::make_shared<HttpState>();
  return *static_cast<HttpState*>(data.get());
}

}  // namespace

// Turns the request into guest resources, starts the handler and returns without waiting for it. A
// failure to start is kept in `early`, so the caller drives each request the same way: `resume`
// until true, then `take_outcome`.
std::unique_ptr<PendingHttp> start_http(ComponentInstance& instance, HttpRequest request) {
  auto pending = std::make_unique<PendingHttp>();
  // A plain pointer that `take_outcome` follows later, so the instance has to outlive the returned
  // object.
  pending->instance = &instance;
  const Func* handle = instance.export_func("wasi:http/incoming-handler@0.2.6", "handle");
  if (handle == nullptr) {
    pending->early.kind = HttpOutcome::Kind::NoHandler;
    pending->early.error = "the component does not export wasi:http/incoming-handler";
    return pending;
  }
  HttpState& st = instance_http(instance);
  // The state lasts as long as the instance. An outcome left from an earlier request would make
  // the guest's `response-outparam.set` trap as set twice.
  st.response_rep.reset();
  st.response_error.reset();
  Obj req;
  req.kind = Obj::Kind::IncomingRequest;
  req.fields = std::make_shared<Fields>();
  // The headers, body, trailers and body stream are moved out one by one before `request` itself
  // is moved below; after that move they could no longer be taken from it.
  req.fields->entries = std::move(request.headers);
  // Makes the names match the lower-cased lookups in `fields.get` and `fields.has`, whatever case
  // the embedder used.
  for (auto& [k, v] : req.fields->entries) k = lower(std::move(k));
  req.body = std::make_shared<std::vector<std::uint8_t>>(std::move(request.body));
  req.trailers = std::make_shared<HttpHeaders>(std::move(request.trailers));
  for (auto& [k, v] : *req.trailers) k = lower(std::move(k));
  req.source = std::move(request.body_stream);
  req.request = std::move(request);
  const std::uint32_t req_rep = st.add(std::move(req));
  Obj param;
  param.kind = Obj::Kind::ResponseOutparam;
  const std::uint32_t param_rep = st.add(std::move(param));
  auto call = instance.start_call(*handle, {Val::own(req_rep), Val::own(param_rep)});
  if (!call) {
    // A call that could not be started is reported as a trap of the host kind, carrying the full
    // error text.
    pending->early.kind = HttpOutcome::Kind::Trap;
    pending->early.trap.kind = wasm::TrapKind::Host;
    pending->early.trap.message = call.error().full_display();
    return pending;
  }
  pending->call = std::move(*call);
  return pending;
}

// True means finished. Without a call the outcome in `early` is already final, so the caller's
// loop ends at once.
bool PendingHttp::resume() { return call == nullptr || call->resume(); }
void PendingHttp::set_waker(std::function<void()> waker) {
  if (call) call->set_waker(std::move(waker));
}
void PendingHttp::wait() {
  if (call) call->wait();
}

// To be called once `resume` has returned true. It moves the result out, so it gives the full
// outcome only once.
HttpOutcome PendingHttp::take_outcome() {
  if (call == nullptr) return std::move(early);
  HttpOutcome out;
  CallOutcome r = call->take_outcome();
  // Every ending except a normal return leaves here, so a response the guest had set before a
  // trap, an interruption or running out of fuel is not handed over as a good one.
  switch (r.kind) {
    case Outcome::Value: break;
    case Outcome::OutOfFuel: out.kind = HttpOutcome::Kind::OutOfFuel; out.trap = r.trap; return out;
    case Outcome::Interrupted: out.kind = HttpOutcome::Kind::Interrupted; out.trap = r.trap; return out;
    default: out.kind = HttpOutcome::Kind::Trap; out.trap = r.trap; return out;
  }
  HttpState& st = instance_http(*instance);
  if (st.response_error) {
    out.kind = HttpOutcome::Kind::ErrorCode;
    // The value is given both as readable text and as a structured code for callers that act on
    // the case.
    out.error = to_string(*st.response_error);
    out.error_code = error_code_of(*st.response_error);
    return out;
  }
  if (!st.response_rep) {
    out.kind = HttpOutcome::Kind::NoResponse;
    out.error = "the handler did not set a response";
    return out;
  }
  auto it = st.objects.find(*st.response_rep);
  // `response-outparam.set` stored the handle unchecked, so an erased or wrong object is caught
  // here.
  if (it == st.objects.end() || it->second.kind != Obj::Kind::OutgoingResponse) {
    out.kind = HttpOutcome::Kind::NoResponse;
    out.error = "the response handle is not an outgoing-response";
    return out;
  }
  Obj& resp = it->second;
  out.response.status = resp.status;
  out.response.headers = std::move(resp.fields->entries);
  // With a streaming hook this is empty, because the writer sent the bytes to the flow and did not
  // touch this buffer. The status, headers and trailers are filled in either way.
  out.response.body = std::move(*resp.body);
  out.response.trailers = std::move(*resp.trailers);
  return out;
}

// Runs one request to its end on the calling thread, waiting whenever the guest is parked. Callers
// that have other work to do use `start_http` and a waker instead.
HttpOutcome handle_http(ComponentInstance& instance, HttpRequest request) {
  auto pending = start_http(instance, std::move(request));
  while (!pending->resume()) pending->wait();
  return pending->take_outcome();
}

}  // namespace wasm::component
