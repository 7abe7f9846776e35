/*
 * Turns database values into typed records, and typed records back into JSON or database values.
 * Reading runs in two layers: internal readers take a value apart through Fields and the as_
 * converters and fail with a plain sentence, and thin public functions wrap that sentence as a
 * decode error. The first failure ends a read, so a caller gets either a whole record or one
 * error. The last part carries triggers and scaling from a package file into their stored form and
 * writes a fixed text form of a trigger list. Nothing here keeps state between calls.
 */
#include "kelv-db/records.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace kelv::db {

// ---- times ----

std::string rfc3339(docdb::Datetime time, bool zulu) {
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second makes the fraction positive again: nanos = -1 gives secs 0 and frac -1, then secs
  // -1 and frac 999999999, printed as 1969-12-31T23:59:59.999999999.
  std::int64_t secs = time.nanos / 1'000'000'000;
  std::int64_t frac = time.nanos % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::chrono::sys_seconds tp{std::chrono::seconds(secs)};
  // Flooring to whole days leaves a time of day between 0 and 24 hours even for dates before 1970,
  // which hh_mm_ss then splits up.
  auto days = std::chrono::floor<std::chrono::days>(tp);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{tp - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction takes the shortest of three widths that loses nothing, and a whole second gets
  // none. So 500000000 prints as .500, 1000 as .000001 and 1500 as .000001500. Texts of differing
  // widths therefore don't sort by time; rfc3339_nanos gives a fixed width.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

// Formats with exactly nine fraction digits, zeros included. The time is first lowered to its
// whole second so that rfc3339 adds no fraction of its own, then the fraction is appended here.
std::string rfc3339_nanos(docdb::Datetime time) {
  std::string base =
      rfc3339(docdb::Datetime{time.nanos - ((time.nanos % 1'000'000'000) + 1'000'000'000) % 1'000'000'000});
  // Drops one character, which is right only while rfc3339 ends in Z by default; the +00:00 ending
  // would need six removed.
  base.pop_back();  // "Z"
  // Adding a second before the outer remainder keeps the result in 0 to 999999999 for negative
  // times too: -1 becomes 999999999, matching the whole second subtracted above.
  std::int64_t frac = ((time.nanos % 1'000'000'000) + 1'000'000'000) % 1'000'000'000;
  return fmt::format("{}.{:09}Z", base, frac);
}

// Reads the wall clock, which can be set back, so two calls may not come out in rising order. The
// cast is needed because the clock's own tick differs between platforms.
docdb::Datetime now_utc() {
  return docdb::Datetime{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};
}

// The two names are the spellings read_application_region_text accepts for wasm_type, so both
// places have to change together. A value other than Core comes out as Component.
std::string_view wasmtype_name(Wasmtype type) noexcept {
  return type == Wasmtype::Core ? "Core" : "Component";
}

// ---- reading ----

namespace {

// The readers speak in sentences ("missing field `domain`"); the public ones hand a sentence on
// as the engine's decode error of the query that returned the record.
template <class T>
using TextRead = std::expected<T, std::string>;

// The sentence is moved into the error, so callers see a malformed record in the same shape as a
// failed query: code QueryFailed with an engine error of code Decode.
template <class T>
ReadResult<T> as_read_result(TextRead<T> r) {
  if (!r) return std::unexpected(Error::engine(ErrorCode::QueryFailed, docdb::DbError(docdb::DbErrorCode::Decode, std::move(r.error()))));
  return std::move(*r);
}

// Describes a found value for an error message. Strings, numbers and booleans show their content;
// other kinds give only the kind's name, so a large object or array doesn't end up in the message.
std::string kind_text(const docdb::Value& v) {
  switch (v.kind()) {
    case docdb::Kind::String:
      return fmt::format("string {}", v.render());
    case docdb::Kind::Int:
      return fmt::format("integer `{}`", *v.as_int());
    case docdb::Kind::Float:
      return fmt::format("floating point `{}`", *v.as_float());
    case docdb::Kind::Bool:
      return fmt::format("boolean `{}`", *v.as_bool() ? "true" : "false");
    default:
      return std::string(docdb::kind_name(v.kind()));
  }
}

// For example, a boolean true where a number belongs reads: invalid type: boolean `true`, expected
// i64.
std::string invalid_type(const docdb::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_text(v), expected);
}

// A view over one record used while reading it. It holds a reference and a string_view, so the
// value and the description must outlive it, and the pointers handed out by req and opt point into
// that value. Call check first, so that a value that isn't an object is reported as such and not
// as a missing field.
class Fields {
 public:
  Fields(const docdb::Value& v, std::string_view what) : value_(v), what_(what) {}
  TextRead<void> check() const {
    if (!value_.as_object()) return std::unexpected(invalid_type(value_, what_));
    return {};
  }
  // Required member.
  TextRead<const docdb::Value*> req(std::string_view name) const {
    // Tests is_none, where opt tests the wider is_nullish: a null member counts as present here
    // and is left for the converter to turn down as a wrong type.
    const auto& f = value_.field(name);
    if (f.is_none()) return std::unexpected(fmt::format("missing field `{}`", name));
    return &f;
  }
  // Optional member: nullptr when missing, NONE or null.
  const docdb::Value* opt(std::string_view name) const {
    const auto& f = value_.field(name);
    return f.is_nullish() ? nullptr : &f;
  }

 private:
  const docdb::Value& value_;
  std::string_view what_;
};

TextRead<std::string> as_text(const docdb::Value& v) {
  if (auto s = v.as_string()) return *s;
  return std::unexpected(invalid_type(v, "a string"));
}
TextRead<bool> as_flag(const docdb::Value& v) {
  if (auto b = v.as_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}
// Integers are taken as they are. Floats are not converted, even whole ones: 5.0 fails as an
// invalid type.
TextRead<std::int64_t> as_i64(const docdb::Value& v) {
  if (auto i = v.as_int()) return *i;
  if (auto f = v.as_float()) {
    // Values above the signed range come back as floats: an invalid value, not an invalid type.
    if (std::floor(*f) == *f && *f >= 9.2233720368547758e18)
      return std::unexpected(fmt::format("invalid value: integer `{:.0f}`, expected i64", *f));
  }
  return std::unexpected(invalid_type(v, "i64"));
}
TextRead<docdb::Datetime> as_time(const docdb::Value& v) {
  if (auto d = v.as_datetime()) return *d;
  return std::unexpected(invalid_type(v, "a datetime"));
}
TextRead<docdb::RecordId> as_record(const docdb::Value& v) {
  if (auto r = v.as_record()) return *r;
  return std::unexpected(invalid_type(v, "a record id"));
}
// An empty array gives an empty list. One element that isn't a string fails the whole read, and
// the message doesn't say which element it was.
TextRead<std::vector<std::string>> as_texts(const docdb::Value& v) {
  auto a = v.as_array();
  if (!a) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : *a) {
    auto s = as_text(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Unwraps an expected into a new variable, or returns its error from the enclosing function. It
// expands to several statements and declares both var and var_r, so it can't be the body of an if
// without braces, and a name can be used once per scope. The value is moved out, so var_r must not
// be read afterwards.
#define KELV_TRY(var, expr)                              \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Fetches a required member and converts it. Its return type is the converter's own, so KELV_TRY
// can unwrap the result directly. A missing field is named in the error, but a conversion error
// carries only the found and expected types, not the field.
template <class F>
auto req_field(const Fields& f, std::string_view name, F conv) -> decltype(conv(std::declval<const docdb::Value&>())) {
  auto v = f.req(name);
  if (!v) return std::unexpected(v.error());
  return conv(**v);
}

// Declared ahead because read_triggers calls it for each element.
TextRead<Trigger> read_trigger_text(const docdb::Value& value);

// Keeps the stored order. A single unreadable trigger fails the whole list, so a caller never gets
// a list that is silently short.
TextRead<std::vector<Trigger>> read_triggers(const docdb::Value& v) {
  auto a = v.as_array();
  if (!a) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<Trigger> out;
  for (const auto& e : *a) {
    KELV_TRY(t, read_trigger_text(e));
    out.push_back(std::move(t));
  }
  return out;
}

// Both lists must be present once a cors object exists; they may be empty.
TextRead<CorsTrigger> read_cors(const docdb::Value& v) {
  Fields f(v, "struct CorsTrigger");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  CorsTrigger cors;
  KELV_TRY(origin, req_field(f, "allow_origin", as_texts));
  KELV_TRY(headers, req_field(f, "allow_headers", as_texts));
  cors.allow_origin = std::move(origin);
  cors.allow_headers = std::move(headers);
  return cors;
}

TextRead<KelvStatus> read_kelv_status_text(const docdb::Value& value) {
  Fields f(value, "struct KelvStatus");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KelvStatus s;
  KELV_TRY(active, req_field(f, "is_active", as_flag));
  s.is_active = active;
  // A missing or null time leaves disabled_at unset, but a member of another type is an error and
  // isn't treated as absent.
  if (auto d = f.opt("disabled_at")) {
    KELV_TRY(t, as_time(*d));
    s.disabled_at = t;
  }
  return s;
}

TextRead<Time> read_time_text(const docdb::Value& value) {
  Fields f(value, "struct Time");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KELV_TRY(created, req_field(f, "created", as_time));
  KELV_TRY(updated, req_field(f, "updated", as_time));
  return Time{created, updated};
}

// The ty member picks the variant and with it the fields that must exist. Members the chosen
// variant doesn't use are ignored, and a tag outside the four names is an error. The names must
// match those in trigger_ty.
TextRead<Trigger> read_trigger_text(const docdb::Value& value) {
  Fields f(value, "internally tagged enum Trigger");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KELV_TRY(ty, req_field(f, "ty", as_text));
  if (ty == "Http") {
    HttpTrigger t;
    KELV_TRY(path, req_field(f, "path", as_text));
    KELV_TRY(domain, req_field(f, "domain", as_text));
    KELV_TRY(method, req_field(f, "method", as_text));
    t.path = std::move(path);
    t.domain = std::move(domain);
    t.method = std::move(method);
    if (auto c = f.opt("cors")) {
      KELV_TRY(cors, read_cors(*c));
      t.cors = std::move(cors);
    }
    return t;
  }
  if (ty == "Cronjob") {
    CronjobTrigger t;
    KELV_TRY(schedule, req_field(f, "schedule", as_text));
    KELV_TRY(timeout, req_field(f, "timeout", as_i64));
    t.schedule = std::move(schedule);
    t.timeout = timeout;
    return t;
  }
  if (ty == "LongRunning") {
    LongRunningTrigger t;
    // The domain is optional here, while an Http trigger without one is refused.
    if (auto d = f.opt("domain")) {
      KELV_TRY(domain, as_text(*d));
      t.domain = std::move(domain);
    }
    return t;
  }
  if (ty == "Job") {
    JobTrigger t;
    KELV_TRY(timeout, req_field(f, "timeout", as_i64));
    KELV_TRY(parallel, req_field(f, "allow_parallel", as_flag));
    t.timeout = timeout;
    t.allow_parallel = parallel;
    return t;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `Http`, `Cronjob`, `LongRunning`, `Job`", ty));
}

// Reads the largest record. Most members go into locals first and are moved into the result once
// the last check has passed. The reading order decides which problem is reported when a record has
// several.
TextRead<ApplicationRegion> read_application_region_text(const docdb::Value& value) {
  Fields f(value, "struct ApplicationRegion");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  ApplicationRegion r;
  if (auto id = f.opt("id")) {
    KELV_TRY(rid, as_record(*id));
    r.id = std::move(rid);
  }
  KELV_TRY(number, req_field(f, "deployment_number", as_i64));
  KELV_TRY(region, req_field(f, "region", as_text));
  KELV_TRY(app_id, req_field(f, "app_id", as_text));
  KELV_TRY(triggers, req_field(f, "triggers", read_triggers));
  // The list elements are objects with three required texts each, so the array is fetched raw and
  // walked here instead of going through a converter. An empty array is fine, a missing one is
  // not.
  KELV_TRY(env_v, f.req("env"));
  auto env_a = env_v->as_array();
  if (!env_a) return std::unexpected(invalid_type(*env_v, "a sequence"));
  for (const auto& e : *env_a) {
    Fields ef(e, "struct RegionEnv");
    if (auto c = ef.check(); !c) return std::unexpected(c.error());
    KELV_TRY(name, req_field(ef, "name", as_text));
    KELV_TRY(ty, req_field(ef, "ty", as_text));
    KELV_TRY(val, req_field(ef, "value", as_text));
    r.env.push_back({std::move(name), std::move(ty), std::move(val)});
  }
  KELV_TRY(pipeline, req_field(f, "pipeline_id", as_text));
  KELV_TRY(hash, req_field(f, "file_hash", as_text));
  KELV_TRY(active, req_field(f, "active", as_flag));
  KELV_TRY(suspended, req_field(f, "is_suspended", as_flag));
  // Nested objects get their own Fields and their own check, so an error names the inner struct.
  // The pointer refers into the record being read and no copy is made.
  KELV_TRY(caps_v, f.req("capabilities"));
  Fields cf(*caps_v, "struct Capabilities");
  if (auto c = cf.check(); !c) return std::unexpected(c.error());
  KELV_TRY(urls, req_field(cf, "allowed_outgoing_urls", as_texts));
  KELV_TRY(scaling_v, f.req("scaling"));
  Fields sf(*scaling_v, "struct Scaling");
  if (auto c = sf.check(); !c) return std::unexpected(c.error());
  KELV_TRY(max_parallel, req_field(sf, "max_parallel", as_i64));
  KELV_TRY(max_memory, req_field(sf, "max_memory", as_text));
  KELV_TRY(max_cpu, req_field(sf, "max_cpu", as_i64));
  KELV_TRY(timeout, req_field(sf, "timeout", as_text));
  KELV_TRY(wasm, req_field(f, "wasm_type", as_text));
  if (wasm == "Core")
    r.wasm_type = Wasmtype::Core;
  else if (wasm == "Component")
    r.wasm_type = Wasmtype::Component;
  else
    return std::unexpected(fmt::format("unknown variant `{}`, expected `Core` or `Component`", wasm));
  // Target triple and times may be absent in a stored record and then stay unset; the fields read
  // after them are required again.
  if (auto t = f.opt("target_tripler")) {
    KELV_TRY(triple, as_text(*t));
    r.target_tripler = std::move(triple);
  }
  if (auto t = f.opt("time")) {
    KELV_TRY(time, read_time_text(*t));
    r.time = time;
  }
  KELV_TRY(status, req_field(f, "kelv_status", read_kelv_status_text));
  KELV_TRY(version, req_field(f, "application_version", as_record));
  KELV_TRY(wasi, req_field(f, "target_wasi_version", as_text));
  r.deployment_number = number;
  r.region = std::move(region);
  r.app_id = std::move(app_id);
  r.triggers = std::move(triggers);
  r.pipeline_id = std::move(pipeline);
  r.file_hash = std::move(hash);
  r.active = active;
  r.is_suspended = suspended;
  r.capabilities.allowed_outgoing_urls = std::move(urls);
  // Filled by position, so the order here must follow the member order of Scaling: parallel,
  // memory, cpu, timeout.
  r.scaling = Scaling{max_parallel, std::move(max_memory), max_cpu, std::move(timeout)};
  r.kelv_status = status;
  r.application_version = std::move(version);
  r.target_wasi_version = std::move(wasi);
  return r;
}

// This shape stores the flag as is_active, while read_new_triggers_text reads active and
// kelv_is_active. The two readers can't stand in for each other.
TextRead<ActiveTriggers> read_active_triggers_text(const docdb::Value& value) {
  Fields f(value, "struct ActiveTriggers");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KELV_TRY(app_id, req_field(f, "app_id", as_text));
  KELV_TRY(triggers, req_field(f, "triggers", read_triggers));
  KELV_TRY(active, req_field(f, "is_active", as_flag));
  KELV_TRY(suspended, req_field(f, "is_suspended", as_flag));
  KELV_TRY(fetched, req_field(f, "fetched", as_time));
  return ActiveTriggers{std::move(app_id), std::move(triggers), active, suspended, fetched};
}

TextRead<NewTriggers> read_new_triggers_text(const docdb::Value& value) {
  Fields f(value, "struct NewTriggers");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KELV_TRY(app_id, req_field(f, "app_id", as_text));
  KELV_TRY(triggers, req_field(f, "triggers", read_triggers));
  KELV_TRY(active, req_field(f, "active", as_flag));
  KELV_TRY(kelv_active, req_field(f, "kelv_is_active", as_flag));
  KELV_TRY(suspended, req_field(f, "is_suspended", as_flag));
  KELV_TRY(fetched, req_field(f, "fetched", as_time));
  KELV_TRY(status, req_field(f, "status", as_text));
  TriggerStatus st;
  if (status == "Created")
    st = TriggerStatus::Created;
  else if (status == "Updated")
    st = TriggerStatus::Updated;
  else if (status == "Deleted")
    st = TriggerStatus::Deleted;
  else
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `Created`, `Updated`, `Deleted`", status));
  // Three booleans sit next to each other in this positional list, so swapping two of them would
  // compile without complaint. Keep the order active, kelv_active, suspended.
  return NewTriggers{std::move(app_id), std::move(triggers), active, kelv_active, suspended, fetched, st};
}

// The id is required here, unlike in an application region, and so is the next execution time.
TextRead<Cronjob> read_cronjob_text(const docdb::Value& value) {
  Fields f(value, "struct Cronjob");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KELV_TRY(id, req_field(f, "id", as_record));
  KELV_TRY(app_id, req_field(f, "app_id", as_text));
  KELV_TRY(schedule, req_field(f, "schedule", as_text));
  KELV_TRY(timeout, req_field(f, "timeout", as_i64));
  KELV_TRY(next, req_field(f, "next_execution", as_time));
  return Cronjob{std::move(id), std::move(app_id), std::move(schedule), timeout, next};
}

TextRead<LongRunning> read_long_running_text(const docdb::Value& value) {
  Fields f(value, "struct LongRunning");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KELV_TRY(id, req_field(f, "id", as_record));
  KELV_TRY(app_id, req_field(f, "app_id", as_text));
  std::optional<std::string> domain;
  if (auto d = f.opt("domain")) {
    KELV_TRY(text, as_text(*d));
    domain = std::move(text);
  }
  KELV_TRY(modified, req_field(f, "modified", as_time));
  return LongRunning{std::move(id), std::move(app_id), std::move(domain), modified};
}

// Both id and triggered_by must be record ids; a plain string of the same text is refused. The
// arguments must all be strings, and may be an empty list.
TextRead<Job> read_job_text(const docdb::Value& value) {
  Fields f(value, "struct Job");
  if (auto c = f.check(); !c) return std::unexpected(c.error());
  KELV_TRY(id, req_field(f, "id", as_record));
  KELV_TRY(app_id, req_field(f, "app_id", as_text));
  KELV_TRY(args, req_field(f, "arguments", as_texts));
  KELV_TRY(by, req_field(f, "triggered_by", as_record));
  KELV_TRY(timeout, req_field(f, "timeout", as_i64));
  KELV_TRY(parallel, req_field(f, "allow_parallel", as_flag));
  return Job{std::move(id), std::move(app_id), std::move(args), std::move(by), timeout, parallel};
}

}  // namespace

// The public readers from here on each run one internal reader and convert its sentence through
// as_read_result. Code that needs a nested record calls the internal one, so an error is wrapped
// once.
ReadResult<KelvStatus> read_kelv_status(const docdb::Value& value) {
  return as_read_result(read_kelv_status_text(value));
}
ReadResult<Trigger> read_trigger(const docdb::Value& value) {
  return as_read_result(read_trigger_text(value));
}
ReadResult<ApplicationRegion> read_application_region(const docdb::Value& value) {
  return as_read_result(read_application_region_text(value));
}
ReadResult<ActiveTriggers> read_active_triggers(const docdb::Value& value) {
  return as_read_result(read_active_triggers_text(value));
}
ReadResult<NewTriggers> read_new_triggers(const docdb::Value& value) {
  return as_read_result(read_new_triggers_text(value));
}
ReadResult<Cronjob> read_cronjob(const docdb::Value& value) {
  return as_read_result(read_cronjob_text(value));
}
ReadResult<LongRunning> read_long_running(const docdb::Value& value) {
  return as_read_result(read_long_running_text(value));
}
ReadResult<Job> read_job(const docdb::Value& value) {
  return as_read_result(read_job_text(value));
}

// ---- writing ----

std::string_view trigger_ty(const Trigger& trigger) noexcept {
  // Indexed by the variant's position, so the names must stay in the order of Trigger's
  // alternatives. An alternative added there needs a name here, or the lookup runs past the array.
  static constexpr std::string_view kNames[] = {"Http", "Cronjob", "LongRunning", "Job"};
  return kNames[trigger.index()];
}

Json to_json(const KelvStatus& status) {
  Json j;
  j["is_active"] = status.is_active;
  // An unset time is written as an explicit null, not left out, so the member is present in every
  // status.
  j["disabled_at"] = status.disabled_at ? Json(rfc3339(*status.disabled_at)) : Json(nullptr);
  return j;
}

// Writes the same tag and member names that read_trigger_text looks for. Unset optional parts,
// cors and a long-running domain, are left out instead of being written as null.
Json to_json(const Trigger& trigger) {
  Json j;
  j["ty"] = std::string(trigger_ty(trigger));
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, HttpTrigger>) {
          j["path"] = t.path;
          j["domain"] = t.domain;
          j["method"] = t.method;
          if (t.cors) {
            Json c;
            c["allow_origin"] = t.cors->allow_origin;
            c["allow_headers"] = t.cors->allow_headers;
            j["cors"] = c;
          }
        } else if constexpr (std::is_same_v<T, CronjobTrigger>) {
          j["schedule"] = t.schedule;
          j["timeout"] = t.timeout;
        } else if constexpr (std::is_same_v<T, LongRunningTrigger>) {
          if (t.domain) j["domain"] = *t.domain;
        } else {
          // This branch takes whatever the earlier ones didn't, which is JobTrigger for the four
          // current alternatives.
          j["timeout"] = t.timeout;
          j["allow_parallel"] = t.allow_parallel;
        }
      },
      trigger);
  return j;
}

Json to_json(const ApplicationRegion& r) {
  Json j = Json::object();
  // Only a string key, alternative 1 of the key, is carried over; another kind of key is replaced
  // by an empty Value, so the id member stays but without the key. An unset id leaves the member
  // out altogether.
  if (r.id)
    j["id"] = Json{
        {"tb", r.id->table},
        {"id", docdb::Value(r.id->key.index() == 1 ? docdb::Value(std::get<std::string>(r.id->key)) : docdb::Value())
                   .to_json()}};
  j["deployment_number"] = r.deployment_number;
  j["region"] = r.region;
  j["app_id"] = r.app_id;
  Json triggers = Json::array();
  for (const auto& t : r.triggers) triggers.push_back(to_json(t));
  j["triggers"] = triggers;
  Json env = Json::array();
  for (const auto& e : r.env) env.push_back(Json{{"name", e.name}, {"ty", e.ty}, {"value", e.value}});
  j["env"] = env;
  j["pipeline_id"] = r.pipeline_id;
  j["file_hash"] = r.file_hash;
  j["active"] = r.active;
  j["is_suspended"] = r.is_suspended;
  j["capabilities"] = Json{{"allowed_outgoing_urls", r.capabilities.allowed_outgoing_urls}};
  j["scaling"] = Json{{"max_parallel", r.scaling.max_parallel},
                      {"max_memory", r.scaling.max_memory},
                      {"max_cpu", r.scaling.max_cpu},
                      {"timeout", r.scaling.timeout}};
  j["wasm_type"] = std::string(wasmtype_name(r.wasm_type));
  if (r.target_tripler) j["target_tripler"] = *r.target_tripler;
  if (r.time) j["time"] = Json{{"created", rfc3339(r.time->created)}, {"updated", rfc3339(r.time->updated)}};
  j["kelv_status"] = to_json(r.kelv_status);
  Json version = Json::object();
  version["tb"] = r.application_version.table;
  // Unlike the region's own id above, a version key that isn't a string leaves the id member out,
  // and only the table name remains.
  if (auto s = std::get_if<std::string>(&r.application_version.key)) version["id"] = *s;
  j["application_version"] = version;
  j["target_wasi_version"] = r.target_wasi_version;
  return j;
}

// Builds the object to store. An unset id, scope name or time is left out, while attributes is
// written even when there are none, as an empty array.
docdb::Value Log::to_value() const {
  docdb::Object o;
  // Objects drop NONE members, so "bound as NONE" and "left out" read back the same.
  if (id) o["id"] = docdb::Value(*id);
  o["node_version"] = docdb::Value(node_version);
  o["node_id"] = docdb::Value(node_id);
  o["node_name"] = docdb::Value(node_name);
  o["severity"] = docdb::Value(severity);
  if (scope_name) o["scope_name"] = docdb::Value(*scope_name);
  o["timestamp"] = docdb::Value(timestamp);
  o["body"] = docdb::Value(body);
  o["app_id"] = docdb::Value(app_id);
  docdb::Array attrs;
  for (const auto& a : attributes) attrs.push_back(docdb::Value(docdb::Object{{"key", a.key}, {"value", a.value}}));
  o["attributes"] = docdb::Value(std::move(attrs));
  o["request_id"] = docdb::Value(request_id);
  o["unique_hash"] = docdb::Value(unique_hash);
  if (time) o["time"] = docdb::Value(docdb::Object{{"created", time->created}, {"updated", time->updated}});
  return docdb::Value(std::move(o));
}

// ---- conversions ----

Scaling stored_scaling_from_package(const kelv::file::V1Scaling& s) {
  // An unset limit becomes 0 or an empty text, because the stored form has no optionals. A package
  // that sets only max_cpu = 2 is stored as 0, empty, 2, empty, and can no longer be told from one
  // that wrote those values out.
  return Scaling{s.max_parallel.value_or(0), s.max_memory.value_or(""), s.max_cpu.value_or(0), s.timeout.value_or("")};
}

namespace {

// Empty entries are skipped without leaving a stray comma: a, empty, b gives a,b. A list with
// nothing left, whether it had no entries or only empty ones, gives the wildcard *.
std::string join_non_empty(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& e : list) {
    if (e.empty()) continue;
    if (!out.empty()) out += ',';
    out += e;
  }
  return out.empty() ? "*" : out;
}

// Removes blanks at both ends and leaves those inside alone. The inner helper returns the byte
// length of the blank that starts at i, or ends just before i when from_end is set, and 0 when
// there is none.
std::string trim_unicode(std::string_view s) {
  // ASCII and the common Unicode blanks (NBSP, line/paragraph separators, ideographic space).
  auto is_ws_at = [&](std::size_t i, bool from_end) -> std::size_t {
    // These take two or three bytes each in UTF-8, so they are compared as whole sequences and
    // their full length is skipped; stepping one byte at a time would cut a character in half.
    static const std::string_view kMulti[] = {"\u00a0", "\u2028", "\u2029", "\u3000", "\u2000", "\u2001", "\u2002",
                                              "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                              "\u200a", "\u202f", "\u205f", "\u0085", "\u1680"};
    if (!from_end) {
      // The range from tab to carriage return also covers line feed, vertical tab and form feed.
      if (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) return 1;
      for (auto m : kMulti)
        if (s.substr(i).starts_with(m)) return m.size();
    } else {
      if (i > 0 && (s[i - 1] == ' ' || (s[i - 1] >= '\t' && s[i - 1] <= '\r'))) return 1;
      for (auto m : kMulti)
        if (s.substr(0, i).ends_with(m)) return m.size();
    }
    return 0;
  };
  // The kept part is the half-open byte range from b to e. A no-break space followed by a plain
  // space moves b by 2 and then by 1. For a text of blanks only, b reaches e, the second loop
  // doesn't run and the result is empty.
  std::size_t b = 0, e = s.size();
  while (b < e)
    if (auto n = is_ws_at(b, false))
      b += n;
    else
      break;
  while (e > b)
    if (auto n = is_ws_at(e, true))
      e -= n;
    else
      break;
  return std::string(s.substr(b, e - b));
}

// Appends s as a quoted JSON string to out, without clearing what is already there.
void json_string(std::string& out, std::string_view s) {
  out += '"';
  // The loop variable must be unsigned: as a signed char, the bytes of a non-ASCII UTF-8 character
  // would be negative and fall under the control character test below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string CorsTrigger::allow_origin_value() const {
  return join_non_empty(allow_origin);
}
std::string CorsTrigger::allow_headers_value() const {
  return join_non_empty(allow_headers);
}

// The host becomes the domain of each Http trigger, whereas a long-running trigger keeps the
// domain from the package. GraphQl entries are dropped, so the result can be shorter than the
// input and positions in the two lists need not match.
std::vector<Trigger> stored_triggers_from_package(const std::vector<kelv::file::Trigger>& triggers,
                                                  std::string_view host) {
  std::vector<Trigger> out;
  for (const auto& t : triggers) {
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, kelv::file::Http>) {
            // Filled by position with the domain between path and method; all three are texts, so
            // a swap would go unnoticed by the compiler.
            HttpTrigger h{k.path, std::string(host), k.method, std::nullopt};
            if (k.cors) h.cors = CorsTrigger{k.cors->allow_origin, k.cors->allow_headers};
            out.emplace_back(std::move(h));
          } else if constexpr (std::is_same_v<T, kelv::file::LongRunning>) {
            out.emplace_back(LongRunningTrigger{k.domain});
          } else if constexpr (std::is_same_v<T, kelv::file::CronJob>) {
            // The schedule is trimmed for storage, while canonical_trigger_list writes it
            // untrimmed.
            out.emplace_back(CronjobTrigger{trim_unicode(k.schedule), k.timeout});
          } else if constexpr (std::is_same_v<T, kelv::file::Job>) {
            out.emplace_back(JobTrigger{k.timeout, k.allow_parallel});
          }
          // GraphQl triggers have no stored form: left out.
        },
        t.trigger);
  }
  return out;
}

// Writes the list as compact JSON by hand, so member order and spacing are fixed here and the same
// list gives the same text. Changing the order, a blank or an escape changes the text for
// unchanged triggers. GraphQl triggers are included, unlike in the stored form, and an empty list
// gives [].
std::string canonical_trigger_list(const std::vector<kelv::file::Trigger>& triggers) {
  std::string out = "[";
  bool first = true;
  for (const auto& t : triggers) {
    if (!first) out += ',';
    first = false;
    // Each entry opens three objects: the entry, the one under trigger, and the one under the kind
    // name. The three closing braces after the visit match them, so a branch below writes only
    // members and no braces of its own around them.
    out += "{\"trigger\":{";
    json_string(out, kelv::file::kind_name(t.kind()));
    out += ":{";
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, kelv::file::GraphQl>) {
            out += "\"path\":";
            json_string(out, k.path);
            out += ",\"schema\":";
            json_string(out, k.schema);
          } else if constexpr (std::is_same_v<T, kelv::file::Http>) {
            out += "\"path\":";
            json_string(out, k.path);
            out += ",\"method\":";
            json_string(out, k.method);
            // Without cors the member is left out entirely, while cors with empty lists is written
            // with two empty arrays, so the two cases give different texts.
            if (k.cors) {
              auto list = [&](const std::vector<std::string>& l) {
                out += '[';
                for (std::size_t i = 0; i < l.size(); ++i) {
                  if (i) out += ',';
                  json_string(out, l[i]);
                }
                out += ']';
              };
              out += ",\"cors\":{\"allow_origin\":";
              list(k.cors->allow_origin);
              out += ",\"allow_headers\":";
              list(k.cors->allow_headers);
              out += '}';
            }
          } else if constexpr (std::is_same_v<T, kelv::file::LongRunning>) {
            out += "\"domain\":";
            // The domain member is written even when unset, as null, in contrast to cors above and
            // to to_json, which leaves an unset domain out.
            if (k.domain)
              json_string(out, *k.domain);
            else
              out += "null";
          } else if constexpr (std::is_same_v<T, kelv::file::CronJob>) {
            out += "\"schedule\":";
            json_string(out, k.schedule);
            out += fmt::format(",\"timeout\":{}", k.timeout);
          } else {
            // The last branch takes the job trigger. The boolean is formatted as true or false,
            // which is already valid JSON.
            out += fmt::format("\"timeout\":{},\"allow_parallel\":{}", k.timeout, k.allow_parallel);
          }
        },
        t.trigger);
    out += "}}}";
  }
  out += ']';
  return out;
}

}  // namespace kelv::db
