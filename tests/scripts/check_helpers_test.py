#!/usr/bin/env python3
"""scripts/check-helpers on small trees: a second definition of each helper family is found, by its
name or by the work done by hand; support's own definitions, members and helpers of one character
pass.

Usage: check_helpers_test.py <repo>/scripts/check-helpers
"""
import contextlib
import io
import os
import sys
import tempfile
import unittest

import checker_module

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else None


def load_checker():
    return checker_module.load(SCRIPT, "check_helpers")


# support with its one definition of each family, and a library that uses them.
BASE = {
    "platform/support/include/support/utf8.h": "inline bool valid(std::string_view s) noexcept { return true; }\n",
    "platform/support/include/support/ascii.h":
        "inline std::string lower(std::string_view text) {\n  return std::string(text);\n}\n"
        "inline std::string_view trim(std::string_view text) noexcept { return text; }\n",
    "platform/support/src/unicode.cpp":
        "std::string unicode_lower(std::string_view text) {\n"
        "  icu::UnicodeString::fromUTF8(piece).toLower(icu::Locale::getRoot()).toUTF8String(out);\n}\n",
    "platform/support/src/sha256.cpp":
        "std::string sha256_hex(std::string_view bytes) {\n"
        "  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);\n}\n",
    "platform/support/include/support/debug_text.h":
        "template <class T, class Form>\nstd::string debug_optional(const std::optional<T>& value, Form&& form) {\n"
        '  return value ? "Some(" + form(*value) + ")" : std::string("None");\n}\n',
    "libs/user/src/user.cpp":
        '#include "support/ascii.h"\n'
        "std::string name_of(std::string_view text) { return support::ascii::lower(support::ascii::trim(text)); }\n"
        "// A member of the same name is another thing: its class is named before it.\n"
        "std::string Pattern::lower(std::string_view text) const { return text; }\n"
        "// One character's case-folding inside a comparison is not a text helper.\n"
        "bool iless(char x, char y) {\n  auto lower = [](char c) { return c | 0x20; };\n  return lower(x) < lower(y);\n}\n"
        "std::string_view trim_unicode_whitespace(std::string_view text) noexcept { return text; }\n",
}


class CheckHelpers(unittest.TestCase):
    def setUp(self):
        self.checker = load_checker()
        self.checker.ALLOWED = []
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def run_on(self, files):
        for path, text in {**BASE, **files}.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = self.checker.main(["check-helpers", self.root])
        return status, out.getvalue()

    def test_the_definitions_in_support_and_their_users_pass(self):
        self.assertEqual(self.run_on({}), (0, ""))

    def test_each_second_definition_is_named(self):
        cases = [
            ("a UTF-8 validator that forwards to support's",
             {"apps/tool/src/args.cpp": "bool valid_utf8(std::string_view s) { return support::utf8::valid(s); }\n"},
             "apps/tool/src/args.cpp:1: `valid_utf8` is a second UTF-8 validation helper; "
             "use the one in platform/support/include/support/utf8.h"),
            ("a private trim over two lines",
             {"libs/other/src/parse.cpp": "namespace {\nstatic std::string_view trim(\n    std::string_view s) {\n"
                                          "  return s;\n}\n}\n"},
             "libs/other/src/parse.cpp:2: `trim` is a second trim helper; "
             "use the one in platform/support/include/support/ascii.h"),
            ("a lower-casing lambda of a text",
             {"libs/other/src/headers.cpp": "void f() {\n  auto to_lower = [](std::string_view s) { return s; };\n}\n"},
             "libs/other/src/headers.cpp:2: `to_lower` is a second lower helper; "
             "use the one in platform/support/include/support/ascii.h"),
            ("a Unicode lower-casing of its own",
             {"libs/other/src/names.cpp": "std::string lower_case(std::string_view text) {\n  return {};\n}\n"},
             "libs/other/src/names.cpp:1: `lower_case` is a second Unicode lower-casing helper; "
             "use the one in platform/support/src/unicode.cpp"),
            ("ICU's lower-casing called by hand under another name",
             {"libs/other/src/find.cpp": "bool same(std::string_view a) {\n  auto u = from(a);\n"
                                         "  u.toLower(icu::Locale::getRoot());\n}\n"},
             "libs/other/src/find.cpp:3: Unicode lower-casing written by hand; "
             "use the one in platform/support/src/unicode.cpp"),
            ("a hexadecimal SHA-256 of its own",
             {"libs/other/include/other/hash.h": "std::string sha256_hex(std::string_view data) {\n  return {};\n}\n"},
             "libs/other/include/other/hash.h:1: `sha256_hex` is a second sha256_hex helper; "
             "use the one in platform/support/src/sha256.cpp"),
            ("a digest written by hand under another name",
             {"libs/other/src/id.cpp": "std::string id_of(std::span<const std::uint8_t> b) {\n"
                                       "  EVP_Digest(b.data(), b.size(), digest, &length, EVP_sha256(), nullptr);\n}\n"},
             "libs/other/src/id.cpp:2: sha256_hex written by hand; use the one in platform/support/src/sha256.cpp"),
            ("a text lower-cased byte by byte inline",
             {"libs/other/src/names.cpp": "void f(std::string name) {\n"
                                          "  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));\n}\n"},
             "libs/other/src/names.cpp:2: lower written by hand; use the one in platform/support/include/support/ascii.h"),
            ("a text lower-cased through std::transform",
             {"libs/other/src/keys.cpp": "void f(std::string& k) {\n"
                                         "  std::transform(k.begin(), k.end(), k.begin(), ::tolower);\n}\n"},
             "libs/other/src/keys.cpp:2: lower written by hand; use the one in platform/support/include/support/ascii.h"),
            ("a Some/None formatter",
             {"libs/other/src/error.cpp": "std::string optional_debug(const std::optional<std::string>& t) {\n"
                                          "  return support::debug_optional(t, quoted);\n}\n"},
             "libs/other/src/error.cpp:1: `optional_debug` is a second Some(...)/None formatter helper; "
             "use the one in platform/support/include/support/debug_text.h"),
            ("the Some/None form spelled out inline",
             {"libs/other/src/show.cpp": 'std::string show(const std::optional<int>& v) {\n'
                                         '  return v ? "Some(" + std::to_string(*v) + ")" : "None";\n}\n'},
             "libs/other/src/show.cpp:2: Some(...)/None formatter written by hand; "
             "use the one in platform/support/include/support/debug_text.h"),
        ]
        for name, files, fault in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                status, out = self.run_on(files)
                self.assertEqual((status, out), (1, fault + "\n"))

    def test_build_output_is_not_read(self):
        self.assertEqual(self.run_on({"build/asan/gen/trim.cpp": "std::string_view trim(std::string_view s) { return s; }\n"}),
                         (0, ""))

    def test_an_allowed_definition_passes_and_an_unused_allowance_is_a_fault(self):
        self.checker.ALLOWED = [("libs/tpl/src/text.cpp", "trim", "a filter"),
                                ("libs/gone/src/text.cpp", "lower", "a filter")]
        status, out = self.run_on({"libs/tpl/src/text.cpp": "std::string trim(std::string_view s, const std::string* c) {\n"
                                                             "  return {};\n}\n"})
        self.assertEqual((status, out), (1, "allowance for libs/gone/src/text.cpp (lower) matches nothing any more: "
                                            "remove it\n"))


if __name__ == "__main__":
    unittest.main()
