#!/usr/bin/env python3
"""Seeds of the component text fuzz target: every `(component ...)` form of the component
model's reference scripts (async/ left out: the engine does not run it), one text file per form.

    tests/fuzz/extract_component_seeds.py [SUITE] [OUT]

SUITE defaults to ../shared/testdata/component-model, OUT to tests/fuzz/corpus/wasm_component_text.
Top-level forms and the forms of assertions (`assert_invalid`, `assert_malformed`, ...) are taken;
the script-only `definition` keyword is dropped so the form is one our reader takes, and
`(component instance ...)` commands are not components. Files are named after the script and the
line of the form, so a rerun writes the same names.
"""
import pathlib
import sys


def form_end(text, i):
    """The end of the form opening at text[i] ('('), past strings and comments; -1 if unclosed."""
    depth = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                i += 2 if text[i] == '\\' else 1
        elif text.startswith(";;", i):
            while i < n and text[i] != '\n':
                i += 1
        elif text.startswith("(;", i):
            i = block_comment_end(text, i)
            continue
        elif c == '(':
            depth += 1
        elif c == ')':
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return -1


def skip_blank(text, i):
    n = len(text)
    while i < n:
        if text[i].isspace():
            i += 1
        elif text.startswith(";;", i):
            while i < n and text[i] != '\n':
                i += 1
        elif text.startswith("(;", i):
            i = block_comment_end(text, i)
        else:
            break
    return i


def block_comment_end(text, i):
    """The end of the block comment opening at text[i] ('(;'), nested ones included."""
    nest, i = 1, i + 2
    while i < len(text) and nest:
        if text.startswith("(;", i):
            nest, i = nest + 1, i + 2
        elif text.startswith(";)", i):
            nest, i = nest - 1, i + 2
        else:
            i += 1
    return i


def atom(text, i):
    j = i
    while j < len(text) and not text[j].isspace() and text[j] not in '()"':
        j += 1
    return text[i:j]


def children(text, start, end):
    """(open, end) of each form directly inside text[start:end]."""
    i = skip_blank(text, start)
    while i < end:
        if text[i] == '(':
            e = form_end(text, i)
            if e < 0:
                return
            yield i, e
            i = e
        elif text[i] == '"':
            i += 1
            while i < end and text[i] != '"':
                i += 2 if text[i] == '\\' else 1
            i += 1
        else:
            i += max(1, len(atom(text, i)))
        i = skip_blank(text, i)


def component_form(text, i, e):
    """The form at text[i:e] as our reader takes it, or None when it is not a component."""
    k = skip_blank(text, i + 1)
    if atom(text, k) != "component":
        return None
    k = skip_blank(text, k + len("component"))
    head = "(component"
    if text.startswith("$", k):
        name = atom(text, k)
        head += " " + name
        k = skip_blank(text, k + len(name))
    word = atom(text, k)
    if word == "instance":
        return None
    if word == "definition":
        k = skip_blank(text, k + len(word))
        if text.startswith("$", k):
            name = atom(text, k)
            head += " " + name
            k = skip_blank(text, k + len(name))
    return head + " " + text[k:e]


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    suite = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "../shared/testdata/component-model"
    out = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else root / "tests/fuzz/corpus/wasm_component_text"
    out.mkdir(parents=True, exist_ok=True)
    count = 0
    for script in sorted(suite.rglob("*.wast")):
        rel = script.relative_to(suite)
        if rel.parts[0] == "async":
            continue
        text = script.read_text()
        stem = "-".join(rel.with_suffix("").parts)
        for i, e in children(text, 0, len(text)):
            forms = [(i, e)]
            k = skip_blank(text, i + 1)
            if atom(text, k).startswith("assert_"):
                forms = list(children(text, k, e - 1))
            for fi, fe in forms:
                form = component_form(text, fi, fe)
                if form is None:
                    continue
                line = text.count("\n", 0, fi) + 1
                (out / f"{stem}-{line}.wat").write_text(form + "\n")
                count += 1
    print(f"{count} components written to {out}")


if __name__ == "__main__":
    main()
