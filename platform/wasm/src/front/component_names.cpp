/*
 * Validates the names and version strings of component items and derives the keys under which
 * names count as equal. parse_extern_name chooses a branch from a leading bracket annotation or a
 * colon, checks each part with the kebab and version helpers, and returns an ExternName or an
 * error text. check_attributes needs that parsed result, so it runs second, and it calls the
 * parser again for an `implements` interface. LabelSet::add is separate and keeps state between
 * calls to detect repeated labels. Functions returning std::optional<std::string> report success
 * as nullopt and failure as the message.
 */
#include "component_names.h"

#include <fmt/format.h>

namespace wasm::component::names {

namespace {

// Plain ASCII range tests: the result does not depend on the locale, and bytes outside ASCII
// belong to none of the three classes.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A semantic version: MAJOR.MINOR.PATCH, then optional -pre.release and +build identifiers.
std::expected<void, std::string> check_version(std::string_view v) {
  if (v.empty()) return std::unexpected("empty string");
  std::size_t i = 0;
  // Each pass consumes one number, and only the first two demand a dot after it. After the loop, i
  // is at the end of the input or at the character that must open a pre-release or build part.
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < v.size() && digit(v[i])) ++i;
    if (i == start) {
      if (i == v.size()) return std::unexpected("unexpected end of input");
      return std::unexpected(fmt::format("unexpected character '{}'", v[i]));
    }
    // A lone 0 is allowed, but `1.02.0` fails here because its second number is two digits long
    // and starts with 0.
    if (i - start > 1 && v[start] == '0') return std::unexpected("invalid leading zero");
    if (part < 2) {
      if (i == v.size()) return std::unexpected("unexpected end of input");
      if (v[i] != '.') return std::unexpected(fmt::format("unexpected character '{}'", v[i]));
      ++i;
    }
  }
  // Identifiers: non-empty segments of [0-9A-Za-z-] separated by '.'.
  const auto identifiers = [&](std::string_view ids) -> std::expected<void, std::string> {
    std::size_t start = 0;
    // j runs one past the last character so that the final segment is closed by the same test as
    // the others. An empty list therefore fails at j = 0, which rejects `1.0.0-` and `1.0.0+`.
    for (std::size_t j = 0; j <= ids.size(); ++j) {
      if (j == ids.size() || ids[j] == '.') {
        if (j == start) return std::unexpected("empty identifier segment");
        start = j + 1;
      } else if (!(lower(ids[j]) || upper(ids[j]) || digit(ids[j]) || ids[j] == '-')) {
        return std::unexpected(fmt::format("unexpected character '{}'", ids[j]));
      }
    }
    return {};
  };
  if (i == v.size()) return {};
  std::string_view rest = v.substr(i);
  if (rest[0] == '-') {
    const std::size_t plus = rest.find('+');
    // rest still begins with the hyphen, so the pre-release is plus - 1 characters long. For
    // `1.2.3-rc.1+b5`, rest is `-rc.1+b5`, plus is 5 and the four characters `rc.1` are checked.
    if (auto ok = identifiers(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1)); !ok)
      return ok;
    if (plus == std::string_view::npos) return {};
    rest = rest.substr(plus);
  }
  // Everything after the first plus is build metadata. A second plus is not an identifier
  // character, so it is rejected there.
  if (rest[0] == '+') return identifiers(rest.substr(1));
  return std::unexpected(fmt::format("unexpected character '{}'", rest[0]));
}

// A version given as the canonical start `head` written in the name and the rest `suffix` in
// its attribute: together a semantic version, split where its precision ends (after the major
// number unless that is 0, after the minor unless that is 0 too; a pre-release version is never
// split), only build metadata following a pre-release.
std::expected<void, std::string> check_split_version(std::string_view head, std::string_view suffix) {
  const std::string full = std::string(head) + std::string(suffix);
  if (auto ok = check_version(full); !ok) return std::unexpected(fmt::format("invalid interface version `{}`: {}", full, ok.error()));
  // Build metadata is cut off before looking for a hyphen, because it may contain hyphens itself:
  // `1.2.3+a-b` is not a pre-release.
  const std::string_view core = std::string_view(full).substr(0, full.find('+'));
  std::string_view canonical;
  if (core.find('-') != std::string_view::npos) {
    canonical = core;
  } else {
    // Both dots exist because check_version has already accepted full. `1.2.3` gives the head `1`,
    // `0.2.5` gives `0.2`, and `0.0.3` stays whole, leaving only build metadata for the suffix.
    const std::size_t dot1 = core.find('.'), dot2 = core.find('.', dot1 + 1);
    if (core.substr(0, dot1) != "0") canonical = core.substr(0, dot1);
    else if (core.substr(dot1 + 1, dot2 - dot1 - 1) != "0") canonical = core.substr(0, dot2);
    else canonical = core;
  }
  if (head != canonical) return std::unexpected(fmt::format("`{}` is not the canonical version of `{}`", head, full));
  return {};
}

