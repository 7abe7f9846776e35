/*
 * Reads the JSON bodies of the deploy endpoints straight into the package records, without
 * building a document tree first. The parse functions hand a body and a record reader to
 * read_list; each record reader gives read_record a table of fields, whose callbacks read the
 * values into the output through one shared Cursor. In these tables the flag pair is true, false
 * for plain members and false, true for std::optional ones. Enumerations and typed values have
 * readers of their own, which check names before values. The first failure is passed up at once
 * with its code, sentence and position, and may leave the output partly filled.
 */
#include "kelv-file/deploy_body.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "pull_reader.h"
#include "support/utf8.h"

namespace kelv::file {

namespace {

using namespace pull;

// A unit enumeration: "Name" or {"Name": null}.
Ok read_unit_enum(Cursor& c, std::span<const std::string_view> names, std::string_view expect, std::size_t& index) {
  // Sets index only on a match, so a failed read leaves the caller's value alone. The position
  // passed in is where the name began, so the error points at the name and not behind it.
  auto match = [&](const std::string& name, std::size_t at) -> Ok {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return {};
      }
    }
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)), at});
  };
  int p = c.peek();
  if (p == '"') {
    std::size_t at = c.pos();
    auto s = c.string();
    if (!s) return std::unexpected(s.error());
    return match(*s, at);
  }
  if (p == '{') {
    // A successful enter is paired with one leave on the way out. The error returns skip leave,
    // because a failure ends the whole read.
    if (auto e = c.enter(); !e) return e;
    ++c.pos();
    if (c.peek() != '"') return std::unexpected(c.unexpected("a string key"));
    std::size_t at = c.pos();
    auto s = c.string();
    if (!s) return std::unexpected(s.error());
    // The name is checked before the value, so {"V9": 1} is reported as an unknown variant and not
    // as a wrong value type.
    if (auto m = match(*s, at); !m) return m;
    if (auto e = c.expect(':', "`:`"); !e) return e;
    // The first letter separates a value of another type, reported as an invalid type, from a
    // misspelt null, which literal refuses.
    if (c.peek() != 'n') return std::unexpected(c.invalid_type("unit variant"));
    if (auto e = c.literal("null"); !e) return e;
    if (auto e = c.expect('}', "`}`"); !e) return e;
    c.leave();
    return {};
  }
  return std::unexpected(c.invalid_type(expect));
}

Ok read_target_triple(Cursor& c, TargetTriple& out) {
  // The peek is needed for its effect: it moves the cursor over white space to the value, so a bad
  // triple is reported where its text begins.
  std::size_t at = c.peek() >= 0 ? c.pos() : c.pos();
  std::string text;
  if (auto r = read_text(c, text); !r) return r;
  auto t = TargetTriple::parse(text);
  // Any text is accepted as JSON first and judged by the triple parser afterwards; the parser's
  // own sentence becomes the message.
  if (!t) return std::unexpected(Fail{KelvFileErrorCode::InvalidTargetTriple, t.error().display(), at});
  out = std::move(*t);
  return {};
}

Ok read_optional_target_triple(Cursor& c, std::optional<TargetTriple>& out) {
  // TargetTriple has no public default constructor, so the temporary starts from an arbitrary
  // valid triple. The optional is set only after a successful read.
  TargetTriple t = TargetTriple::wasip2();
  if (auto r = read_target_triple(c, t); !r) return r;
  out = std::move(t);
  return {};
}

