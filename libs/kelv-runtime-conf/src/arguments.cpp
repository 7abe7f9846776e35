/*
 * Builds a complete RuntimeConfig from the command line, driven by a shared option table instead
 * of code per option. Raw texts are gathered from the arguments first, then from the environment
 * for options still absent; conversion to typed values comes after both, with table defaults
 * filling gaps. The order matters: precedence, the requirement check and the choice to build a
 * storage section all consult the same map of raw texts, which holds no defaults. That map is
 * keyed by the address of a table row, so option_table and section_options must hand out the same
 * row objects on each call.
 */
#include "kelv-runtime-conf/arguments.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "internal.h"
#include "kelv-runtime-conf/options.h"
#include "support/utf8.h"

namespace kelv::runtime_conf {
namespace {

constexpr std::string_view kProgram = "kelv-runtime";
constexpr std::string_view kCommandName = "kelv-runtime-conf";
constexpr std::string_view kAbout = "Kelv Compute Platform";

// Shared by the help lines and the error messages, so an option looks the same in both.
std::string flag_with_value(const OptionSpec& o) {
  if (o.kind == ValueKind::Flag) return fmt::format("--{}", o.long_name);
  if (o.kind == ValueKind::TextList) return fmt::format("--{} [<{}>...]", o.long_name, o.value_name);
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

// Unsigned decimal: digits, at least one, an optional leading "+", within 64 bits.
std::expected<std::uint64_t, std::string> read_unsigned(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  // A lone "+" passes the first empty test and is refused here as a bad digit.
  if (s.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t v = 0;
  // Digits are checked in a pass of their own, so a long text with a stray letter is reported as
  // an invalid digit, not as too large.
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, d = 5 gives a limit equal to v and yields exactly the 64-bit maximum,
    // while d = 6 lowers the limit by one and fails.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    v = v * 10 + d;
  }
  return v;
}

// Signed decimal within 64 bits.
std::expected<std::int64_t, std::string> read_signed(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected("invalid digit found in string");
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    // Negative numbers are built downwards from zero, because the minimum has no positive
    // counterpart in 64 bits: -9223372036854775808 is reached by subtracting the final 8 from
    // -9223372036854775800.
    if (negative) {
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      v = v * 10 + d;
    }
  }
  return v;
}

// Texts as gathered, before any typed reading. The list may be empty: a list option followed by no
// value still gets an entry.
struct RawValue {
  std::vector<std::string> texts;  // one text for single-valued options, several for lists
  bool from_command_line = false;
  bool from_environment = false;
};

}  // namespace

// Converts one text to the Value alternative that the option's kind calls for; given texts and
// default texts both pass through here. On failure it returns just the reason, and
// parse_runtime_arguments adds the option and the offending text.
std::expected<Value, std::string> read_cli_value(const OptionSpec& o, std::string_view text) {
  switch (o.kind) {
    case ValueKind::Text:
      return Value(std::in_place_type<Text>, std::string(text));
    case ValueKind::OptionalText:
      // An empty text still counts as a present value, unlike the empty OptionalText stored for an
      // absent option.
      return Value(std::in_place_type<OptionalText>, std::string(text));
    case ValueKind::OptionalPath:
      if (text.empty()) return std::unexpected("a value is required but an empty path was given");
      return Value(std::in_place_type<OptionalText>, std::string(text));
    case ValueKind::TextList:
      // Wraps the text without splitting it. Lists that were given bypass this reader, so this
      // case serves default texts.
      return Value(std::in_place_type<TextList>, TextList{std::string(text)});
    case ValueKind::U16: {
      // Reading as signed 64-bit first lets -1 or 70000 reach the range message instead of failing
      // as a bad digit or being cut down to 16 bits.
      auto v = read_signed(text);
      if (!v) return std::unexpected(v.error());
      if (*v < 0 || *v > 65535) return std::unexpected(fmt::format("{} must be between 0 and 65535", *v));
      return Value(std::in_place_type<std::uint16_t>, static_cast<std::uint16_t>(*v));
    }
    case ValueKind::Size:
    case ValueKind::U64: {
      auto v = read_unsigned(text);
      if (!v) return std::unexpected(v.error());
      return Value(std::in_place_type<std::uint64_t>, *v);
    }
    case ValueKind::UuidText: {
      auto u = Uuid::parse(text);
      if (!u) return std::unexpected(u.error().display());
      return Value(std::in_place_type<Uuid>, *u);
    }
    case ValueKind::LayerName: {
      auto l = layer_from_display_text(text);
      // The leading newline is a signal to the caller, which then leaves out the ": " separator.
      if (!l) return std::unexpected("\n  [possible values: Filesystem, Memory, S3, Azure]");
      return Value(std::in_place_type<Layer>, *l);
    }
    case ValueKind::ProtocolName: {
      auto p = protocol_from_display_text(text);
      if (!p) return std::unexpected("\n  [possible values: debug, grpc, http]");
      return Value(std::in_place_type<OpenTelemetryEndpoint>, *p);
    }
    case ValueKind::Flag:
      // A flag on the command line is stored as the text "true"; an environment value must be
      // exactly one of these two words, so "1" or "TRUE" is refused.
      if (text == "true") return Value(std::in_place_type<bool>, true);
      if (text == "false") return Value(std::in_place_type<bool>, false);
      return std::unexpected("value was not a boolean; expected `true` or `false`");
  }
  return std::unexpected("unsupported value");
}

// The configuration with nothing given, also used as the starting point for file parsing. Both
// storage sections stay empty, as their presence means that the user configured them.
RuntimeConfig defaults_from_table(const Environment& env) {
  RuntimeConfig c;
  c.s3.reset();
  c.azure_blob_storage.reset();
  for (const auto& o : option_table()) {
    if (o.section == Section::S3 || o.section == Section::AzureBlobStorage) continue;
    if (o.default_text == nullptr) {
      // Without a default text, a list becomes empty and another option becomes an absent
      // optional.
      if (o.kind == ValueKind::TextList)
        o.set(c, Value(std::in_place_type<TextList>));
      else
        o.set(c, Value(std::in_place_type<OptionalText>));
      continue;
    }
    auto v = read_cli_value(o, o.default_text(env));
    if (v) o.set(c, std::move(*v));  // every default text is valid for its reader
  }
  return c;
}

// True for options set by argument or by environment; a value that came from a default does not
// count.
bool ParsedArguments::is_given(std::string_view id) const {
  return std::find(given.begin(), given.end(), id) != given.end();
}

std::string usage_error(std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", message, kProgram);
}

std::string version_text() {
  return fmt::format("{} {}\n", kCommandName, runtime_version());
}

// Renders the option table grouped under headings. Default texts are computed from env, so the
// output can differ between environments.
std::string help_text(const Environment& env) {
  struct Line {
    std::string left;
    std::string right;
  };
  // A vector instead of a map keeps the headings in the order they are first used.
  std::vector<std::pair<std::string, std::vector<Line>>> groups;
  // Finds or creates a group. The returned reference may dangle once another group is added, so
  // use it at once and do not store it.
  auto group = [&](std::string_view heading) -> std::vector<Line>& {
    for (auto& g : groups) {
      if (g.first == heading) return g.second;
    }
    groups.emplace_back(std::string(heading), std::vector<Line>{});
    return groups.back().second;
  };
  auto describe = [&](const OptionSpec& o) {
    std::string right(o.help);
    if (!o.env.empty()) right += fmt::format("{}[env: {}]", right.empty() ? "" : " ", o.env);
    // Defaults of secret options are withheld from the help output, so keep this test when
    // changing the format.
    if (o.default_text != nullptr && !o.secret && o.kind != ValueKind::Flag) {
      std::string d = o.default_text(env);
      if (!d.empty()) right += fmt::format(" [default: {}]", d);
    }
    if (o.kind == ValueKind::LayerName) right += " [possible values: Filesystem, Memory, S3, Azure]";
    if (o.kind == ValueKind::ProtocolName) right += " [possible values: debug, grpc, http]";
    return right;
  };
  // Creates this group up front so that it is printed first, whatever section the table starts
  // with.
  group("Options");
  for (const auto& o : option_table()) {
    if (o.hidden) continue;
    std::string_view heading = help_heading(o.section);
    if (o.id == "config") heading = "Configuration";
    group(heading).push_back({"      " + flag_with_value(o), describe(o)});
    // Help and version have no table row of their own here; they are listed right after verbose,
    // and would vanish from the output if that row were hidden.
    if (o.id == "verbose") {
      group("Options").push_back({"  -h, --help", "Print help"});
      group("Options").push_back({"  -V, --version", "Print version"});
    }
  }
  std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS]\n", kAbout, kProgram);
  for (const auto& [heading, lines] : groups) {
    out += fmt::format("\n{}:\n", heading);
    for (const auto& l : lines) {
      out += l.left + "\n";
      if (!l.right.empty()) out += "          " + l.right + "\n";
    }
  }
  return out;
}

