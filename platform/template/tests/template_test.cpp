/*
 * Exercises the template engine end to end through its public interface: values, rendering,
 * escaping, error reports, nesting limits, file loading and concurrent use. Most tests are tables
 * of template texts with the exact output or error text expected, run through two helpers, one
 * returning output and one returning the error. Each helper call builds its own environment,
 * registers the templates and then renders, so cases cannot affect each other. The data nearly all
 * of them render with comes from one shared JSON context, so a change to that context changes
 * expected texts across the tables.
 */
#include "template/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json_value.h"

namespace {

using tmpl::Environment;
using tmpl::ErrorKind;
using tmpl::Value;

// Parsed anew on each call, so no test can alter the data another one sees. The expected texts
// rely on its contents, for example `name` being Ada, `n` being 7 and `items` being 1, 2, 3.
Value context() { return tmpl_test::from_json(tmpl_test::kContext); }

// Failures come back as text with a prefix naming the stage, so a table can expect an error with
// the same string comparison it uses for output. The name matters as well as the text: it appears
// in error positions and its ending decides whether output is escaped.
std::string render(const std::string& name, const std::string& text, const Value& ctx = context()) {
  Environment env;
  auto added = env.add_template(name, text);
  if (!added) return "ADD FAILED: " + added.error().display();
  auto out = env.render(name, ctx);
  return out ? *out : "RENDER FAILED: " + out.error().display();
}

// Where and why one template fails, whether at registration or at rendering.
tmpl::Error failure(const std::vector<std::pair<std::string, std::string>>& templates, const Value& ctx = context()) {
  // The list must not be empty, and the template to render must come first; the others are there
  // for it to include or extend.
  Environment env;
  for (const auto& [name, text] : templates) {
    // Stops at the first template that does not register, so a syntax error is reported before
    // anything is rendered.
    if (auto added = env.add_template(name, text); !added) return added.error();
  }
  auto out = env.render(templates.front().first, ctx);
  // An unexpected success is turned into an `Io` error, a kind no table here expects, so the
  // comparison in the calling test fails and can show the rendered output.
  if (out) return {ErrorKind::Io, "NO ERROR", 0, 0, *out};
  return out.error();
}

TEST(TmplValue, MapsKeepInsertionOrderAndReplaceInPlace) {
  auto m = Value::map();
  // The second `set("b", ...)` overwrites the value in the existing entry instead of adding one at
  // the end, so `b` stays ahead of `a` and the map has two entries, not three.
  m.set("b", 1).set("a", 2).set("b", 3);
  // An ASSERT, because the next lines index the entries and must not run on an empty map.
  ASSERT_EQ(m.entries().size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "b");
  EXPECT_EQ(m.entries()[0].second.as_int(), 3);
  EXPECT_EQ(m.to_string(), "{'b': 3, 'a': 2}");
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(m.find("zzz"), nullptr);
}

TEST(TmplValue, CopiesAreIndependent) {
  auto list = Value::list({1, "two"});
  Value copy = list;
  // Growing the copy must leave the original at two elements, whether storage is duplicated at
  // once or only on the first write.
  copy.push_back(3.5);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(copy.to_string(), "[1, 'two', 3.5]");
  auto map = Value::map();
  map.set("k", "v");
  Value other = map;
  other.set("k", "changed");
  EXPECT_EQ(map.find("k")->as_string(), "v");
  // set and push_back on a value of another kind start a fresh map or list.
  Value scalar = 5;
  // The 5 is discarded: the printed map holds only the new key.
  scalar.set("x", true);
  EXPECT_TRUE(scalar.is_map());
  EXPECT_EQ(scalar.to_string(), "{'x': True}");
}

TEST(TmplValue, PrintedForms) {
  struct Case {
    Value v;
    std::string text;
  };
  // Floats keep a `.0` when whole and switch to an exponent at 1e16 and below 0.0001. Text prints
  // bare on its own but quoted inside a list, where an apostrophe switches the quotes to double
  // ones. The largest unsigned 64-bit number does not fit a signed integer, so it prints as a
  // float, and a null C string becomes None.
  const std::vector<Case> cases = {
      {Value(), "None"},        {Value(true), "True"},      {Value(std::int64_t{-42}), "-42"},
      {Value(2.0), "2.0"},      {Value(0.5), "0.5"},        {Value(1e16), "1e+16"},
      {Value(1e-5), "1e-05"},   {Value(0.0001), "0.0001"},  {Value(-0.0), "-0.0"},
      {Value(1.0 / 3), "0.3333333333333333"},              {Value(123456789.125), "123456789.125"},
      {Value(1e300 * 1e300), "inf"},                        {Value("text"), "text"},
      {Value::list({"it's", "q\"", Value()}), "[\"it's\", 'q\"', None]"},
      {Value(std::string("abc").size()), "3"}, {Value(5LL), "5"}, {Value(static_cast<const char*>(nullptr)), "None"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.text);
}

TEST(TmplRender, ExpressionsAndStatements) {
  struct Case {
    std::string text, want;
  };
  // Newlines after tags are kept, which is why the `if` case yields blank lines around the 7. Only
  // the `-` markers strip whitespace: `{{- ' ' -}}` removes the space before it and the line
  // ending after it, then prints its own single space. A `set` block captures rendered text, so
  // with `n` at 7, `x ~ x` joins two texts into 77 rather than adding to 14.
  const std::vector<Case> cases = {
      {"Hello {{ name }}!", "Hello Ada!"},
      {"{{ user.tags|join(', ') }}", "x, y"},
      {"{% for u in users %}{{ loop.index }}{{ u.name }}{% endfor %}", "1a2b"},
      {"{% if n > 5 %}big{% endif %}", "big"},
      {"{% set x %}{{ n }}{% endset %}{{ x ~ x }}", "77"},
      {"{% raw %}{{ name }}{% endraw %}", "{{ name }}"},
      {"keeps the final newline\n", "keeps the final newline\n"},
      {"keeps\r\nline endings {{- ' ' -}}\r\n", "keeps\r\nline endings "},
      {"{{ name }}\r\n{% if t %}\r\n{{ n }}\r\n{% endif %}\r\n", "Ada\r\n\r\n7\r\n\r\n"},
      {"{{ 9223372036854775807 }}", "9223372036854775807"},
      // Repeating an empty text or list a huge number of times is immediate.
      {"[{{ '' * 32 ** 10 }}{{ [] * 9223372036854775807 }}]", "[[]]"},
      {"{% for a, b in user %}{% endfor %}", "RENDER FAILED: t.txt:1:1: cannot unpack 4 values into 2 names"},
  };
  for (const auto& c : cases) EXPECT_EQ(render("t.txt", c.text), c.want) << c.text;
}

// The decision rests on the end of the name and is case-sensitive: `a.HTML` is not escaped, nor is
// `html` without a dot, nor `a.html.j2`, whose last extension is another one.
TEST(TmplRender, EscapesOnlyByTemplateName) {
  auto ctx = Value::map();
  ctx.set("v", "<a href='x'>&</a>");
  const std::string escaped = "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;";
  for (const char* name : {"a.html", "dir/b.htm", "c.xml"}) EXPECT_EQ(render(name, "{{ v }}", ctx), escaped) << name;
  for (const char* name : {"a.txt", "a.HTML", "html", "a.html.j2", "a.json"})
    EXPECT_EQ(render(name, "{{ v }}", ctx), "<a href='x'>&</a>") << name;
  // `safe` exempts a value even where the template's name turns escaping on.
  EXPECT_EQ(render("a.html", "{{ v|safe }}", ctx), "<a href='x'>&</a>");
}

// Displayed errors have the form name:line:column: message, with lines and columns counted from 1.
// Columns count characters, not bytes: in `é {{ name.first }}` the key is at column 11, though `é`
// takes two bytes in UTF-8. For a failing operator the position is the operator itself, not the
// start of the expression.
TEST(TmplErrors, NameTemplateLineAndColumn) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> templates;
    ErrorKind kind;
    std::string display;
  };
  // Size limits count contents, not just elements: `name * 6000000` is 18 million bytes and
  // passes, but repeating that list 100 times exceeds 64 MiB. In the shared-list case three rounds
  // of eight references make 512 uses of a 3-million-byte text, about 1.5 billion bytes when
  // printed. In the cycle cases the position is in the template that closes the loop, so it may
  // name another template than the one rendered.
  const std::vector<Case> cases = {
      // Undefined names and keys, found while rendering.
      {{{"page.html", "line one\n  {{ missing }}"}}, ErrorKind::UndefinedVariable, "page.html:2:6: undefined variable `missing`"},
      {{{"t.txt", "{{ user.nope }}"}}, ErrorKind::UndefinedVariable, "t.txt:1:9: `user` has no key 'nope'"},
      {{{"t.txt", "{{ user['tags'][5] }}"}}, ErrorKind::UndefinedVariable,
       "t.txt:1:16: index 5 is out of range for `user['tags']` (length 2)"},
      {{{"t.txt", "é {{ name.first }}"}}, ErrorKind::UndefinedVariable, "t.txt:1:11: `name` is a text and has no key 'first'"},
      {{{"t.txt", "{% for x in items %}{{ x ~ y }}{% endfor %}"}}, ErrorKind::UndefinedVariable, "t.txt:1:28: undefined variable `y`"},
      {{{"t.txt", "{% if missing %}{% endif %}"}}, ErrorKind::UndefinedVariable, "t.txt:1:7: undefined variable `missing`"},
      {{{"t.txt", "{{ empty|first }}"}}, ErrorKind::UndefinedVariable, "t.txt:1:10: `first` of an empty list"},
      {{{"t.txt", "{% set x = missing %}"}}, ErrorKind::UndefinedVariable, "t.txt:1:12: undefined variable `missing`"},
      // Unknown filters and bad filter arguments, found when the template is registered.
      {{{"t.txt", "\n{{ name|nope }}"}}, ErrorKind::UnknownFilter, "t.txt:2:9: unknown filter `nope`"},
      {{{"t.txt", "{{ name|replace('a') }}"}}, ErrorKind::Syntax, "t.txt:1:9: the filter `replace` needs the argument `new`"},
      {{{"t.txt", "{{ name|lower(1) }}"}}, ErrorKind::Syntax, "t.txt:1:15: the filter `lower` takes no arguments"},
      {{{"t.txt", "{{ name|join(sep=1) }}"}}, ErrorKind::Syntax, "t.txt:1:14: the filter `join` has no argument `sep`"},
      {{{"t.txt", "{{ name|trim(chars=1, 2) }}"}}, ErrorKind::Syntax, "t.txt:1:23: a positional argument cannot follow a named one"},
      {{{"t.txt", "{{ name|default(1, default_value=2) }}"}}, ErrorKind::Syntax,
       "t.txt:1:20: the argument `default_value` of `default` is given twice"},
      // Syntax.
      {{{"t.txt", "ab\n{% if x %}\nno end"}}, ErrorKind::Syntax, "t.txt:2:1: `if` is never closed (missing `endif`)"},
      {{{"t.txt", "{% for x in items %}{% if t %}{% endfor %}"}}, ErrorKind::Syntax, "t.txt:1:34: unexpected `endfor`"},
      {{{"t.txt", "{{ 1 +  }}"}}, ErrorKind::Syntax, "t.txt:1:9: expected an expression, found `}}`"},
      {{{"t.txt", "{{ }}"}}, ErrorKind::Syntax, "t.txt:1:4: expected an expression, found `}}`"},
      {{{"t.txt", "{% frob %}"}}, ErrorKind::Syntax, "t.txt:1:4: unknown tag `frob`"},
      {{{"t.txt", "{% endif %}"}}, ErrorKind::Syntax, "t.txt:1:4: unexpected `endif`"},
      {{{"t.txt", "x {{ 'open }}"}}, ErrorKind::Syntax, "t.txt:1:6: string is never closed"},
      {{{"t.txt", "x {{ name "}}, ErrorKind::Syntax, "t.txt:1:3: `{{` is never closed (missing `}}`)"},
      {{{"t.txt", "{# note"}}, ErrorKind::Syntax, "t.txt:1:1: comment is never closed (missing `#}`)"},
      {{{"t.txt", "{% raw %}x"}}, ErrorKind::Syntax, "t.txt:1:1: `raw` is never closed (missing `endraw`)"},
      {{{"t.txt", "{{ (1 }}"}}, ErrorKind::Syntax, "t.txt:1:7: unexpected `}`"},
      {{{"t.txt", "{{ 1) }}"}}, ErrorKind::Syntax, "t.txt:1:5: unexpected `)`"},
      {{{"t.txt", "{{ a ! b }}"}}, ErrorKind::Syntax, "t.txt:1:6: unexpected character `!`"},
      {{{"t.txt", "{{ name() }}"}}, ErrorKind::Syntax, "t.txt:1:8: calling a value is not supported"},
      {{{"t.txt", "{{ items[0:1] }}"}}, ErrorKind::Syntax, "t.txt:1:11: slices are not supported"},
      {{{"t.txt", "{{ 99999999999999999999 }}"}}, ErrorKind::Syntax, "t.txt:1:4: integer `99999999999999999999` is out of range"},
      {{{"t.txt", "{% for loop in items %}{% endfor %}"}}, ErrorKind::Syntax,
       "t.txt:1:8: `loop` is the loop's own variable and cannot be a loop variable"},
      {{{"t.txt", "{% block a %}{% endblock %}{% block a %}{% endblock %}"}}, ErrorKind::Syntax,
       "t.txt:1:37: block `a` is defined twice"},
      {{{"t.txt", "{% block a %}{% endblock b %}"}}, ErrorKind::Syntax, "t.txt:1:26: `endblock b` closes the block `a`"},
      {{{"t.txt", "{% if t %}{% extends 'x' %}{% endif %}"}}, ErrorKind::Syntax,
       "t.txt:1:11: `extends` must stand at the top level of a template"},
      {{{"t.txt", "{% extends 'a' %}{% extends 'b' %}"}}, ErrorKind::Syntax, "t.txt:1:18: a template can extend only one template"},
      {{{"bad.txt", "ok\nthen \xff"}}, ErrorKind::Syntax, "bad.txt:2:6: the text is not valid UTF-8"},
      // Values of the wrong kind.
      {{{"t.txt", "{{ 1 / zero }}"}}, ErrorKind::Type, "t.txt:1:6: division by zero"},
      {{{"t.txt", "{{ n % 0 }}"}}, ErrorKind::Type, "t.txt:1:6: division by zero"},
      {{{"t.txt", "{{ name - 1 }}"}}, ErrorKind::Type, "t.txt:1:9: cannot apply `-` to a text and an integer"},
      {{{"t.txt", "{{ 1 < name }}"}}, ErrorKind::Type, "t.txt:1:6: cannot compare an integer and a text with `<`"},
      {{{"t.txt", "{{ n|length }}"}}, ErrorKind::Type, "t.txt:1:6: `length` needs a list, map or text, not an integer"},
      {{{"t.txt", "{% for x in n %}{% endfor %}"}}, ErrorKind::Type, "t.txt:1:1: cannot loop over an integer"},
      {{{"t.txt", "{{ 9223372036854775807 + 1 }}"}}, ErrorKind::Type, "t.txt:1:24: integer overflow"},
      {{{"t.txt", "{{ 2 ** 64 }}"}}, ErrorKind::Type, "t.txt:1:6: integer overflow"},
      {{{"t.txt", "{{ 'x' * 100000000000 }}"}}, ErrorKind::Type, "t.txt:1:8: the repeated value would be larger than 64 MiB"},
      {{{"t.txt", "{{ [name * 6000000] * 100 }}"}}, ErrorKind::Type,
       "t.txt:1:21: the repeated value would be larger than 64 MiB"},
      // Shared lists print far larger than they are stored: printing stops at the bound.
      {{{"t.txt", "{% set a = [name * 1000000] %}{% set a = [a, a, a, a, a, a, a, a] %}"
                  "{% set a = [a, a, a, a, a, a, a, a] %}{% set a = [a, a, a, a, a, a, a, a] %}{{ a|length }} {{ a }}"}},
       ErrorKind::Type, "t.txt:1:163: the text of this value is larger than 64 MiB"},
      {{{"t.txt", "{% include n %}"}}, ErrorKind::Type, "t.txt:1:1: `include` needs a template name, not an integer"},
      // Other templates.
      {{{"a.txt", "x\n {% include 'nope.txt' %}"}}, ErrorKind::UnknownTemplate, "a.txt:2:2: no template named `nope.txt`"},
      {{{"a.txt", "{% include 'b.txt' %}"}, {"b.txt", "{% include 'a.txt' %}"}}, ErrorKind::Cycle,
       "b.txt:1:1: `include` cycle: a.txt -> b.txt -> a.txt"},
      {{{"a.txt", "{% include 'a.txt' %}"}}, ErrorKind::Cycle, "a.txt:1:1: `include` cycle: a.txt -> a.txt"},
      {{{"a.txt", "{% extends 'b.txt' %}"}, {"b.txt", "{% extends 'a.txt' %}"}}, ErrorKind::Cycle,
       "b.txt:1:1: `extends` cycle: a.txt -> b.txt -> a.txt"},
      {{{"a.txt", "{% extends 'b.txt' %}"}, {"b.txt", "{% include 'a.txt' %}"}}, ErrorKind::Cycle,
       "b.txt:1:1: `include` cycle: a.txt -> b.txt -> a.txt"},
  };
  // References to other templates are resolved while rendering, not at registration; otherwise the
  // two-template cycles could not be set up, as the first names one that is not registered yet.
  for (const auto& c : cases) {
    const auto e = failure(c.templates);
    EXPECT_EQ(e.display(), c.display) << c.templates.front().second;
    // The kind is checked apart from the text because the displayed form does not include it.
    EXPECT_EQ(e.code(), c.kind) << c.templates.front().second << " gave " << e.debug();
  }
}