// Reads an object with exactly one key, the kind name, whose position in kEnvKindNames selects how
// the value is read. A key at index 5 with the value 8080 gives U16(8080).
Ok read_env_value(Cursor& c, ApplicationEnvValue& out) {
  int p = c.peek();
  if (p != '{') return std::unexpected(c.invalid_type("enum ApplicationEnvValue"));
  if (auto e = c.enter(); !e) return e;
  ++c.pos();
  if (c.peek() != '"') {
    // A negative peek means the text has ended, which is reported apart from wrong text. An empty
    // object {} takes the other return.
    if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected a value with exactly one key"));
  }
  std::size_t at = c.pos();
  auto name = c.string();
  if (!name) return std::unexpected(name.error());
  std::size_t kind = 0;
  while (kind < kEnvKindNames.size() && kEnvKindNames[kind] != *name) ++kind;
  // The search stops at the table size when no name matched, so past this check the kind is a
  // valid index.
  if (kind == kEnvKindNames.size()) {
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", *name, expected_names(kEnvKindNames)),
                                at});
  }
  if (auto e = c.expect(':', "`:`"); !e) return e;
  Ok r;
  // The case numbers are positions in kEnvKindNames and must change together with that table. Most
  // cases assign the output even when the read failed; that is harmless because r is tested after
  // the switch, before success can be returned.
  switch (kind) {
    case 0: {
      std::int8_t v = 0;
      r = read_integer(c, v, "i8");
      out = ApplicationEnvValue::s8(v);
      break;
    }
    case 1: {
      std::int16_t v = 0;
      r = read_integer(c, v, "i16");
      out = ApplicationEnvValue::s16(v);
      break;
    }
    case 2: {
      std::int32_t v = 0;
      r = read_integer(c, v, "i32");
      out = ApplicationEnvValue::s32(v);
      break;
    }
    case 3: {
      std::int64_t v = 0;
      r = read_integer(c, v, "i64");
      out = ApplicationEnvValue::s64(v);
      break;
    }
    case 4: {
      std::uint8_t v = 0;
      r = read_integer(c, v, "u8");
      out = ApplicationEnvValue::u8(v);
      break;
    }
    case 5: {
      std::uint16_t v = 0;
      r = read_integer(c, v, "u16");
      out = ApplicationEnvValue::u16(v);
      break;
    }
    case 6: {
      std::uint32_t v = 0;
      r = read_integer(c, v, "u32");
      out = ApplicationEnvValue::u32(v);
      break;
    }
    case 7: {
      std::uint64_t v = 0;
      r = read_integer(c, v, "u64");
      out = ApplicationEnvValue::u64(v);
      break;
    }
    case 8:
    case 9: {
      int q = c.peek();
      // Only a minus sign or a digit can start a JSON number, so a string or null here is reported
      // as a wrong type instead of a badly written number.
      if (q != '-' && !(q >= '0' && q <= '9')) {
        r = std::unexpected(c.invalid_type(kind == 8 ? "f32" : "f64"));
        break;
      }
      auto n = c.number();
      if (!n) return std::unexpected(n.error());
      // Both kinds are read as a double, and f32 is then narrowed to float. A whole number such as
      // 2 is accepted as well and gives 2.0.
      out = kind == 8 ? ApplicationEnvValue::f32(static_cast<float>(n->as_double()))
                      : ApplicationEnvValue::f64(n->as_double());
      break;
    }
    case 10: {
      std::size_t char_at = c.pos();
      std::string s;
      r = read_text(c, s);
      if (!r) break;
      char32_t cp = 0;
      std::size_t n = s.empty() ? 0 : support::utf8::decode(s, 0, &cp);
      // The decoded length must cover the whole string, so exactly one code point is accepted. A
      // two-byte letter gives n = 2 with size 2 and passes; "ab" gives n = 1 with size 2 and is
      // refused, as is the empty string with n = 0.
      if (n == 0 || n != s.size()) {
        return std::unexpected(Fail{KelvFileErrorCode::InvalidValue,
                                    fmt::format("invalid value: string \"{}\", expected a character", escape_text(s)),
                                    char_at});
      }
      out = ApplicationEnvValue::character(cp);
      break;
    }
    case 11: {
      std::string s;
      r = read_text(c, s);
      out = ApplicationEnvValue::string(std::move(s));
      break;
    }
    // Only the last kind, Bool, is left here, since unknown names were refused above.
    default: {
      bool b = false;
      r = read_bool(c, b);
      out = ApplicationEnvValue::boolean(b);
      break;
    }
  }
  if (!r) return r;
  // The object must close after its single pair. A comma and a second kind end in the Malformed
  // error below.
  if (c.eat('}')) {
    c.leave();
    return {};
  }
  if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
  return std::unexpected(
      c.fail(KelvFileErrorCode::Malformed, "expected `}` after the single key of an environment value"));
}

