/*
 * Pins the exact text a deploy shows its user: the box-drawn tables, the two configuration reports
 * built with them, and the lines that list the deployed triggers. The table tests come first and
 * measure width in terminal columns, because borders line up only if bytes and code points are not
 * mistaken for columns. The report tests then compare whole outputs, including how missing values
 * and passwords are shown. Tests of printed output capture the log and read back level, target and
 * message. Terminal styling is a switch that outlasts a single test, so the test that needs it
 * sets it and leaves it off.
 */
#include "kelv-command-deploy/report.h"

#include <gtest/gtest.h>

#include "kelv-command-deploy/text_table.h"
#include "support/term.h"
#include "support/utf8.h"
#include "test_util.h"

namespace kelv::deploy {
namespace {

using config::Env;
using config::EnvScalar;
using config::EnvType;
using config::EnvValue;
using config_builder::ConfigValueSource;
using config_builder::ResolvedValue;

// Splits at newlines and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one
// empty line. The `<=` in the loop is what yields that last empty piece.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The double rule separates the header from the body and dashed rules separate rows. A newline
// inside a cell adds a line to its row without a rule between, and the rendered text ends without
// a newline.
TEST(TextTable, LayoutWithTheNineteenCharacterStyle) {
  TextTable table({"Key", "Value"});
  table.add_row({"A", "1"});
  table.add_row({"BB", "two\nlines"});
  EXPECT_EQ(table.render(),
            "┌─────┬───────┐\n"
            "│ Key ┆ Value │\n"
            "╞═════╪═══════╡\n"
            "│ A   ┆ 1     │\n"
            "├╌╌╌╌╌┼╌╌╌╌╌╌╌┤\n"
            "│ BB  ┆ two   │\n"
            "│     ┆ lines │\n"
            "└─────┴───────┘");

  // Without rows the double rule goes too, and the header sits directly on the bottom border.
  TextTable empty({"Key", "Type"});
  EXPECT_EQ(empty.render(),
            "┌─────┬──────┐\n"
            "│ Key ┆ Type │\n"
            "└─────┴──────┘");
}

TEST(TextTable, WideAndCombiningCharactersAreMeasuredInTerminalColumns) {
  struct Case {
    std::string text;
    std::size_t columns;
  };
  const std::vector<Case> cases = {
      {"abc", 3},
      {"\u6771\u4eac", 4},          // two CJK ideographs
      {"e\u0301te\u0301", 3},       // decomposed accents take no column
      {"\uff34\uff4f", 4},          // fullwidth Latin letters
      {"\U0001F600", 2},             // an emoji
      {"a\u200bb", 2},               // a zero-width space (a format character)
      {"\xff", 1},                   // an invalid byte still shows as one replacement character
      {"\u2502 \u2506", 3},         // the table's own borders are narrow
  };
  for (const auto& c : cases) EXPECT_EQ(text_width(c.text), c.columns) << c.text;

  // The borders line up whatever the cells hold: every line is as wide as the top rule.
  TextTable table({"Key", "Value"});
  // The key column is 4 wide from either key, and the value column 10 from five fullwidth letters.
  // With a blank on both sides of a cell and three borders that makes 1 + 6 + 1 + 12 + 1 = 21
  // columns.
  table.add_row({"\u6771\u4eac", "e\u0301te\u0301"});
  table.add_row({"CITY", "\uff34\uff4f\uff4b\uff59\uff4f"});
  const auto lines = lines_of(table.render());
  // Top border, header, double rule, first row, dashed rule, second row, bottom border.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "\u250c\u2500\u2500\u2500\u2500\u2500\u2500\u252c" + [] {
    std::string rule;
    for (int i = 0; i < 12; ++i) rule += "\u2500";
    return rule;
  }() + "\u2510");
  // The accented text takes 3 of the 10 columns, so 7 blanks of padding and 1 of margin follow it.
  EXPECT_EQ(lines[3], "\u2502 \u6771\u4eac \u2506 e\u0301te\u0301        \u2502");
  for (const auto& line : lines) EXPECT_EQ(text_width(line), 21u) << line;
}