std::string not_kebab(std::string_view s) { return fmt::format("`{}` is not in kebab case", s); }

// One fragment of a label: a word ([0-9a-z]+) or an acronym ([0-9A-Z]+); the first fragment of a
// label starts with a letter.
bool is_fragment(std::string_view f, bool first, bool lower_only) {
  if (f.empty()) return false;
  if (first && !lower(f[0]) && !upper(f[0])) return false;
  bool has_lower = false, has_upper = false;
  for (const char c : f) {
    if (lower(c)) has_lower = true;
    else if (upper(c)) has_upper = true;
    else if (!digit(c)) return false;
  }
  // Digits set neither flag, so `2` or `x86` passes while `fooBar` fails for mixing cases within
  // one fragment.
  return !(has_lower && has_upper) && !(lower_only && has_upper);
}

bool fragments(std::string_view s, bool lower_only) {
  bool first = true;
  while (true) {
    const std::size_t dash = s.find('-');
    // When no hyphen is left, dash is npos and substr yields the whole remainder. Leading,
    // trailing and doubled hyphens each produce an empty fragment, which is_fragment refuses, as
    // it does an empty label.
    if (!is_fragment(s.substr(0, dash), first, lower_only)) return false;
    if (dash == std::string_view::npos) return true;
    s.remove_prefix(dash + 1);
    first = false;
  }
}

// The form two labels are compared in for uniqueness: without case and without hyphens, so
// `foo-bar`, `FOO-BAR` and `foobar` are one name.
std::string unique_key(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c != '-') out += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

bool is_kebab(std::string_view s) { return fragments(s, false); }

bool is_words(std::string_view s) { return fragments(s, true); }

// Returns nullopt when the label is new, otherwise the error text. It does not test for kebab
// case.
std::optional<std::string> LabelSet::add(std::string_view label, std::string_view what, std::string_view previous) {
  if (label.empty()) return fmt::format("{} name cannot be empty", what);
  // The key ignores case but keeps hyphens, unlike unique_key: `Foo` conflicts with `foo`, while
  // `foo-bar` and `foobar` can coexist. The stored value is the first spelling, which try_emplace
  // leaves in place on a conflict so the message can quote it.
  const auto [it, fresh] = seen_.try_emplace(folded(label), label);
  if (fresh) return std::nullopt;
  return fmt::format("{} name `{}` conflicts with previous {} name `{}`", what, label, previous, it->second);
}