// The table is a record with the single field env, which holds an object from variable name to
// typed value. The names are free text, so the inner object is read by its own loop and not
// through a field table.
Ok read_env_table(Cursor& c, ApplicationEnvTable& out) {
  const Field fields[] = {{"env", true, false, [&](Cursor& cc) -> Ok {
                             if (cc.peek() != '{') return std::unexpected(cc.invalid_type("a map"));
                             if (auto e = cc.enter(); !e) return e;
                             ++cc.pos();
                             // Drops what the output held before, so the result has only the names
                             // of this text.
                             out.env.clear();
                             // The empty map is closed here. Inside the loop a name must follow
                             // each comma, so a trailing comma is refused.
                             if (!cc.eat('}')) {
                               while (true) {
                                 if (cc.peek() != '"') return std::unexpected(cc.unexpected("a string key"));
                                 auto name = cc.string();
                                 if (!name) return std::unexpected(name.error());
                                 if (auto e = cc.expect(':', "`:`"); !e) return e;
                                 ApplicationEnvValue v;
                                 if (auto r = read_env_value(cc, v); !r) return r;
                                 out.env.insert_or_assign(std::move(*name), std::move(v));  // a later name replaces
                                 if (cc.eat(',')) continue;
                                 if (cc.eat('}')) break;
                                 return std::unexpected(cc.unexpected("`,` or `}`"));
                               }
                             }
                             cc.leave();
                             return {};
                           }}};
  // The element count in the text is written by hand here and in the other record readers, so
  // adding a field means changing it too.
  return read_record(c, "struct ApplicationEnvTable", "struct ApplicationEnvTable with 1 element", fields);
}

// Shared by both records: the metadata has plain capabilities, while the application creates its
// optional value just before calling this.
Ok read_capabilities(Cursor& c, V1Capabilities& out) {
  const Field fields[] = {{"allowed_outgoing_urls", true, false,
                           [&](Cursor& cc) { return read_text_list(cc, out.allowed_outgoing_urls); }}};
  return read_record(c, "struct Capabilities", "struct Capabilities with 1 element", fields);
}

Ok read_scaling(Cursor& c, V1Scaling& out) {
  // The callbacks capture the output by reference and run inside read_record, so neither they nor
  // the table may be kept after it returns. All four limits are optional.
  const Field fields[] = {
      {"max_parallel", false, true, [&](Cursor& cc) { return read_optional_i64(cc, out.max_parallel); }},
      {"max_memory", false, true, [&](Cursor& cc) { return read_optional_text(cc, out.max_memory); }},
      {"max_cpu", false, true, [&](Cursor& cc) { return read_optional_i64(cc, out.max_cpu); }},
      {"timeout", false, true, [&](Cursor& cc) { return read_optional_text(cc, out.timeout); }},
  };
  return read_record(c, "struct Scaling", "struct Scaling with 4 elements", fields);
}

// The order must match the case numbers in read_trigger_kind.
constexpr std::string_view kTriggerKinds[] = {"GraphQl", "Http", "LongRunning", "Cronjob", "Job"};