TEST(TmplErrors, NestingIsBounded) {
  // Repeats `open` and `close` n times around `middle`. Leaving one side empty gives a one-sided
  // chain: an empty `open` with ` + 1` as `close` makes 1 + 1 + 1 and so on.
  const auto nested = [](const std::string& open, const std::string& middle, const std::string& close, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += open;
    s += middle;
    for (int k = 0; k < n; ++k) s += close;
    return s;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Chains without any brackets count as nesting too, such as repeated filters, additions and key
  // lookups. Expressions and tags have separate limits, 128 and 64, and 100000 levels must produce
  // an ordinary syntax error instead of exhausting the stack.
  const std::vector<Case> cases = {
      {"{{ " + nested("(", "1", ")", 100000) + " }}", "expression nests deeper than 128 levels"},
      {"{{ " + nested("[", "1", "]", 100000) + " }}", "expression nests deeper than 128 levels"},
      {"{{ " + nested("-", "1", "", 100000) + " }}", "expression nests deeper than 128 levels"},
      {"{{ " + nested("not ", "1", "", 100000) + " }}", "expression nests deeper than 128 levels"},
      {"{{ name" + nested("", "", "|upper", 100000) + " }}", "expression nests deeper than 128 levels"},
      {"{{ 1" + nested("", "", " + 1", 100000) + " }}", "expression nests deeper than 128 levels"},
      {"{{ user" + nested("", "", ".name", 100000) + " }}", "expression nests deeper than 128 levels"},
      {nested("{% if t %}", "x", "{% endif %}", 100000), "tags nest deeper than 64 levels"},
      {nested("{% for i in items %}", "x", "{% endfor %}", 100000), "tags nest deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    const auto e = failure({{"t.txt", c.text}});
    EXPECT_EQ(e.code(), ErrorKind::Syntax);
    // Only the start of the text is shown on failure, since these inputs run to hundreds of
    // thousands of characters.
    EXPECT_EQ(e.message(), c.message) << c.text.substr(0, 40);
  }
  // Moderate nesting renders.
  EXPECT_EQ(render("t.txt", "{{ " + nested("(", "1", ")", 100) + " }}"), "1");
  // 60 tags stay just under the limit of 64, as the 100 brackets above stay under 128.
  EXPECT_EQ(render("t.txt", nested("{% if t %}", "x", "{% endif %}", 60)), "x");
  // A chain of includes deeper than 32 templates is refused rather than followed.
  std::vector<std::pair<std::string, std::string>> chain;
  // Each template includes the next, t0 to t39, and no name occurs twice. The `Cycle` error
  // therefore comes from the depth limit and not from a repeated template.
  for (int k = 0; k < 40; ++k) chain.emplace_back("t" + std::to_string(k), "{% include 't" + std::to_string(k + 1) + "' %}");
  // Gives the chain a valid end, so a missing template cannot be the reason for the failure.
  chain.emplace_back("t40", "end");
  const auto e = failure(chain);
  EXPECT_EQ(e.code(), ErrorKind::Cycle);
  EXPECT_EQ(e.message(), "templates include or extend each other deeper than 32 levels");
}

TEST(TmplEnvironment, RegistersRendersAndLists) {
  Environment env;
  EXPECT_TRUE(env.add_template("b.txt", "B{{ n }}"));
  EXPECT_TRUE(env.add_template("a.html", "{% include 'b.txt' %}"));
  // Names are listed in sorted order, not in the order of registration: `b.txt` was added first.
  EXPECT_EQ(env.template_names(), (std::vector<std::string>{"a.html", "b.txt"}));
  EXPECT_TRUE(env.has_template("a.html"));
  EXPECT_FALSE(env.has_template("c"));
  EXPECT_EQ(*env.render("a.html", context()), "B7");
  // A failed registration keeps the template that was there.
  EXPECT_FALSE(env.add_template("b.txt", "{{"));
  EXPECT_EQ(*env.render("b.txt", context()), "B7");
  EXPECT_TRUE(env.add_template("b.txt", "new"));
  // `a.html` was not registered again, yet it shows the new text, because an include looks up its
  // template at each render.
  EXPECT_EQ(*env.render("a.html", context()), "new");
  const auto missing = env.render("nope.txt", context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorKind::UnknownTemplate);
  // No line or column here: the fault lies in the requested name, not at a place in a template.
  EXPECT_EQ(missing.error().display(), "nope.txt: no template of this name is registered");
  // A context that is not a map defines no names.
  const auto no_names = env.render_string("{{ x }}", Value(5));
  ASSERT_FALSE(no_names);
  EXPECT_EQ(no_names.error().display(), "<string>:1:4: undefined variable `x`");
}

TEST(TmplEnvironment, RendersOneOffTexts) {
  Environment env;
  ASSERT_TRUE(env.add_template("part.txt", "<{{ name }}>"));
  EXPECT_EQ(*env.render_string("src/{{name}}.rs", context()), "src/Ada.rs");
  // One-off texts can include registered templates. The default name `<string>` has no escaping
  // extension, so the markup comes out as it is.
  EXPECT_EQ(*env.render_string("{{ html }}{% include 'part.txt' %}", context()), "<b>&'\"<Ada>");
  // The third argument serves as the template's name, and its `.html` ending turns escaping on.
  EXPECT_EQ(*env.render_string("{{ html }}", context(), "x.html"), "&lt;b&gt;&amp;&#39;&#34;");
  // Rendering a one-off text must not leave it registered under its default name.
  EXPECT_FALSE(env.has_template("<string>"));
  // A name that itself contains braces is only a label: it appears unchanged in the error and is
  // not rendered.
  const auto e = env.render_string("{{ nope }}", context(), "src/{{name}}.rs");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "src/{{name}}.rs:1:4: undefined variable `nope`");
}

// A directory that exists as long as the object does. Its path depends only on the process id, so
// keep just one alive at a time in a process: a second would empty the first one's directory and
// later delete it.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::path(testing::TempDir()) / ("tmpl_[glob]_" + std::to_string(::getpid()))) {
    // Clears leftovers of an earlier run that had the same process id and ended before its
    // destructor ran.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // Creates missing parent directories, so `layout/base.html` can be written directly. Binary mode
  // keeps line endings and non-text bytes exactly as given, and the temporary stream closes at the
  // end of its statement, so the file is complete on return.
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

TEST(TmplEnvironment, LoadsFilesMatchingAGlob) {
  TempDir dir;  // its name holds glob characters, which must match only themselves
  dir.write("index.html", "{% extends 'layout/base.html' %}{% block body %}{{ html }}{% endblock %}");
  dir.write("layout/base.html", "<body>{% block body %}{% endblock %}</body>");
  dir.write(".hidden", "hidden {{ n }}");
  dir.write("notes.md", "# {{ name }}");
  // Matched by the pattern but not a file, so it must not turn up among the template names.
  std::filesystem::create_directories(dir.path() / "empty");
  Environment env;
  ASSERT_TRUE(env.add_glob(dir.path(), "**/*"));
  EXPECT_EQ(env.template_names(), (std::vector<std::string>{".hidden", "index.html", "layout/base.html", "notes.md"}));
  EXPECT_EQ(*env.render("index.html", context()), "<body>&lt;b&gt;&amp;&#39;&#34;</body>");
  EXPECT_EQ(*env.render(".hidden", context()), "hidden 7");

  Environment top;
  // A single `*` does not descend into `layout`. `index.html` still registers without its parent,
  // since `extends` is resolved only at rendering.
  ASSERT_TRUE(top.add_glob(dir.path(), "*"));
  EXPECT_EQ(top.template_names(), (std::vector<std::string>{".hidden", "index.html", "notes.md"}));

  // One broken file: an error naming it, and nothing registered.
  dir.write("broken.txt", "ok\n{% if %}");
  Environment broken;
  ASSERT_TRUE(broken.add_template("keep.txt", "kept"));
  const auto e = broken.add_glob(dir.path(), "*");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "broken.txt:2:7: expected an expression, found `%}`");
  // Loading is all or nothing: the valid files beside the broken one are not added, while a
  // template registered earlier survives.
  EXPECT_EQ(broken.template_names(), (std::vector<std::string>{"keep.txt"}));

  // A file that is not UTF-8 text.
  std::filesystem::remove(dir.path() / "broken.txt");
  // The byte 0x89 cannot begin a UTF-8 sequence, so the fault is at the very first position, 1:1.
  dir.write("logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const auto binary = Environment().add_glob(dir.path(), "*");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().display(), "logo.png:1:1: the text is not valid UTF-8");

  // An unclosed bracket is an error in the pattern, although the brackets in the directory's own
  // name are taken literally.
  const auto bad_pattern = Environment().add_glob(dir.path(), "[");
  ASSERT_FALSE(bad_pattern);
  EXPECT_EQ(bad_pattern.error().code(), ErrorKind::Syntax);
}

TEST(TmplEnvironment, RendersFromSeveralThreads) {
  Environment env;
  // Registration is finished before any thread starts; from then on the threads only render,
  // sharing one environment and one context.
  ASSERT_TRUE(env.add_template("t.txt", "{% for i in items %}{{ i * n }},{% endfor %}{{ name|upper }}"));
  const Value ctx = context();
  std::vector<std::thread> threads;
  // Sized in advance so the vector never reallocates while threads write to it. Each thread writes
  // only its own element, so no lock is needed.
  std::vector<std::string> results(4);
  for (std::size_t k = 0; k < results.size(); ++k)
    threads.emplace_back([&, k] {
      // `k` is captured by value because the loop variable changes while threads run. Each round
      // overwrites the last result, so the final check sees only round 200.
      for (int round = 0; round < 200; ++round) results[k] = *env.render("t.txt", ctx);
    });
  // All threads must finish before the results are read and before the environment and context
  // they refer to are destroyed.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "7,14,21,ADA");
}

}  // namespace
