/*
 * Converts stored triggers between JSON text and their typed records. Reading accepts two forms of
 * a trigger, an object with a `ty` key and an array that starts with the kind's name. The kind is
 * found first, because it decides which table of fields is used, and those fields are then read
 * straight into a local record. Writing produces the object form only.
 */
#include "kelv-file/stored_trigger.h"

#include <fmt/format.h>

#include "pull_reader.h"

namespace kelv::file {
namespace {

using namespace pull;

// Used only for the text of the unknown-variant error. A new kind needs an entry here as well as
// its own branch in read_one.
constexpr std::string_view kStoredKinds[] = {"Http", "Cronjob", "LongRunning", "Job"};

// The kind's name of the stored object at the cursor (`{`): its `ty`, wherever it stands among the
// keys. The object is read once as a record of that one key (the others skipped, a second `ty`
// refused) and the cursor is put back at its start, so that its fields are read afterwards.
Ok object_kind(Cursor& c, std::string& kind, std::size_t& kind_at) {
  // Remembered because finding the kind consumes the whole object, which read_one then has to read
  // again for its fields.
  const std::size_t start = c.pos();
  const Field tag[] = {{"ty", true, false, [&](Cursor& cc) -> Ok {
                          if (cc.peek() != '"') return std::unexpected(cc.invalid_type("variant identifier"));
                          // Taken before read_text moves the cursor, so that an unknown kind is
                          // reported at its name.
                          kind_at = cc.pos();
                          return read_text(cc, kind);
                        }}};
  if (auto r = read_record(c, "internally tagged enum Trigger", "", tag); !r) return r;
  c.pos() = start;
  return {};
}

// The fields of the array form after its kind name; a count other than the kind's is refused
// with the count the array holds.
Ok positional_fields(Cursor& c, std::span<const Field> fields, std::string_view length_text) {
  const std::size_t start = c.pos();
  // The error is placed where the fields begin, right after the kind name, whichever element
  // revealed the wrong count. The count leaves out the kind name itself.
  auto wrong_length = [&](std::size_t count) {
    return std::unexpected(Fail{KelvFileErrorCode::InvalidLength,
                                fmt::format("invalid length {}, expected {}", count, length_text), start});
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The array ended early. ["Http","/","a","GET"] stops at i = 3 and reports length 3, since
    // `cors` has to be present in this form, if only as null.
    if (c.peek() == ']') return wrong_length(i);
    if (auto e = c.expect(',', "`,` or `]`"); !e) return e;
    // A null leaves the target at its initial value and the field's reader is not called, so an
    // optional such as `cors` stays empty.
    if (fields[i].nullable && c.peek() == 'n') {
      if (auto e = c.literal("null"); !e) return e;
    } else if (auto r = fields[i].read(c); !r) {
      return r;
    }
  }
  std::size_t count = fields.size();
  // Surplus values are skipped but counted, so that the message gives the true length:
  // ["Job",1,true,2,3] has 2 fields read, 2 more skipped, and reports 4.
  while (c.eat(',')) {
    if (auto s = c.skip_value(); !s) return s;
    ++count;
  }
  if (count != fields.size()) return wrong_length(count);
  if (auto e = c.expect(']', "`,` or `]`"); !e) return e;
  // Balances the enter() that read_one made before stepping over the `[`.
  c.leave();
  return {};
}

Ok read_one(Cursor& c, StoredTrigger& out) {
  std::string kind;
  std::size_t kind_at = c.pos();
  const bool positional = c.peek() == '[';
  if (c.peek() == '{') {
    if (auto k = object_kind(c, kind, kind_at); !k) return k;
  } else if (positional) {
    if (auto e = c.enter(); !e) return e;
    ++c.pos();
    // An empty array has no kind name, so it is reported like an object without `ty`.
    if (c.peek() == ']') return std::unexpected(c.fail(KelvFileErrorCode::MissingField, "missing field `ty`"));
    if (c.peek() != '"') return std::unexpected(c.invalid_type("variant identifier"));
    kind_at = c.pos();
    auto name = c.string();
    if (!name) return std::unexpected(name.error());
    kind = std::move(*name);
  } else {
    return std::unexpected(c.invalid_type("internally tagged enum Trigger"));
  }
  // Each kind's fields end with `ty`, already read: the object form takes it as a known key (so a
  // second one is refused), the array form has it in front and reads only the others.
  auto read_fields = [&](std::span<const Field> fields, std::string_view length_text) -> Ok {
    // Drops the last entry, so `tag` must stay at the end of each table below. For Job, 3 entries
    // become the 2 that the array holds after its name.
    if (positional) return positional_fields(c, fields.first(fields.size() - 1), length_text);
    return read_record(c, "internally tagged enum Trigger", length_text, fields);
  };
  const Field tag{"ty", false, false, [](Cursor& cc) { return cc.skip_value(); }};
  if (kind == "Http") {
    // The readers in the table capture this record by reference and fill it in place, so it has to
    // be declared before them and outlive the read.
    StoredHttp h;
    const Field f[] = {{"path", true, false, [&](Cursor& cc) { return read_text(cc, h.path); }},
                       {"domain", true, false, [&](Cursor& cc) { return read_text(cc, h.domain); }},
                       {"method", true, false, [&](Cursor& cc) { return read_text(cc, h.method); }},
                       {"cors", false, true, [&](Cursor& cc) { return read_cors(cc, h.cors.emplace()); }},
                       tag};
    if (auto r = read_fields(f, "struct variant Trigger::Http with 4 elements"); !r) return r;
    // Assigned only after all fields were read, so a failure leaves `out` as it was. The other
    // kinds do the same.
    out = std::move(h);
    return {};
  }
  if (kind == "Cronjob") {
    StoredCronjob j;
    const Field f[] = {{"schedule", true, false, [&](Cursor& cc) { return read_text(cc, j.schedule); }},
                       {"timeout", true, false, [&](Cursor& cc) { return read_i64(cc, j.timeout); }},
                       tag};
    if (auto r = read_fields(f, "struct variant Trigger::Cronjob with 2 elements"); !r) return r;
    out = std::move(j);
    return {};
  }
  if (kind == "LongRunning") {
    StoredLongRunning l;
    const Field f[] = {{"domain", false, true, [&](Cursor& cc) { return read_optional_text(cc, l.domain); }}, tag};
    if (auto r = read_fields(f, "struct variant Trigger::LongRunning with 1 element"); !r) return r;
    out = std::move(l);
    return {};
  }
  if (kind == "Job") {
    StoredJob j;
    const Field f[] = {{"timeout", true, false, [&](Cursor& cc) { return read_i64(cc, j.timeout); }},
                       {"allow_parallel", true, false, [&](Cursor& cc) { return read_bool(cc, j.allow_parallel); }},
                       tag};
    if (auto r = read_fields(f, "struct variant Trigger::Job with 2 elements"); !r) return r;
    out = std::move(j);
    return {};
  }
  // Reached when no branch matched. kind_at points at the kind name in both forms.
  return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                              fmt::format("unknown variant `{}`, expected {}", kind, expected_names(kStoredKinds)),
                              kind_at});
}

}  // namespace