// Reads an object whose single key is the kind and whose value is that kind's record: {"Job":
// {"timeout": 30, "allow_parallel": false}} gives a Job with timeout 30. The local record of the
// chosen kind is filled first and then moved into the variant.
Ok read_trigger_kind(Cursor& c, V1Trigger& out) {
  int p = c.peek();
  if (p == '"') {
    std::size_t at = c.pos();
    auto s = c.string();
    if (!s) return std::unexpected(s.error());
    // A bare string is never a valid trigger, as each kind carries fields. The search only picks
    // the error: "Http" is a wrong type, while an unlisted name is an unknown variant.
    for (auto k : kTriggerKinds) {
      if (k == *s) {
        return std::unexpected(
            Fail{KelvFileErrorCode::InvalidType, "invalid type: unit variant, expected struct variant", at});
      }
    }
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", *s, expected_names(kTriggerKinds)),
                                at});
  }
  if (p != '{') {
    if (p < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected value"));
  }
  if (auto e = c.enter(); !e) return e;
  ++c.pos();
  if (c.peek() != '"') {
    if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
    return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected value"));
  }
  std::size_t at = c.pos();
  auto name = c.string();
  if (!name) return std::unexpected(name.error());
  std::size_t kind = 0;
  while (kind < std::size(kTriggerKinds) && kTriggerKinds[kind] != *name) ++kind;
  // Refuses an unlisted kind before its value is looked at, with the position of the key.
  if (kind == std::size(kTriggerKinds)) {
    return std::unexpected(Fail{KelvFileErrorCode::UnknownVariant,
                                fmt::format("unknown variant `{}`, expected {}", *name, expected_names(kTriggerKinds)),
                                at});
  }
  if (auto e = c.expect(':', "`:`"); !e) return e;
  Ok r;
  switch (kind) {
    case 0: {
      GraphQl g;
      const Field f[] = {{"path", true, false, [&](Cursor& cc) { return read_text(cc, g.path); }},
                         {"schema", true, false, [&](Cursor& cc) { return read_text(cc, g.schema); }}};
      r = read_record(c, "struct GraphQl", "struct GraphQl with 2 elements", f);
      out = std::move(g);
      break;
    }
    case 1: {
      Http h;
      // The cors value is created at the moment its callback runs, so without that call h.cors
      // stays unset.
      const Field f[] = {{"path", true, false, [&](Cursor& cc) { return read_text(cc, h.path); }},
                         {"method", true, false, [&](Cursor& cc) { return read_text(cc, h.method); }},
                         {"cors", false, true, [&](Cursor& cc) { return read_cors(cc, h.cors.emplace()); }}};
      r = read_record(c, "struct Http", "struct Http with 3 elements", f);
      out = std::move(h);
      break;
    }
    case 2: {
      LongRunning l;
      const Field f[] = {{"domain", false, true, [&](Cursor& cc) { return read_optional_text(cc, l.domain); }}};
      r = read_record(c, "struct LongRunning", "struct LongRunning with 1 element", f);
      out = std::move(l);
      break;
    }
    case 3: {
      CronJob j;
      const Field f[] = {{"schedule", true, false, [&](Cursor& cc) { return read_text(cc, j.schedule); }},
                         {"timeout", true, false, [&](Cursor& cc) { return read_i64(cc, j.timeout); }}};
      r = read_record(c, "struct CronJob", "struct CronJob with 2 elements", f);
      out = std::move(j);
      break;
    }
    // Index 4, Job, is the only one left after the check on the name.
    default: {
      Job j;
      const Field f[] = {{"timeout", true, false, [&](Cursor& cc) { return read_i64(cc, j.timeout); }},
                         {"allow_parallel", true, false, [&](Cursor& cc) { return read_bool(cc, j.allow_parallel); }}};
      r = read_record(c, "struct Job", "struct Job with 2 elements", f);
      out = std::move(j);
      break;
    }
  }
  // The record's own error comes first; only after a good record is the closing brace of the outer
  // object looked for.
  if (!r) return r;
  if (c.eat('}')) {
    c.leave();
    return {};
  }
  if (c.peek() < 0) return std::unexpected(c.fail(KelvFileErrorCode::EndOfInput, "EOF while parsing a value"));
  return std::unexpected(c.fail(KelvFileErrorCode::Malformed, "expected `}` after the single key of a trigger kind"));
}

// The list entry wraps the kind object in one more record, so a full entry reads {"trigger":
// {"Job": {...}}}.
Ok read_trigger(Cursor& c, Trigger& out) {
  const Field fields[] = {{"trigger", true, false, [&](Cursor& cc) { return read_trigger_kind(cc, out.trigger); }}};
  return read_record(c, "struct Trigger", "struct Trigger with 1 element", fields);
}

Ok read_triggers(Cursor& c, std::vector<Trigger>& out) {
  return read_array(c, out, read_trigger);
}

