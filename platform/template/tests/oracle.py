"""Renders test cases with python3-jinja2 for oracle_test.cpp.

Input: one JSON object per line, {"templates": {name: text}, "render": name, "context": {...}}.
Output: one JSON object per line, {"ok": rendered text} or {"error": message}.
The settings match the engine under test: undefined names are errors, output is escaped for HTML
only in templates whose names end .html, .htm or .xml, and a final newline is kept.
"""
import json
import sys

import jinja2


def escape_by_name(name):
    return name is not None and name.endswith((".html", ".htm", ".xml"))


for line in sys.stdin:
    case = json.loads(line)
    env = jinja2.Environment(
        loader=jinja2.DictLoader(case["templates"]),
        undefined=jinja2.StrictUndefined,
        autoescape=escape_by_name,
        keep_trailing_newline=True,
    )
    try:
        out = {"ok": env.get_template(case["render"]).render(case["context"])}
    except Exception as e:  # every failure is a refusal the engine must share
        out = {"error": f"{type(e).__name__}: {e}"}
    print(json.dumps(out), flush=True)