std::expected<std::vector<StoredTrigger>, JsonReadError> read_stored_triggers(std::string_view text) {
  return read_list<StoredTrigger>(text, &read_one);
}

// Optional parts that are empty are left out rather than written as null. ordered_json keeps the
// keys in insertion order, so `ty` comes first.
nlohmann::ordered_json stored_trigger_to_json(const StoredTrigger& trigger) {
  using O = nlohmann::ordered_json;
  return std::visit(
      [](const auto& t) -> O {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, StoredHttp>) {
          O o{{"ty", "Http"}, {"path", t.path}, {"domain", t.domain}, {"method", t.method}};
          if (t.cors) o["cors"] = O{{"allow_origin", t.cors->allow_origin}, {"allow_headers", t.cors->allow_headers}};
          return o;
        } else if constexpr (std::is_same_v<T, StoredCronjob>) {
          return O{{"ty", "Cronjob"}, {"schedule", t.schedule}, {"timeout", t.timeout}};
        } else if constexpr (std::is_same_v<T, StoredLongRunning>) {
          O o{{"ty", "LongRunning"}};
          if (t.domain) o["domain"] = *t.domain;
          return o;
        } else {
          return O{{"ty", "Job"}, {"timeout", t.timeout}, {"allow_parallel", t.allow_parallel}};
        }
      },
      trigger);
}

}  // namespace kelv::file