// The module: an array of byte values, decoded into a vector reserved at its exact length.
Ok read_module_bytes(Cursor& c, std::vector<std::uint8_t>& out) {
  if (c.peek() != '[') return std::unexpected(c.invalid_type("a sequence"));
  if (auto e = c.enter(); !e) return e;
  std::string_view in = c.input();
  // A reference to the cursor's own position: moving it in the fast path below moves the cursor,
  // so eat and read_integer go on from there.
  std::size_t& pos = c.pos();
  ++pos;
  out.clear();
  // Elements are numbers, so the first closing bracket ends a well-formed array. The count only
  // sizes the buffer and cannot exceed the text length: "1,22,3" has two commas and reserves three
  // bytes. Malformed text merely gives a wrong estimate, and the loop below still decides what is
  // accepted.
  if (std::size_t close = in.find(']', pos); close != std::string_view::npos) {
    const char* begin = in.data() + pos;
    const char* end = in.data() + close;
    std::size_t commas = 0;
    // The step after each hit moves past the comma. If that reaches the end, the length is 0 and
    // memchr returns null, which stops the loop.
    for (const char* p = begin;
         (p = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
      ++commas;
    out.reserve(commas + 1);
  }
  if (c.eat(']')) {
    c.leave();
    return {};
  }
  while (true) {
    c.ws();
    // Fast path: up to three digits followed by a separator.
    std::size_t p = pos;
    unsigned value = 0;
    std::size_t n = 0;
    // Taking up to four digits lets a longer number show itself as n = 4, and keeps the value at
    // 9999 or less, so it cannot overflow.
    while (p < in.size() && n < 4 && in[p] >= '0' && in[p] <= '9') {
      value = value * 10 + static_cast<unsigned>(in[p] - '0');
      ++p;
      ++n;
    }
    // Accepts only a complete number from 0 to 255 without a leading zero. For "255," n is 3 and
    // the next character is a comma, so it passes; 256, 007, 1e2 and -1 all fall to the slow path.
    bool plain = n >= 1 && n <= 3 && value <= 255 && !(n > 1 && in[pos] == '0') &&
                 (p >= in.size() || (in[p] != '.' && in[p] != 'e' && in[p] != 'E' && !(in[p] >= '0' && in[p] <= '9')));
    if (plain) {
      out.push_back(static_cast<std::uint8_t>(value));
      pos = p;
    } else {
      // The position has not moved yet, so the general reader sees the number from its start and
      // settles both the result and the error.
      std::uint8_t b = 0;
      if (auto r = read_integer<std::uint8_t>(c, b, "u8"); !r) return r;
      out.push_back(b);
    }
    // After a comma the loop expects another number, so "[1,]" goes to read_integer with the
    // closing bracket in front of it.
    if (c.eat(',')) continue;
    if (c.eat(']')) break;
    return std::unexpected(c.unexpected("`,` or `]`"));
  }
  c.leave();
  return {};
}

Ok read_file_version(Cursor& c, FileVersion& out) {
  constexpr std::string_view names[] = {"V1"};
  std::size_t i = 0;
  // With a single known name, success alone settles the version and the index is not needed. A
  // second version would have to be mapped from it.
  if (auto r = read_unit_enum(c, names, "enum FileVersion", i); !r) return r;
  out = FileVersion::V1;
  return {};
}

Ok read_wasmtype(Cursor& c, Wasmtype& out) {
  constexpr std::string_view names[] = {"Core", "Component"};
  std::size_t i = 0;
  if (auto r = read_unit_enum(c, names, "enum Wasmtype", i); !r) return r;
  // After a successful read the index is 0 or 1, following the order of the names above.
  out = i == 0 ? Wasmtype::Core : Wasmtype::Component;
  return {};
}

// Limits and capabilities are plain members here, unlike in the application record, where scaling
// and capabilities are optional. Of the two triples only target_triple may be unset.
Ok read_metadata(Cursor& c, KelvApplicationMetadata& m) {
  const Field fields[] = {
      {"name", true, false, [&](Cursor& cc) { return read_text(cc, m.name); }},
      {"hash", true, false, [&](Cursor& cc) { return read_text(cc, m.hash); }},
      {"max_parallel", true, false, [&](Cursor& cc) { return read_i64(cc, m.max_parallel); }},
      {"max_memory", true, false, [&](Cursor& cc) { return read_text(cc, m.max_memory); }},
      {"max_cpu", true, false, [&](Cursor& cc) { return read_i64(cc, m.max_cpu); }},
      {"timeout", true, false, [&](Cursor& cc) { return read_text(cc, m.timeout); }},
      {"envs", true, false, [&](Cursor& cc) { return read_env_table(cc, m.envs); }},
      {"capabilities", true, false, [&](Cursor& cc) { return read_capabilities(cc, m.capabilities); }},
      {"regions", true, false, [&](Cursor& cc) { return read_text_list(cc, m.regions); }},
      {"triggers", true, false, [&](Cursor& cc) { return read_triggers(cc, m.triggers); }},
      {"version", true, false, [&](Cursor& cc) { return read_text(cc, m.version); }},
      {"wasmtype", true, false, [&](Cursor& cc) { return read_wasmtype(cc, m.wasmtype); }},
      {"target_triple", false, true, [&](Cursor& cc) { return read_optional_target_triple(cc, m.target_triple); }},
      {"pipeline_id", true, false, [&](Cursor& cc) { return read_text(cc, m.pipeline_id); }},
      {"target_wasi_version", true, false, [&](Cursor& cc) { return read_target_triple(cc, m.target_wasi_version); }},
  };
  return read_record(c, "struct KelvApplicationMetadata", "struct KelvApplicationMetadata with 15 elements", fields);
}

// The optional capabilities and scaling are created by their callbacks just before they are
// filled, so a failure inside one leaves it set but incomplete. The module goes through
// read_module_bytes, which handles a long run of small numbers with less work than the general
// integer reader.
Ok read_application(Cursor& c, KelvApplication& a) {
  const Field fields[] = {
      {"file_version", true, false, [&](Cursor& cc) { return read_file_version(cc, a.file_version); }},
      {"correlation_id", true, false, [&](Cursor& cc) { return read_text(cc, a.correlation_id); }},
      {"name", true, false, [&](Cursor& cc) { return read_text(cc, a.name); }},
      {"application_version", true, false, [&](Cursor& cc) { return read_text(cc, a.application_version); }},
      {"application_env_table", true, false, [&](Cursor& cc) { return read_env_table(cc, a.application_env_table); }},
      {"capabilities", false, true, [&](Cursor& cc) { return read_capabilities(cc, a.capabilities.emplace()); }},
      {"triggers", true, false, [&](Cursor& cc) { return read_triggers(cc, a.triggers); }},
      {"scaling", false, true, [&](Cursor& cc) { return read_scaling(cc, a.scaling.emplace()); }},
      {"regions", true, false, [&](Cursor& cc) { return read_text_list(cc, a.regions); }},
      {"target_triple", false, true, [&](Cursor& cc) { return read_optional_target_triple(cc, a.target_triple); }},
      {"compiled_application", true, false, [&](Cursor& cc) { return read_module_bytes(cc, a.compiled_application); }},
      {"target_wasi_version", true, false, [&](Cursor& cc) { return read_target_triple(cc, a.target_wasi_version); }},
  };
  return read_record(c, "struct KelvApplication", "struct KelvApplication with 12 elements", fields);
}

Ok read_non_compiled(Cursor& c, KelvNonCompiledApplicationData& d) {
  const Field fields[] = {
      {"appplication_metadata", true, false, [&](Cursor& cc) { return read_metadata(cc, d.appplication_metadata); }},
      {"application", true, false, [&](Cursor& cc) { return read_application(cc, d.application); }},
  };
  return read_record(c, "struct KelvNonCompiledApplicationData",
                     "struct KelvNonCompiledApplicationData with 2 elements", fields);
}

// Views the same bytes as characters without copying, so the body must outlive the view.
std::string_view as_text(std::span<const std::uint8_t> body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

// The list is returned only as a whole: either the records or the JsonReadError of the refused
// text.
std::expected<std::vector<KelvApplicationMetadata>, JsonReadError> parse_application_metadata_list(
    std::string_view body) {
  return read_list<KelvApplicationMetadata>(body, &read_metadata);
}

std::expected<std::vector<KelvNonCompiledApplicationData>, JsonReadError> parse_non_compiled_application_list(
    std::string_view body) {
  return read_list<KelvNonCompiledApplicationData>(body, &read_non_compiled);
}

std::expected<std::vector<KelvApplicationMetadata>, JsonReadError> parse_application_metadata_list(
    std::span<const std::uint8_t> body) {
  // The view selects the text overload, so both forms of a body go through the same reader.
  return parse_application_metadata_list(as_text(body));
}

std::expected<std::vector<KelvNonCompiledApplicationData>, JsonReadError> parse_non_compiled_application_list(
    std::span<const std::uint8_t> body) {
  return parse_non_compiled_application_list(as_text(body));
}

std::string write_capabilities_json(const V1Capabilities& capabilities) {
  nlohmann::json urls = capabilities.allowed_outgoing_urls;
  // The key is written by hand and only the list goes through the JSON library: compact, with
  // non-ASCII text kept as it is and invalid UTF-8 replaced instead of thrown on. An empty list
  // gives {"allowed_outgoing_urls":[]}, a form that read_capabilities accepts.
  return "{\"allowed_outgoing_urls\":" + urls.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

}  // namespace kelv::file
