// Renders one table of templates with this engine and with python3-jinja2 (tests/oracle.py, strict
// undefined names, escaping by template name, final newline kept) and requires the same text, or
// a refusal from both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "json_value.h"
#include "template/template.h"

namespace {

using Templates = std::vector<std::pair<std::string, std::string>>;

// One row of the table. `render` has to name one of `templates`; the others are there for include
// and extends. No expected text is stored, since the oracle supplies it.
struct Case {
  std::string render;   // the template rendered
  // Added to the environment in this order. Names must differ within a row, because the oracle's
  // input keys the templates by name and a repeated name would keep just its last text.
  Templates templates;  // every template of the case
  std::string context;  // JSON; empty for the shared context
};

// The name is copied into both fields, so the single template is also the one rendered. The empty
// third field selects kContext.
Case one(std::string name, std::string text) { return {name, {{name, std::move(text)}}, {}}; }
// Together with html() this lets the same text be tried under two names, as with {{ html }},
// because escaping goes by name.
Case txt(std::string text) { return one("t.txt", std::move(text)); }
Case html(std::string text) { return one("t.html", std::move(text)); }

// Rows carry no mark for success or refusal: the oracle's answer decides, and the section comments
// only guide the reader. A row's position is the case number in failure messages and pairs it with
// its answer line, so inserting a row renumbers those after it. Some rows pin rules that differ
// from C++: 7 // -2 is -4 and 7 % -2 is -1 in Python, where C++ division gives -3 and 1.
std::vector<Case> cases() {
  // The C++ literal uses up one level of backslashes: \\n in a row reaches the template as the two
  // characters \n, for the template's own string syntax to read, while \n in a row is already a
  // line break in the template text.
  std::vector<Case> c = {
      // Plain text, whitespace and comments.
      txt("plain text\n"),
      txt("line\n\n"),
      txt("a{# comment #}b"),
      txt("a {#- trimmed -#} b"),
      txt("a  {{- name -}}  b"),
      txt("<ul>\n{%- for i in items %}\n  <li>{{ i }}</li>\n{%- endfor %}\n</ul>\n"),
      txt("x\n{% if t -%}\n  yes\n{%- endif %}\nend\n"),
      txt("a\n  {%- if t %} b {% endif -%}  \n c"),
      txt("{% raw %}{{ not rendered }}{% if %}{% endraw %}"),
      txt("a {%- raw -%}  {{x}}  {%- endraw -%} b"),
      txt("{ } {x} }} %}"),
      // Arithmetic.
      txt("{{ n + 1 }} {{ n - 10 }} {{ n * 3 }} {{ n / 2 }} {{ n // 2 }} {{ n % 3 }}"),
      txt("{{ neg // 2 }} {{ neg % 2 }} {{ 7 // -2 }} {{ 7 % -2 }} {{ -7 % -2 }}"),
      txt("{{ 2 ** 10 }} {{ 2 ** -1 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 2.0 ** 3 }}"),
      txt("{{ f * 2 }} {{ f // 1 }} {{ -f % 2 }} {{ 7.5 % -2 }} {{ -7.5 // 2 }} {{ 1 / 3 }} {{ 10 / 5 }}"),
      txt("{{ big }} {{ small }} {{ whole }} {{ 1e300 * 1e10 }} {{ 0.1 + 0.2 }} {{ 1_000 + 1 }} {{ 2.5e3 }} {{ 1e-7 }}"),
      txt("{{ 1 + 2 * 3 - 4 }} {{ (1 + 2) * 3 }} {{ n + f }} {{ t + 1 }} {{ -n }} {{ +f }} {{ - -1 }}"),
      txt("{{ 123456789012 * 1000 }} {{ 0.5 }} {{ 100.0 }} {{ 1e16 }} {{ 123456789.125 }}"),
      // Texts, lists and maps.
      txt("{{ 'a' ~ 1 ~ none ~ true ~ 2.0 }} {{ 'ab' * 3 }} {{ 2 * 'x' }} {{ 'a' + 'b' }} {{ 'a' 'b' }}"),
      txt("{{ items + [4] }} {{ [1, 'two', none, true, 2.0] }} {{ [] }} {{ [0] * 3 }}"),
      txt("{{ {'k': 'v', 'n': 1} }} {{ user }} {{ {} }}"),
      txt("{{ nothing }} {{ t }} {{ no }} {{ \"it's\" }} {{ ['it\\'s', \"q\\\"\", 'a\\\\b', 'tab\\there'] }}"),
      txt("{{ 'esc: \\n|\\t|\\x41|\\u00e9' }}"),
      txt("{{ 'ab' ~ 'cd'|upper }} {{ 1 ~ 2 * 3 }}"),
      // Comparisons and logic.
      txt("{{ 1 < 2 }} {{ 2 <= 1 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 1 == 1.0 }} {{ 1 != 'a' }}"),
      txt("{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 2 >= 2 }} {{ t == 1 }} {{ [1] == [1] }} {{ user == user }}"),
      txt("{{ 'ell' in 'hello' }} {{ 2 in items }} {{ 'name' in user }} {{ 5 not in items }} {{ 'z' not in 'abc' }}"),
      txt("{{ t and 'yes' }} {{ no or 'fallback' }} {{ not no }} {{ nothing or 0 }} {{ not items }} {{ empty or 'e' }}"),
      txt("{{ not 1 == 2 }} {{ not '' }} {{ 0 and missing }} {{ 1 or missing }} {{ not ''|length }}"),
      // Access.
      txt("{{ user.name }} {{ user['age'] }} {{ user.tags[1] }} {{ items[-1] }} {{ items.0 }} {{ pairs[1][0] }}"),
      txt("{{ name[0] }} {{ uni[-1] }} {{ users[1].name }} {{ user['tags'][-2] }}"),
      // Filters.
      txt("{{ name|upper }} {{ name|lower }} {{ mixed|capitalize }} {{ mixed|title }}"),
      txt("{{ uni|upper }} {{ uni|lower }} {{ uni|title }} {{ uni|capitalize }} {{ 'ǆemal'|capitalize }}"),
      txt("{{ 'hello   world\tand\nmore<b>x(y)[z]{w}'|title }} {{ '-a -b'|title }} {{ 5|upper }} {{ nothing|lower }}"),
      txt("[{{ text|trim }}] [{{ 'xxhixx'|trim('x') }}] [{{ text|trim(chars=' H') }}] [{{ '\u00a0 a \u3000'|trim }}]"),
      txt("{{ 'a-b-c'|replace('-', '+') }} {{ 'aaa'|replace('a', 'b', 2) }} {{ 'abc'|replace('', '.') }}"),
      txt("{{ 'abc'|replace(old='b', new='B') }} {{ 'aXa'|replace('a', '', count=1) }} {{ 123|replace('2', 'x') }}"),
      txt("{{ missing|default('dflt') }} {{ nothing|default('x') }} {{ ''|default('empty', true) }}"),
      txt("{{ 0|default(default_value=5, boolean=true) }} [{{ missing|default }}] {{ user.nope|default(1) }}"),
      txt("{{ name|length }} {{ items|length }} {{ user|length }} {{ uni|length }} {{ ''|length }}"),
      txt("{{ words|join }} {{ words|join(', ') }} {{ users|join('/', attribute='name') }} {{ 'abc'|join('-') }}"),
      txt("{{ items|join(d='+') }} {{ user|join(',') }} {{ pairs|join(';', attribute=0) }} {{ [1, none]|join }}"),
      txt("{{ items|first }} {{ items|last }} {{ name|first }} {{ user|first }} {{ empty|first|default('none') }}"),
      txt("{{ name|last }} {{ pairs|last|first }} {{ empty|last|default('-') }}"),
      txt("{{ html }} {{ html|safe }} {{ html|escape }} {{ html|escape|escape }} {{ 5|safe }} {{ 5|escape }}"),
      txt("{{ html|escape ~ html }} {{ html|escape + html }} {{ html|escape|replace('&', '+') }}"),
      txt("{{ -items|length }}"),
      // Escaping by template name.
      html("{{ html }} {{ html|safe }} {{ html|escape }} {{ html|escape|escape }} {{ name }} {{ n }}"),
      html("{{ html ~ html|safe }} {{ html + html|safe }} {{ html|safe + html }} {{ html ~ html }}"),
      html("{{ '<'|safe|upper }} {{ html|replace('&', '+') }} {{ html|safe|replace('<', '[') }}"),
      html("{{ html|replace('<', '<i>'|safe) }} {{ html|safe|replace('<', '<i>') }} {{ html|safe|trim('<') }}"),
      html("{{ [html|safe, html]|join(', ') }} {{ [1, 2]|join('<br>'|safe) }} {{ words|join('<') }}"),
      html("{{ html|title }} {{ html|safe|title }} {{ html|first }} {{ html|upper }} {{ html|safe|lower }}"),
      html("{{ user }} {{ words }} {{ html|length }} {{ html|safe|length }}"),
      html("{% set h %}<p>{{ html }}</p>{% endset %}{{ h }} {{ h|length }} {{ h|upper }}"),
      one("t.htm", "{{ html }}"),
      one("t.xml", "<a>{{ html }}</a>"),
      one("t.html.txt", "{{ html }}"),
      one("html", "{{ html }}"),
      // Conditions.
      txt("{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}"),
      txt("{% if zero %}a{% elif nothing %}b{% elif empty %}c{% else %}d{% endif %}"),
      txt("{% if t %}T{% endif %}{% if no %}F{% endif %}{% if user %}U{% endif %}{% if '' %}E{% endif %}"),
      txt("{% if n == 7 and name == 'Ada' or no %}yes{% else %}no{% endif %}"),
      // Loops.
      txt("{% for i in items %}{{ loop.index }}/{{ loop.index0 }}:{{ i }}{% if loop.first %}F{% endif %}"
          "{% if loop.last %}L{% endif %},{% endfor %}"),
      txt("{% for x in empty %}x{% else %}none{% endfor %}|{% for x in items %}{{ x }}{% else %}none{% endfor %}"),
      txt("{% for k in user %}{{ k }}={{ user[k] }};{% endfor %}"),
      txt("{% for a, b in pairs %}{{ a }}{{ b }}{% endfor %} {% for a, b in ['xy', 'zw'] %}{{ b }}{{ a }}{% endfor %}"),
      txt("{% for c in 'héllo' %}[{{ c }}]{% endfor %}"),
      txt("{% for a in items %}{% for b in words %}{{ loop.index }}{% endfor %}{{ loop.index }}|{% endfor %}"),
      txt("{% for u in users %}{{ u.name }}{% if not loop.last %}, {% endif %}{% endfor %}"),
      txt("{% for i in items %}{% endfor %}{{ i|default('gone') }}"),
      txt("{% for i in [[1, 2], [3]] %}{% for j in i %}{{ j }}{% endfor %};{% endfor %}"),
      // Assignments.
      txt("{% set x = n * 2 %}{{ x }}"),
      txt("{% set greeting %}Hi {{ name }}{% endset %}{{ greeting|upper }}"),
      txt("{% set x = 1 %}{% for i in items %}{% set x = i %}{{ x }}{% endfor %}{{ x }}"),
      txt("{% set x = 1 %}{% if t %}{% set x = 2 %}{% endif %}{{ x }}"),
      txt("{% set name = 'shadow' %}{{ name }}"),
      // Include and extends.
      {"page.txt", {{"page.txt", "A{% include 'part.txt' %}B"}, {"part.txt", "[{{ name }}]"}}, {}},
      {"loop.txt", {{"loop.txt", "{% for i in items %}{% include 'item.txt' %}{% endfor %}"}, {"item.txt", "<{{ i }}>"}}, {}},
      {"p.html", {{"p.html", "{{ html }}|{% include 'raw.txt' %}"}, {"raw.txt", "{{ html }}"}}, {}},
      {"p.txt", {{"p.txt", "{{ html }}|{% include 'esc.html' %}"}, {"esc.html", "{{ html }}"}}, {}},
      {"v.txt", {{"v.txt", "{% set which = 'part.txt' %}{% include which %}"}, {"part.txt", "[{{ name }}]"}}, {}},
      {"s.txt", {{"s.txt", "{% set x = 5 %}{% include 'showx.txt' %}{{ x }}"}, {"showx.txt", "{{ x }}{% set x = 6 %}"}}, {}},
      {"child.html",
       {{"child.html", "{% extends 'base.html' %}{% block title %}Child {{ name }}{% endblock %}"
                       "{% block body %}<p>{{ html }}</p>{% endblock %}"},
        {"base.html", "<title>{% block title %}Base{% endblock %}</title>\n<body>{% block body %}{% endblock %}</body>"
                      "{% block foot %}(foot){% endblock %}\n"}},
       {}},
      {"base.html", {{"base.html", "<t>{% block title %}Base {{ html }}{% endblock %}</t>\n"}}, {}},
      {"leaf.txt",
       {{"grand.txt", "[{% block a %}ga{% endblock %}|{% block b %}gb{% endblock %}]"},
        {"mid.txt", "{% extends 'grand.txt' %}{% block a %}ma{% block inner %}mi{% endblock %}{% endblock %}"},
        {"leaf.txt", "{% extends 'mid.txt' %}{% block inner %}li{% endblock %}{% block b %}lb{% endblock %}"}},
       {}},
      {"c.txt",
       {{"c.txt", "{% extends 'b2.txt' %}{% set who = 'x' %}ignored{% block m %}{{ who }}{{ name }}{% endblock %}ignored"},
        {"b2.txt", "<{% block m %}{% endblock %}>"}},
       {}},
      {"d.txt",
       {{"d.txt", "{% extends 'e.txt' %}{% block row %}({{ name }}){% endblock %}"},
        {"e.txt", "{% for i in items %}{% block row %}{% endblock %}{% endfor %}"}},
       {}},
      {"f.txt", {{"f.txt", "{% extends 'g' ~ '.txt' %}"}, {"g.txt", "G{% block x %}{% endblock %}"}}, {}},
      // A context of another shape.
      {"o.txt", {{"o.txt", "{{ a.b.c }} {{ list|length }}"}}, R"({"a": {"b": {"c": "deep"}}, "list": [[], {}]})"},
      // Refused by both.
      txt("{{ missing }}"),
      txt("{{ user.missing }}"),
      txt("{{ missing.x|default('y') }}"),
      txt("{{ missing|upper }}"),
      txt("{% for x in missing %}{% endfor %}"),
      txt("{% if missing %}{% endif %}"),
      txt("{{ 1 / 0 }}"),
      txt("{{ 1 // 0 }}"),
      txt("{{ 'a' - 1 }}"),
      txt("{{ 1 < 'a' }}"),
      txt("{{ items[10] }}"),
      txt("{{ empty|first }}"),
      txt("{{ n|length }}"),
      txt("{{ name|nope }}"),
      txt("{% if %}x{% endif %}"),
      txt("{{ 1 +  }}"),
      txt("{% for x in items %}"),
      txt("{% endif %}"),
      txt("{% frobnicate %}"),
      txt("{{ 'open }}"),
      txt("{{ 1 + 2 ~ 3 }}"),
      {"self.txt", {{"self.txt", "{% include 'self.txt' %}"}}, {}},
      {"a.txt", {{"a.txt", "{% include 'nope.txt' %}"}}, {}},
  };
  return c;
}

// Prefers the system interpreter, because a python3 found first on PATH may be a separate install
// without jinja2. The probe and the real run both call this, so they use the same one.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Sends the whole table through one python process: a JSON object per line goes in, and one answer
// per line is expected back in row order. A missing jinja2 gives an empty result, which the caller
// catches by its size.
std::vector<nlohmann::json> oracle(const std::vector<Case>& cases) {
  // Importing the module on its own first tells a missing jinja2 apart from a failing script.
  const std::string probe = python() + " -c 'import jinja2' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) {
    // ADD_FAILURE records the failure without returning; the ASSERT macros would not compile here,
    // as they need a void function.
    ADD_FAILURE() << "python3-jinja2 is missing: run scripts/setup";
    return {};
  }
  const auto dir = std::filesystem::path(testing::TempDir());
  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  const auto in = dir / ("tmpl_oracle_in_" + std::to_string(::getpid()));
  const auto out = dir / ("tmpl_oracle_out_" + std::to_string(::getpid()));
  {
    // The stream has its own block so that it is flushed and closed before python reads the file.
    std::ofstream f(in);
    for (const auto& c : cases) {
      nlohmann::ordered_json templates = nlohmann::ordered_json::object();
      for (const auto& [name, text] : c.templates) templates[name] = text;
      // A braced list of pairs that start with a string becomes a JSON object. The context is
      // parsed, not inserted as a string, so python receives it as data.
      nlohmann::ordered_json line = {{"templates", templates},
                                     {"render", c.render},
                                     {"context", nlohmann::ordered_json::parse(
                                                     c.context.empty() ? std::string(tmpl_test::kContext) : c.context)}};
      // dump() without an indent writes no raw line breaks: the multi-line kContext is joined up,
      // and newlines in template text come out as \n escapes. One row is therefore exactly one
      // line.
      f << line.dump() << '\n';
    }
  }
  const std::string cmd =
      python() + " " KELV_SOURCE_DIR "/platform/template/tests/oracle.py < " + in.string() + " > " + out.string();
  // EXPECT lets the function go on to read and remove the files after a failed run; the size check
  // in the test then stops on absent answers.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<nlohmann::json> answers;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) answers.push_back(nlohmann::json::parse(line));
  std::filesystem::remove(in);
  // f still has this file open, which POSIX allows: the name goes, the data lasts until f closes.
  std::filesystem::remove(out);
  return answers;
}