// Returns either the full record or an early exit: status 0 with text for help and version, status
// 2 with a usage error otherwise.
std::expected<ParsedArguments, CommandLineExit> parse_runtime_arguments(std::span<const std::string> args,
                                                                        const Environment& env) {
  auto fail = [](std::string message) { return std::unexpected(CommandLineExit{2, "", usage_error(message)}); };
  for (const auto& a : args) {
    if (!support::utf8::valid(a)) return fail("invalid UTF-8 was detected in one or more arguments");
  }

  // 1. The command line.
  std::map<const OptionSpec*, RawValue> raw;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    // Acts as soon as the token is reached. A malformed number earlier on the line does not
    // prevent help, as values are read later, but an unknown option before it does.
    if (token == "-h" || token == "--help") return std::unexpected(CommandLineExit{0, help_text(env), ""});
    if (token == "-V" || token == "--version") return std::unexpected(CommandLineExit{0, version_text(), ""});
    // No positional arguments exist, so bare words, short options and a lone "--" are all refused.
    if (!token.starts_with("--") || token == "--") {
      return fail(fmt::format("unexpected argument '{}' found", token));
    }
    std::string_view body = std::string_view(token).substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first "=", so "--a=b=c" has the value "b=c". "--a=" yields an empty inline
    // value, which is not the same as having none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const OptionSpec* o = nullptr;
    for (const auto& row : option_table()) {
      if (row.long_name == body) o = &row;
    }
    if (o == nullptr) return fail(fmt::format("unexpected argument '--{}' found", body));
    auto [it, fresh] = raw.try_emplace(o);
    RawValue& rv = it->second;
    // Repeating a list option appends to its earlier texts; a repeat of another kind, flags
    // included, is an error.
    if (!fresh && o->kind != ValueKind::TextList) {
      return fail(fmt::format("the argument '{}' cannot be used multiple times", flag_with_value(*o)));
    }
    rv.from_command_line = true;
    if (o->kind == ValueKind::Flag) {
      if (inline_value) {
        return fail(
            fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *inline_value, o->long_name));
      }
      rv.texts = {"true"};
      continue;
    }
    if (o->kind == ValueKind::TextList) {
      std::vector<std::string> values;
      // Without "=", a list takes the following tokens until one that starts with "-" and is
      // longer than one character. A lone "-" is therefore a value, and taking none at all is
      // allowed.
      if (inline_value) {
        values.push_back(*inline_value);
      } else {
        while (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) values.push_back(args[++i]);
      }
      // Every value is split at each blank, so one value may hold several domains.
      for (const auto& v : values) {
        // "a b" gives two entries, and "a  b" with two blanks gives "a", an empty entry and "b".
        // An empty value gives one empty entry.
        std::size_t start = 0;
        while (true) {
          std::size_t sp = v.find(' ', start);
          rv.texts.push_back(v.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
          if (sp == std::string::npos) break;
          start = sp + 1;
        }
      }
      continue;
    }
    // A single value may begin with one dash, so "-1" is accepted as a value; a token starting
    // with "--" is taken as the next option.
    if (inline_value) {
      rv.texts = {*inline_value};
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      rv.texts = {args[++i]};
    } else {
      return fail(fmt::format("a value is required for '{}' but none was supplied", flag_with_value(*o)));
    }
  }

  // 2. Environment fallbacks.
  for (const auto& o : option_table()) {
    // Arguments win over the environment because options already in the map are skipped. A
    // variable that is set but empty still counts as given.
    if (o.env.empty() || raw.contains(&o)) continue;
    auto v = env.get(o.env);
    if (!v) continue;
    if (!support::utf8::valid(*v)) return fail(fmt::format("invalid UTF-8 in the environment key {}", o.env));
    RawValue rv;
    rv.from_environment = true;
    rv.texts = {*v};
    raw.emplace(&o, std::move(rv));
  }

  // 3. Requirements that keep the storage sections whole.
  std::vector<const OptionSpec*> missing;
  {
    // Follows requires_id transitively: if A requires B and B requires C, giving A alone reports B
    // and C. Since present comes from the raw map, a default does not satisfy a requirement.
    std::set<std::string_view> present;
    for (const auto& [o, rv] : raw) present.insert(o->id);
    std::set<std::string_view> required;
    std::vector<std::string_view> work(present.begin(), present.end());
    while (!work.empty()) {
      std::string_view id = work.back();
      work.pop_back();
      const OptionSpec* o = find_option(id);
      if (o == nullptr || o->requires_id.empty()) continue;
      // Queues an id only on its first insertion, which also ends the walk if requirements form a
      // cycle.
      if (required.insert(o->requires_id).second) work.push_back(o->requires_id);
    }
    for (const auto& o : option_table()) {
      if (required.contains(o.id) && !present.contains(o.id)) missing.push_back(&o);
    }
  }

  // 4. Value readers, in table order, for given values and defaults alike.
  ParsedArguments out;
  out.config = RuntimeConfig{};
  std::map<const OptionSpec*, Value> values;
  for (const auto& o : option_table()) {
    auto it = raw.find(&o);
    if (it != raw.end()) {
      out.given.push_back(o.id);
      // Must come before front() below, because a list given without values has no first text.
      // Such an empty list still replaces the default.
      if (o.kind == ValueKind::TextList) {
        values.emplace(&o, Value(std::in_place_type<TextList>, it->second.texts));
        continue;
      }
      const std::string& text = it->second.texts.front();
      auto v = read_cli_value(o, text);
      if (!v) {
        std::string sep = v.error().starts_with("\n") ? "" : ": ";
        return fail(fmt::format("invalid value '{}' for '{}'{}{}", text, flag_with_value(o), sep, v.error()));
      }
      values.emplace(&o, std::move(*v));
    } else if (o.default_text != nullptr) {
      auto v = read_cli_value(o, o.default_text(env));
      if (v) values.emplace(&o, std::move(*v));
    }
  }
  // Reported after the loop above, so an invalid value takes precedence over a missing option.
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto* o : missing) message += "\n  " + flag_with_value(*o);
    return fail(message);
  }

  // 5. The record, section by section; the storage sections only when one of their options was given.
  RuntimeConfig& c = out.config;
  c.s3.reset();
  c.azure_blob_storage.reset();
  for (Section section : {Section::Top, Section::Server, Section::OpenTelemetry, Section::S3, Section::AzureBlobStorage,
                          Section::Database, Section::Cache}) {
    auto rows = section_options(section);
    if (section == Section::S3 || section == Section::AzureBlobStorage) {
      // Checks the raw map, not values, since a default alone must not bring a storage section
      // into being. One option from the environment is enough.
      bool any = std::any_of(rows.begin(), rows.end(), [&](const OptionSpec* o) { return raw.contains(o); });
      if (!any) continue;
    }
    for (const OptionSpec* o : rows) {
      auto it = values.find(o);
      if (it != values.end()) {
        o->set(c, Value(it->second));
        continue;
      }
      // What remains has neither a given text nor a usable default: optional kinds become absent,
      // lists become empty, and other kinds are an error.
      if (kind_is_optional(o->kind)) {
        o->set(c, Value(std::in_place_type<OptionalText>));
      } else if (o->kind == ValueKind::TextList) {
        o->set(c, Value(std::in_place_type<TextList>));
      } else {
        c.s3.reset();
        c.azure_blob_storage.reset();
        return fail(fmt::format("the following required argument was not provided: {}", o->id));
      }
    }
  }
  return out;
}

}  // namespace kelv::runtime_conf