// Wrapping has to respect both character width and combining marks. Each value is cut by a narrow
// table, then put together again from the printed pieces and compared with the original.
TEST(TextTable, NarrowColumnsCutBetweenCharactersNeverInsideOne) {
  struct Case {
    std::string name;
    std::string value;
  };
  std::string accents;
  // Eleven letters with a separate accent each: 11 columns but 22 code points, so a cut that
  // counted code points would fall in the wrong place.
  for (int i = 0; i < 11; ++i) accents += "e\u0301";
  const std::vector<Case> cases = {
      {"ideographs", "\u6771\u4eac\u90fd\u6e0b\u8c37\u533a\u795e\u5357\u4e00\u4e01\u76ee"},
      {"accents", accents},
      {"emoji", "\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-letter key leaves the first column as wide as its header: 3 + 2 blanks, 9 + 2 blanks
    // and 3 borders make 19. Four double-width characters fill 8 of the 9 columns, and the last
    // one has to be padded.
    TextTable table({"Key", "Value"});
    table.add_row({"K", c.value});
    // 19 columns leave the value column 9 wide: an odd width no wide character fills exactly.
    const auto lines = lines_of(table.render(19));
    std::string kept;
    bool body = false;
    for (const auto& line : lines) {
      EXPECT_EQ(text_width(line), 19u) << line;
      // A cut in the middle of a multi-byte character would leave invalid UTF-8 on both lines.
      EXPECT_TRUE(support::utf8::valid(line)) << line;
      // A mark never starts a piece: it stays with the letter it belongs to.
      EXPECT_EQ(line.find("\u2506 \u0301"), std::string::npos) << line;
      // Cells count from the double rule on, which keeps the header word "Value" out of `kept`.
      // The next check then skips the rules and the bottom border, as they do not start with a
      // column line and a blank.
      if (line.starts_with("\u255e")) body = true;
      if (!body || !line.starts_with("\u2502 ")) continue;
      // The value cell: after the column line, without its padding and the right border.
      std::string cell = line.substr(line.find("\u2506 ") + std::string("\u2506 ").size());
      // Sizes are in bytes here, and a border character has three of them, so its length is taken
      // from the literal instead of being assumed to be 1.
      cell.resize(cell.size() - std::string("\u2502").size());
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      kept += cell;
    }
    // Nothing is lost or reordered.
    EXPECT_EQ(kept, c.value);
  }
}

// Three kinds of excess at once: text that can break at blanks, a value with no break point, and a
// key that is itself wider than the table.
TEST(TextTable, LongCellsWrapWithinTheWidth) {
  TextTable table({"Key", "Value", "Source"});
  std::string words;
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  // No other cell or header holds a lowercase x, so the count of 300 below is this value alone.
  const std::string unbroken(300, 'x');
  table.add_row({"SHORT", words, "/a/rather/long/path/to/the/component/folder/.env.eu-west-1"});
  table.add_row({"LONG", unbroken, "CLI Argument"});
  table.add_row({std::string(200, 'k'), "v", "ENV KELV_ENV_X"});
  const std::string out = table.render(120);
  // Lines are joined without newlines, so a text that was broken over two lines does not read as
  // one piece in `joined`.
  std::string joined;
  for (const std::string& line : lines_of(out)) {
    EXPECT_LE(text_width(line), 120u) << line;
    joined += line;
  }
  // Nothing is lost: every character of the unbroken value is still there.
  EXPECT_EQ(std::count(joined.begin(), joined.end(), 'x'), 300);
  // The last word shows that the tail of the long text is kept, and that a word short enough for
  // the column is not split.
  EXPECT_NE(joined.find("word59"), std::string::npos);
  EXPECT_NE(joined.find("CLI Argument"), std::string::npos);
}

TEST(Reports, MergedConfigurationReport) {
  MergedConfig merged;
  // A key without a value still gets a row with its source and reads "None" in the value column.
  merged["eu"]["API_KEY"] = ResolvedValue{ConfigValueSource::env_file("/p/.env.eu"), std::nullopt};
  // Only the password part of the URL is masked; user, host and path stay readable.
  merged["eu"]["DB"] = ResolvedValue{ConfigValueSource::cli_argument(), "postgres://user:secret@db:5432/x"};
  merged["us"]["PORT"] = ResolvedValue{ConfigValueSource::env_var("KELV_ENV_PORT"), "80"};
  const std::string out = format_merged_config(merged);
  EXPECT_EQ(out,
            "Resolved environment variable configuration:\n"
            "eu:\n"
            "┌─────────┬────────────────────────────────────┬──────────────┐\n"
            "│ Key     ┆ Value                              ┆ Source       │\n"
            "╞═════════╪════════════════════════════════════╪══════════════╡\n"
            "│ API_KEY ┆ None                               ┆ /p/.env.eu   │\n"
            "├╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ DB      ┆ postgres://user:********@db:5432/x ┆ CLI Argument │\n"
            "└─────────┴────────────────────────────────────┴──────────────┘\n"
            "us:\n"
            "┌──────┬───────┬───────────────────┐\n"
            "│ Key  ┆ Value ┆ Source            │\n"
            "╞══════╪═══════╪═══════════════════╡\n"
            "│ PORT ┆ 80    ┆ ENV KELV_ENV_PORT │\n"
            "└──────┴───────┴───────────────────┘");
  // Repeats the masking rule apart from the layout, so it still holds if the expected table above
  // is ever rewritten.
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST(Reports, ResolvedValuesReport) {
  // With no regions the heading stands alone and keeps its newline, unlike the full report, which
  // ends at the last border.
  EXPECT_EQ(format_resolved_config({}), "Environment variables per region:\n");

  ResolvedConfig resolved;
  // The two valueless kinds read differently and the report keeps that: a String shows "<None>", a
  // U16 shows "None".
  resolved["eu"]["NAME"] = Env{EnvValue(EnvType::String), true};
  resolved["eu"]["PORT"] = Env{EnvValue(EnvType::U16), true};
  // The type column follows from the default itself: 0.25 is listed as F64 and true as Bool.
  resolved["eu"]["RATE"] = Env{EnvValue::with_default(EnvScalar(0.25)), false};
  resolved["eu"]["ON"] = Env{EnvValue::with_default(EnvScalar(true)), false};
  // A region without variables is still listed, with a header-only table. Regions and keys come
  // out sorted, whatever the order of insertion here.
  resolved["empty"] = {};
  const std::string out = format_resolved_config(resolved);
  EXPECT_EQ(out,
            "Environment variables per region:\n"
            "empty:\n"
            "┌─────┬──────┬───────┬──────────┐\n"
            "│ Key ┆ Type ┆ Value ┆ Optional │\n"
            "└─────┴──────┴───────┴──────────┘\n"
            "eu:\n"
            "┌──────┬────────┬────────┬──────────┐\n"
            "│ Key  ┆ Type   ┆ Value  ┆ Optional │\n"
            "╞══════╪════════╪════════╪══════════╡\n"
            "│ NAME ┆ String ┆ <None> ┆ true     │\n"
            "├╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ ON   ┆ Bool   ┆ true   ┆ false    │\n"
            "├╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ PORT ┆ U16    ┆ None   ┆ true     │\n"
            "├╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌┤\n"
            "│ RATE ┆ F64    ┆ 0.25   ┆ false    │\n"
            "└──────┴────────┴────────┴──────────┘");

  // A long value wraps inside its cell; every line of the report stays within 120 columns.
  resolved["eu"]["LONG"] = Env{EnvValue::with_default(EnvScalar(std::string(500, 'v') + "\x1b[31m")), false};
  // The value ends in an escape sequence, which printed raw would change the terminal's colour.
  const std::string long_out = format_resolved_config(resolved);
  for (const std::string& line : lines_of(long_out)) EXPECT_LE(text_width(line), 120u) << line;
  EXPECT_EQ(long_out.find('\x1b'), std::string::npos);  // control characters are escaped
}

// The whole table goes out as a single record, so a log prefix cannot land between its lines and
// other records cannot split it.
TEST(Reports, ResolvedReportIsOneInfoRecord) {
  testing::CapturedLog log;
  ResolvedConfig resolved;
  resolved["eu"]["A"] = Env{EnvValue::with_default(EnvScalar(std::string("x"))), false};
  print_resolved_config(resolved);
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, telemetry::Level::Info);
  EXPECT_EQ(records[0].target, "ResolvedConfig");
  EXPECT_EQ(records[0].message, format_resolved_config(resolved));
}

// Wraps a concrete trigger kind, so that different kinds fit in one vector.
config::Trigger trigger(auto value) { return config::Trigger{value}; }

TEST(Reports, DeployResultLines) {
  // The expected lines are plain text, so styling is turned off before anything is printed.
  support::term::set_styling(false);
  // Covers optional fields with and without a value: a missing domain prints as nothing, a missing
  // job timeout as 0. The method is given in lower case and printed as GET.
  const std::vector<config::Trigger> triggers = {
      trigger(config::Http{.path = "/api/items", .method = "get", .cors = std::nullopt}),
      trigger(config::LongRunning{.domain = std::nullopt}),
      trigger(config::LongRunning{.domain = "example.org"}),
      trigger(config::CronJob{.schedule = "*/5 * * * *", .timeout = 30}),
      trigger(config::Job{.timeout = std::nullopt, .allow_parallel = true}),
      trigger(config::Job{.timeout = 12, .allow_parallel = false}),
      trigger(config::GraphQl{.path = "/graphql", .schema = "s"}),
  };
  testing::CapturedLog log;
  // The base URL shows up in the HTTP and GraphQL lines only, joined to the path as it stands, so
  // it is passed without a trailing slash.
  print_deploy_result(triggers, "http://127.0.0.1:3000");
  print_target_folder_result("app", "out");
  std::vector<std::string> messages;
  // Both print functions must log under the one target, and the order of the records is part of
  // the check.
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.target, "Kelv::Deploy");
    messages.push_back(r.message);
  }
  const std::vector<std::string> expected = {
      "Application is deployed as: ",
      "HTTP [GET] http://127.0.0.1:3000/api/items",
      "Long-running Assign to domain: ",
      "Long-running Assign to domain: example.org",
      "Cronjob Schedule: [*/5 * * * *] Timeout: [30]",
      "Job Timeout: [0] Allow-parallel: [true]",
      "Job Timeout: [12] Allow-parallel: [false]",
      "GraphQL http://127.0.0.1:3000/graphql",
      "Application `app` is deploy to: out",
  };
  EXPECT_EQ(messages, expected);

  // No triggers: the heading only.
  testing::CapturedLog none;
  print_deploy_result({}, "http://h");
  ASSERT_EQ(none.records().size(), 1u);

  support::term::set_styling(true);
  // Only the label is styled, bold blue for HTTP and bold green for GraphQL, with the reset right
  // after it. The indexes point into `triggers`, so adding an entry before the last one shifts
  // them.
  EXPECT_EQ(deploy_result_line(triggers[0], "B"), "\x1b[1;34mHTTP\x1b[0m [GET] B/api/items");
  EXPECT_EQ(deploy_result_line(triggers[6], "B"), "\x1b[1;32mGraphQL\x1b[0m B/graphql");
  // Put back to plain, so tests that run later in this process compare unstyled text.
  support::term::set_styling(false);
}

}  // namespace
}  // namespace kelv::deploy