// Fetches all answers first, then renders row by row. Where jinja2 renders, the text must be
// equal; where it refuses, only the fact of a refusal counts and the error texts are not compared.
TEST(TmplOracle, RendersTheTableAlike) {
  const auto table = cases();
  const auto expected = oracle(table);
  // This has to be an ASSERT: the loop indexes expected by row and would read past the end of a
  // shorter list.
  ASSERT_EQ(expected.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    // A new environment for each row, because many rows reuse the names t.txt and t.html.
    tmpl::Environment env;
    std::string ours;
    bool ok = true;
    for (const auto& [name, text] : c.templates) {
      // A refusal at this point counts just like an error from render. The remaining templates are
      // still added, and ours keeps the last error.
      if (auto added = env.add_template(name, text); !added) {
        ok = false;
        ours = added.error().display();
      }
    }
    if (ok) {
      // The same rule as in oracle(), an empty context meaning kContext, so both engines see equal
      // data. The conditional yields a string_view of kContext or of the row, and both outlive the
      // call.
      auto rendered = env.render(c.render, tmpl_test::from_json(c.context.empty() ? tmpl_test::kContext : c.context));
      ok = rendered.has_value();
      ours = ok ? *rendered : rendered.error().display();
    }
    const auto& want = expected[i];
    // An answer holds either "ok" with the rendered text or "error" with the reason.
    if (want.contains("ok")) {
      // The message is built only when the check fails. It quotes the row's first template, which
      // in the leaf.txt row is grand.txt and not the one rendered.
      EXPECT_TRUE(ok) << "case " << i << " " << c.render << ": we refuse what jinja2 renders as ["
                      << want["ok"].get<std::string>() << "]: " << ours << "\n  template: " << c.templates.front().second;
      // After a refusal ours holds our error text, so comparing it would only add a second failure
      // for the same row.
      if (ok) {
        EXPECT_EQ(ours, want["ok"].get<std::string>()) << "case " << i << " " << c.render
                                                       << "\n  template: " << c.templates.front().second;
      }
    } else {
      // When this fails, ok is true and ours holds rendered text. Being an EXPECT, it lets one run
      // report all differing rows.
      EXPECT_FALSE(ok) << "case " << i << " " << c.render << ": jinja2 refuses (" << want["error"].get<std::string>()
                       << ") what we render as [" << ours << "]\n  template: " << c.templates.front().second;
    }
  }
}

}  // namespace