// attributes may be null. An empty version suffix is refused up front, whatever form the name has.
// Branches that do not assign kind leave it as ExternName initialises it.
std::expected<ExternName, std::string> parse_extern_name(std::string_view name, const NameAttributes* attributes) {
  if (attributes && attributes->version_suffix && attributes->version_suffix->empty())
    return std::unexpected(fmt::format("`{}`: version suffix cannot be empty", name));
  ExternName out;
  const auto annotated = [&](std::string_view prefix) { return name.starts_with(prefix); };
  if (annotated("[constructor]")) {
    // 13 is the length of `[constructor]`; the offsets 8 and 13 below likewise skip their own
    // prefixes.
    const std::string_view label = name.substr(13);
    if (!is_kebab(label)) return std::unexpected(not_kebab(label));
    out.kind = ExternName::Kind::Constructor;
    out.resource = std::string(label);
    out.key = "[constructor]" + unique_key(label);
    return out;
  }
  if (annotated("[method]") || annotated("[static]")) {
    const std::string_view rest = name.substr(8);
    // The split is at the first dot. A further dot ends up in the label, where is_kebab rejects
    // it.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::unexpected(fmt::format("failed to find `.` character in `{}`", rest));
    const std::string_view resource = rest.substr(0, dot), label = rest.substr(dot + 1);
    if (!is_kebab(resource)) return std::unexpected(not_kebab(resource));
    if (!is_kebab(label)) return std::unexpected(not_kebab(label));
    out.kind = annotated("[method]") ? ExternName::Kind::Method : ExternName::Kind::Static;
    out.resource = std::string(resource);
    // Static functions use the `[method]` prefix as well, so `[static]a.b` and `[method]a.b` get
    // the same key and count as duplicates.
    out.key = "[method]" + unique_key(resource) + "." + unique_key(label);
    // Set only when member and resource are the same name under unique_key. `[method]foo.foo`
    // yields `foo`, the very key a plain `foo` would get.
    if (unique_key(label) == unique_key(resource)) out.label_key = unique_key(label);
    return out;
  }
  if (annotated("[implements=<")) {
    // `[implements=<ns:pkg/iface>]label`: a plain name that says which interface it implements;
    // it is unique by its label.
    const std::size_t close = name.find(">]");
    if (close == std::string_view::npos) return std::unexpected(fmt::format("`{}` has an unknown annotation", name));
    // The inner name is parsed without attributes, so any version inside the brackets must be
    // complete by itself. In `[implements=<a:b/c>]d`, close is 18, the inner name is the five
    // characters `a:b/c`, and the label starts at 20.
    auto iface = parse_extern_name(name.substr(13, close - 13));
    if (!iface) return std::unexpected(iface.error());
    if (iface->kind != ExternName::Kind::Interface)
      return std::unexpected(fmt::format("`{}` does not name an interface", name.substr(13, close - 13)));
    const std::string_view label = name.substr(close + 2);
    if (!is_kebab(label)) return std::unexpected(not_kebab(label));
    out.key = unique_key(label);
    out.implements = std::string(name.substr(13, close - 13));
    return out;
  }
  // Known annotations have returned by now, so any other leading bracket is an error.
  if (name.starts_with('[')) return std::unexpected(fmt::format("`{}` has an unknown annotation", name));
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    if (!is_kebab(name)) return std::unexpected(not_kebab(name));
    out.key = unique_key(name);
    return out;
  }
  // namespace:package/interface@version
  // Namespaces and packages are lower-case words: a label with an acronym or a leading digit
  // is not one.
  const auto words = [&](std::string_view part) -> std::expected<void, std::string> {
    if (!is_kebab(part)) return std::unexpected(not_kebab(part));
    if (!is_words(part)) return std::unexpected(fmt::format("`{}` is not a valid extern name: `{}` is not lower case", name, part));
    return {};
  };
  const std::string_view ns = name.substr(0, colon);
  if (auto ok = words(ns); !ok) return std::unexpected(ok.error());
  std::string_view rest = name.substr(colon + 1);
  const std::size_t slash = rest.find('/');
  const std::size_t at = rest.find('@');
  const std::string_view package = rest.substr(0, std::min(slash, rest.size()));
  if (package.find(':') != std::string_view::npos || slash == std::string_view::npos || (at != std::string_view::npos && at < slash))
    return std::unexpected("expected `/` after package name");
  if (auto ok = words(package); !ok) return std::unexpected(ok.error());
  rest = rest.substr(slash + 1);
  const std::size_t version = rest.find('@');
  const std::string_view iface = rest.substr(0, std::min(version, rest.size()));
  if (const std::size_t extra = iface.find('/'); extra != std::string_view::npos)
    return std::unexpected(fmt::format("trailing characters found: `{}`", iface.substr(extra)));
  if (!is_kebab(iface)) return std::unexpected(not_kebab(iface));
  if (version != std::string_view::npos) {
    const std::string_view v = rest.substr(version + 1);
    // With `implements` present, the suffix belongs to that interface and not to this name, so
    // this version must be complete; check_attributes applies the suffix there.
    if (attributes && attributes->version_suffix && !attributes->implements) {
      if (auto ok = check_split_version(v, *attributes->version_suffix); !ok) return std::unexpected(ok.error());
    } else if (auto ok = check_version(v); !ok) {
      return std::unexpected(ok.error());
    }
  } else if (attributes && attributes->version_suffix && !attributes->implements) {
    return std::unexpected(fmt::format("`{}`: a version suffix requires the name to have a version", name));
  }
  out.kind = ExternName::Kind::Interface;
  // Interface keys fold case but keep hyphens and the written version. The suffix is not part of
  // the key, so `a:b/c@1` has one key whether its suffix is `.2.3` or `.4.0`.
  out.key = folded(name);
  return out;
}

// parsed must be the result of parse_extern_name for the same name; instance tells whether the
// item is an instance. The first violated rule is returned as text.
std::optional<std::string> check_attributes(std::string_view name, const ExternName& parsed, const NameAttributes& a,
                                            bool instance) {
  if (a.implements) {
    if (!instance) return fmt::format("`{}`: only instances can have an `implements`", name);
    if (parsed.kind != ExternName::Kind::Label) return fmt::format("name `{}` is not valid with `implements`", name);
    const std::string_view iface = *a.implements;
    if (iface.empty()) return fmt::format("`{}`: `implements` is not a valid name", name);
    // The version suffix, if any, completes the version of the implemented interface.
    NameAttributes own;
    // Only the suffix is passed on. With `implements` left unset, the parser joins the suffix to
    // the version: `a:b/c@1` with `.2.3` is checked as `1.2.3`.
    own.version_suffix = a.version_suffix;
    auto n = parse_extern_name(iface, &own);
    if (!n) return fmt::format("`{}`: `implements` `{}` is not a valid name: {}", name, iface, n.error());
    // Parsing alone is not enough, since a plain label such as `foo` also parses successfully.
    if (n->kind != ExternName::Kind::Interface) return fmt::format("`{}`: `implements` `{}` must be an interface name", name, iface);
  }
  if (a.version_suffix && !a.implements && parsed.kind != ExternName::Kind::Interface)
    return fmt::format("`{}`: `version-suffix` requires an interface name or `implements`", name);
  // An item with `implements` has already been required to be an instance, so this test matters
  // for interface names carrying their own suffix.
  if (a.version_suffix && !instance) return fmt::format("`{}`: only instances can have a `version-suffix`", name);
  return std::nullopt;
}

}  // namespace wasm::component::names
