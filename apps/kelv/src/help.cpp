// Help output of the parser, generated from the command tree.
#include <algorithm>

#include <fmt/format.h>

#include "kelv/args.h"

namespace kelv::cli::args {

namespace {

// One entry of a section. The left part carries its own two-space indent, so its size is the real
// column count that render_help uses for alignment.
struct Row {
  std::string left;
  std::string text;
  bool below = false;  // the text goes on the lines under the option
};

struct Section {
  std::string heading;
  std::vector<Row> rows;
};

// Builds the row of one option. Short name p, long name port and value name PORT give "  -p,
// --port <PORT>"; without a short name, four spaces take the place of "-p, ", so the long names
// still line up at column 6.
Row option_row(const Arg& a, bool long_help) {
  std::string left = "  ";
  left += a.short_name != 0 ? fmt::format("-{}", a.short_name) : "  ";
  if (!a.longs.empty()) left += (a.short_name != 0 ? ", --" : "  --") + a.longs.front();
  if (a.kind == ArgKind::Value || a.kind == ArgKind::List) left += " <" + a.value_name + ">";
  std::string text = long_help && !a.long_help.empty() ? a.long_help : a.help;
  // The left column shows just the first long name; the others follow the text, as in "[aliases:
  // --b, --c]".
  if (a.longs.size() > 1) {
    std::string aliases;
    for (std::size_t i = 1; i < a.longs.size(); ++i) aliases += (i > 1 ? ", --" : "--") + a.longs[i];
    text += fmt::format(" [aliases: {}]", aliases);
  }
  // An option with a long help goes below its name in the short help too, where the text is the
  // short one.
  return {left, text, !a.long_help.empty()};
}

// Finds a section by heading or appends it, so sections print in the order of first use. The
// reference points into the vector, and a later call that appends can invalidate it.
Section& section(std::vector<Section>& sections, const std::string& heading) {
  for (auto& s : sections)
    if (s.heading == heading) return s;
  sections.push_back({heading, {}});
  return sections.back();
}

std::string indent_lines(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Blank lines get no padding, so the output has no trailing spaces. The last line gets a
    // newline even if the text has none.
    out += line.empty() ? "\n" : std::string(width, ' ') + std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

// The path runs from the root to the command being described and must not be empty, since its last
// element is read at once.
std::string render_help(const Command& root, std::span<const Command* const> path, bool long_help) {
  const Command& cmd = *path.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  std::string usage = root.name;
  for (std::size_t i = 1; i < path.size(); ++i) usage += " " + path[i]->name;
  {
    // The usage line of a usage error and of the help are the same.
    ParseExit e = usage_error(root, path, "");
    auto from = e.err.find("Usage: ");
    auto to = e.err.find('\n', from);
    out += e.err.substr(from, to - from) + "\n";
  }

  std::vector<Section> sections;
  if (!cmd.subcommands.empty()) {
    Section& s = section(sections, "Commands");
    for (const auto& c : cmd.subcommands)
      if (!c.hidden) s.rows.push_back({"  " + c.name, c.about});
    s.rows.push_back({"  help", "Print this message or the help of the given subcommand(s)"});
  }
  for (const auto& a : cmd.args) {
    if (a.hidden) continue;
    if (a.kind == ArgKind::Positional)
      section(sections, "Arguments").rows.push_back({"  " + std::string(a.required ? "<" : "[") + a.value_name +
                                                         (a.required ? ">" : "]"),
                                                     long_help && !a.long_help.empty() ? a.long_help : a.help});
    if (a.kind == ArgKind::Trailing)
      section(sections, "Arguments").rows.push_back({"  [" + a.value_name + "]...", a.help});
  }
  bool any_long = false;
  // Creates the section before any option is added, so options with a heading of their own come
  // after it.
  section(sections, "Options");
  auto add_options = [&](const Command& c, bool globals_only) {
    for (const auto& a : c.args) {
      if (a.kind == ArgKind::Positional || a.kind == ArgKind::Trailing) continue;
      if (globals_only) {
        if (!a.global) continue;
        // A command's own option with the same id replaces the root's global one, which would
        // otherwise be listed twice.
        bool shadowed = std::any_of(cmd.args.begin(), cmd.args.end(), [&](const Arg& own) { return own.id == a.id; });
        if (shadowed) continue;
      }
      if (!a.long_help.empty()) any_long = true;
      if (a.hidden) continue;
      section(sections, a.heading.empty() ? "Options" : a.heading).rows.push_back(option_row(a, long_help));
    }
  };
  add_options(cmd, false);
  if (&cmd != &root) add_options(root, true);
  // Looked up again because add_options may have grown the vector. No section is added after this,
  // so the reference holds.
  Section& options = section(sections, "Options");
  options.rows.push_back({"  -h, --help", any_long ? (long_help ? "Print help (see a summary with '-h')"
                                                                  : "Print help (see more with '--help')")
                                                   : "Print help"});
  if (&cmd == &root && !root.version.empty()) options.rows.push_back({"  -V, --version", "Print version"});

  // Texts start two columns after the widest left part. With "  -h, --help" (12) and "  -V,
  // --version" (15) the gaps are 5 and 2 spaces. Rows with their text below don't count, and they
  // never reach the subtraction, so it can't wrap around.
  std::size_t width = 0;
  for (const auto& s : sections)
    for (const auto& r : s.rows)
      if (!r.below) width = std::max(width, r.left.size());
  for (const auto& s : sections) {
    if (s.rows.empty()) continue;
    out += "\n" + s.heading + ":\n";
    for (const auto& r : s.rows) {
      if (r.below) {
        out += r.left + "\n" + indent_lines(r.text, 10);
        if (long_help) out += "\n";
      } else if (r.text.empty()) {
        out += r.left + "\n";
      } else {
        out += r.left + std::string(width + 2 - r.left.size(), ' ') + r.text + "\n";
      }
    }
  }
  return out;
}

}  // namespace kelv::cli::args
