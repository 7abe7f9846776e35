/*
 * Reads trigger definitions from parsed configuration, checks their fields, and renders them as
 * JSON or debug text. A trigger is chosen by its tag: the tag is split off, its position in the
 * tag table selects a kind, and the remaining values are read with that kind's record description.
 * The result is a variant, and checking and both renderings visit it to reach the code for the
 * stored type. Reading stops at the first error, while checking hands one message list to each
 * check in turn. The tag table links all directions, so its order must match the TriggerKind
 * enumerators.
 */
#include "kelv-config/trigger.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "support/debug_text.h"

namespace kelv::config {

using reader::FieldSpec;
using reader::FieldStatus;
using reader::ReadResult;
using reader::RecordSpec;
using reader::Value;

namespace {

// Reading turns a position here into a TriggerKind and trigger_tag does the reverse, so reorder
// this only together with the enum.
constexpr std::array<std::string_view, 5> kTags{"graphql", "http", "long-running", "cron", "job"};

// Plain ASCII is converted by hand, which leaves ICU for the rare text that needs it: "get"
// becomes "GET" in the first branch.
std::string to_upper(std::string_view text) {
  bool ascii = true;
  // The cast matters where char is signed, as bytes from 0x80 up would otherwise be negative and
  // pass for ASCII.
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules, for instance,
  // "i" would not become "I". The text may also grow, as "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// Differs from optional below only in the flag that makes a missing key an error.
template <class T, class M, class F>
FieldSpec<T> required(std::string_view key, M T::*member, F reader) {
  return FieldSpec<T>{key, true, reader::into<T>(member, reader)};
}

template <class T, class M, class F>
FieldSpec<T> optional(std::string_view key, M T::*member, F reader) {
  return FieldSpec<T>{key, false, reader::into<T>(member, reader)};
}

// The description is a static inside a function, so it is built on first use and does not depend
// on initialization order across source files. The same holds for the other specs below. Field
// order matters as well as names, because a trigger written as an array supplies its values by
// position.
const RecordSpec<CorsTrigger>& cors_spec() {
  static const RecordSpec<CorsTrigger> spec{
      "CorsTrigger",
      {required("allow_origin", &CorsTrigger::allow_origin, reader::read_string_list),
       required("allow_headers", &CorsTrigger::allow_headers, reader::read_string_list)},
      reader::ArrayForm::AllValues};
  return spec;
}

const RecordSpec<GraphQl>& graphql_spec() {
  static const RecordSpec<GraphQl> spec{"GraphQl",
                                        {required("path", &GraphQl::path, reader::read_string),
                                         required("schema", &GraphQl::schema, reader::read_string)},
                                        reader::ArrayForm::AllValues};
  return spec;
}

// The cors field is itself a record, so its reader is read_cors_trigger and the nesting needs no
// special handling here.
const RecordSpec<Http>& http_spec() {
  static const RecordSpec<Http> spec{
      "Http",
      {required("path", &Http::path, reader::read_string), required("method", &Http::method, reader::read_string),
       optional("cors", &Http::cors, read_cors_trigger)},
      reader::ArrayForm::AllValues};
  return spec;
}

// With no required field, a long-running trigger can consist of its tag alone.
const RecordSpec<LongRunning>& long_running_spec() {
  static const RecordSpec<LongRunning> spec{
      "LongRunning", {optional("domain", &LongRunning::domain, reader::read_string)}, reader::ArrayForm::AllValues};
  return spec;
}

// Both fields are required, unlike a job, where the timeout may be left out.
const RecordSpec<CronJob>& cron_spec() {
  static const RecordSpec<CronJob> spec{"CronJob",
                                        {required("schedule", &CronJob::schedule, reader::read_string),
                                         required("timeout", &CronJob::timeout, reader::read_integer<std::int64_t>)},
                                        reader::ArrayForm::AllValues};
  return spec;
}

const RecordSpec<Job>& job_spec() {
  static const RecordSpec<Job> spec{"Job",
                                    {optional("timeout", &Job::timeout, reader::read_integer<std::int64_t>),
                                     required("allow_parallel", &Job::allow_parallel, reader::read_bool)},
                                    reader::ArrayForm::AllValues};
  return spec;
}

// Wraps the result for one kind in the common Trigger type, so that each case in read_trigger
// returns the same type. An error passes through unchanged.
template <class T>
ReadResult<Trigger> as_trigger(ReadResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Trigger{std::move(*r)};
}

std::string quote(std::string_view s) {
  return fmt::format("\"{}\"", s);
}

std::string debug_list(const std::vector<std::string>& list) {
  std::string out = "[";
  // The separator goes before each element but the first, so an empty list gives "[]" and two
  // elements give ["a", "b"].
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + quote(list[i]);
  return out + "]";
}

}  // namespace

std::string_view trigger_tag(TriggerKind kind) noexcept {
  // The tag is also the "type" value in the JSON output, so renaming one changes both the accepted
  // input and the output.
  return kTags[static_cast<std::size_t>(kind)];
}

ReadResult<CorsTrigger> read_cors_trigger(const Value& value) {
  return reader::read_record(value, cors_spec());
}

namespace {

// A trigger written as an array: the tag first, then every value of its kind in declaration
// order (the project files only; kelv.json keeps tables).
ReadResult<reader::InternallyTagged> split_array_tag(const Value& value) {
  // With no first element there is no tag, which is reported as a missing "type" field at the
  // position of the array.
  if (value.items.empty()) return std::unexpected(reader::missing_field("type", value.pos));
  const Value& tag = value.items.front();
  if (tag.kind != reader::Kind::String) return std::unexpected(reader::invalid_type(tag, "variant identifier"));
  auto index = std::find(kTags.begin(), kTags.end(), tag.text);
  // The error receives the whole tag table along with the unknown text, and points at the tag
  // itself, not at the array.
  if (index == kTags.end()) return std::unexpected(reader::unknown_variant(tag.text, kTags, tag.pos));
  reader::InternallyTagged out;
  out.variant = static_cast<std::size_t>(index - kTags.begin());
  // The remainder is assembled by hand as a TOML array and keeps the position of the full array.
  // From ["cron", "0 * * * *", 60] come variant 3 and the items "0 * * * *" and 60.
  out.rest.kind = reader::Kind::Array;
  out.rest.pos = value.pos;
  out.rest.from_toml = true;
  out.rest.items.assign(value.items.begin() + 1, value.items.end());
  return out;
}

}  // namespace

ReadResult<Trigger> read_trigger(const Value& value) {
  // Only arrays that came from TOML take the positional route. An array from another source goes
  // to split_internal_tag like any other value.
  auto tagged = value.kind == reader::Kind::Array && value.from_toml
                    ? split_array_tag(value)
                    : reader::split_internal_tag(value, "type", kTags, "Trigger");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // Refers into tagged, which must stay alive until the record has been read.
  const Value& rest = tagged->rest;
  switch (static_cast<TriggerKind>(tagged->variant)) {
    case TriggerKind::GraphQl:
      return as_trigger(reader::read_record(rest, graphql_spec()));
    case TriggerKind::Http:
      return as_trigger(reader::read_record(rest, http_spec()));
    case TriggerKind::LongRunning:
      return as_trigger(reader::read_record(rest, long_running_spec()));
    case TriggerKind::Cronjob:
      return as_trigger(reader::read_record(rest, cron_spec()));
    case TriggerKind::Job:
      return as_trigger(reader::read_record(rest, job_spec()));
  }
  // Reached only if the variant matches no case, which would mean that the tag table and the enum
  // have drifted apart.
  return std::unexpected(reader::custom("unreachable trigger kind", value.pos));
}

ReadResult<std::vector<Trigger>> read_trigger_list(const Value& value) {
  return reader::read_list<Trigger>(value, read_trigger);
}

// ---------------------------------------------------------------------------------------------
// Field checks

void validate(const GraphQl& t, std::string_view prefix, Messages& m) {
  // Field names join the prefix, the tag and the field, so a prefix of "t" gives "t.graphql.path".
  // The other checks follow the same pattern.
  check_text_field(t.path, rules::kMax1024, fmt::format("{}.graphql.path", prefix), m);
  check_text_field(t.schema, rules::kMax1024, fmt::format("{}.graphql.schema", prefix), m);
}

void validate(const Http& t, std::string_view prefix, Messages& m) {
  std::string path = fmt::format("{}.http.path", prefix);
  check_text_field(t.path, rules::kMax16384, path, m);
  // A second rule on the same field under the same name. The first check does not stop this one,
  // so a path that breaks both rules is tested against both.
  check_text_field(t.path, rules::kStartsWithSlash, path, m);
  check_text_field(t.method, rules::kMax7, fmt::format("{}.http.method", prefix), m);
  if (t.cors) {
    // Shared by the two header and origin lists. It checks the number of entries first, then the
    // text of each one, whatever the count check found.
    auto check_list = [&](const std::vector<std::string>& list, std::string_view field) {
      std::string name = fmt::format("{}.http.cors.{}", prefix, field);
      check_entry_count(list.size(), name, m);
      for (std::size_t i = 0; i < list.size(); ++i)
        check_text_field(list[i], rules::kMax1024, indexed_name(name, i), m);
    };
    check_list(t.cors->allow_headers, "allow_headers");
    check_list(t.cors->allow_origin, "allow_origin");
  }
}

void validate(const LongRunning& t, std::string_view prefix, Messages& m) {
  // An absent domain is valid and gets no check.
  if (t.domain) check_text_field(*t.domain, rules::kMax64, fmt::format("{}.long-running.domain", prefix), m);
}

void validate(const CronJob& t, std::string_view prefix, Messages& m) {
  check_text_field(t.schedule, rules::kMax1024, fmt::format("{}.cron.schedule", prefix), m);
  // The timeout is required for cron and is therefore tested unconditionally; the job version
  // tests it only when present.
  check_number_field(t.timeout, rules::kMax43200, fmt::format("{}.cron.timeout", prefix), m);
}

void validate(const Job& t, std::string_view prefix, Messages& m) {
  if (t.timeout) check_number_field(*t.timeout, rules::kMax43200, fmt::format("{}.job.timeout", prefix), m);
}

void Trigger::validate(std::string_view prefix, Messages& messages) const {
  // The config:: qualifier is required: inside this member function, a plain validate would find
  // Trigger::validate and hide the free functions. Overload resolution then picks the check for
  // the stored type.
  std::visit([&](const auto& t) { config::validate(t, prefix, messages); }, value);
}

// ---------------------------------------------------------------------------------------------
// JSON

nlohmann::ordered_json cors_to_json(const CorsTrigger& cors) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of keys in
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["allow_origin"] = cors.allow_origin;
  out["allow_headers"] = cors.allow_headers;
  return out;
}

nlohmann::ordered_json trigger_to_json(const Trigger& trigger) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Assigned before the visit so that "type" comes first in the object.
  out["type"] = trigger_tag(trigger.kind());
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, GraphQl>) {
          out["path"] = t.path;
          out["schema"] = t.schema;
        } else if constexpr (std::is_same_v<T, Http>) {
          out["path"] = t.path;
          // Upper case is applied only on output. The trigger keeps the method as it was written,
          // and debug_string shows that form.
          out["method"] = to_upper(t.method);
          // An absent cors is written as an explicit null, whereas an absent domain below leaves
          // its key out. Both arms must be JSON values for the conditional to have a single type.
          out["cors"] = t.cors ? cors_to_json(*t.cors) : nlohmann::ordered_json(nullptr);
        } else if constexpr (std::is_same_v<T, LongRunning>) {
          if (t.domain) out["domain"] = *t.domain;
        } else if constexpr (std::is_same_v<T, CronJob>) {
          out["schedule"] = t.schedule;
          out["timeout"] = t.timeout;
        } else {
          out["timeout"] = t.timeout ? nlohmann::ordered_json(*t.timeout) : nlohmann::ordered_json(nullptr);
          out["allow_parallel"] = t.allow_parallel;
        }
      },
      trigger.value);
  return out;
}

// Renders the trigger as nested type names with named fields. Doubled braces in the format strings
// print as single ones.
std::string debug_string(const Trigger& trigger) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, GraphQl>) {
          return fmt::format("GraphQl(GraphQl {{ path: {}, schema: {} }})", quote(t.path), quote(t.schema));
        } else if constexpr (std::is_same_v<T, Http>) {
          // debug_optional takes the formatter as a function, so the nested text is produced only
          // from an actual cors value.
          auto cors = support::debug_optional(t.cors, [](const CorsTrigger& c) {
            return fmt::format("CorsTrigger {{ allow_origin: {}, allow_headers: {} }}", debug_list(c.allow_origin),
                               debug_list(c.allow_headers));
          });
          return fmt::format("Http(Http {{ path: {}, method: {}, cors: {} }})", quote(t.path), quote(t.method), cors);
        } else if constexpr (std::is_same_v<T, LongRunning>) {
          return fmt::format("LongRunning(LongRunning {{ domain: {} }})",
                             support::debug_optional(t.domain, [](const std::string& d) { return quote(d); }));
        } else if constexpr (std::is_same_v<T, CronJob>) {
          // A schedule of "x" and a timeout of 60 give Cronjob(CronJob { schedule: "x", timeout:
          // 60 }). The outer and inner names differ in case.
          return fmt::format("Cronjob(CronJob {{ schedule: {}, timeout: {} }})", quote(t.schedule), t.timeout);
        } else {
          return fmt::format("Job(Job {{ timeout: {}, allow_parallel: {} }})",
                             support::debug_optional(t.timeout, [](std::int64_t v) { return std::to_string(v); }), t.allow_parallel);
        }
      },
      trigger.value);
}

}  // namespace kelv::config
