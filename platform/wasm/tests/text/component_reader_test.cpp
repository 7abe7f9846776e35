// The component reader on small texts: the encodings it writes (checked byte for byte against
// what jco's converter writes for the same text, custom sections left out), the placement of
// what the text writes inline, and the refusals of malformed text with their line and column.
// The reference suite's components are compared with the converter in
// tests/component/reference_suite_test.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "wasm/component.h"
#include "wasm/text/printer.h"
#include "wasm/text/reader.h"

namespace wasm::text {
namespace {

// Keeps NUL bytes, since the view carries its length, and converts each char modulo 256, so '\xff'
// becomes 255 even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A component that uses most of the text format.
constexpr const char* kRich = R"wat((component
  (type $r (record (field "a" u32) (field "b" string)))
  (type $v (variant (case "x") (case "y" $r)))
  (type $l (list (tuple u8 s64)))
  (import "host" (instance $host
    (export "thing" (type (sub resource)))
    (export "log" (func (param "msg" string)))))
  (alias export $host "log" (func $log))
  (core module $mem (memory (export "memory") 1) (func (export "realloc") (param i32 i32 i32 i32) (result i32) i32.const 0))
  (core instance $mi (instantiate $mem))
  (alias core export $mi "memory" (core memory $memory))
  (alias core export $mi "realloc" (core func $realloc))
  (core func $log-lowered (canon lower (func $log) string-encoding=utf16 (memory $memory) (realloc $realloc)))
  (core module $main
    (import "host" "log" (func (param i32 i32)))
    (func (export "run") (result i32) i32.const 7))
  (core instance $inst (instantiate $main (with "host" (instance (export "log" (func $log-lowered))))))
  (type $run-type (func (result u32)))
  (func $run (type $run-type) (canon lift (core func $inst "run")))
  (component $inner
    (import "f" (func $g (result u32)))
    (export "g" (func $g)))
  (instance $ii (instantiate $inner (with "f" (func $run))))
  (export "run" (func $run))
  (export "record" (type $r))
))wat";

// The whole output is compared, so a section in another place or one more than wanted fails just
// as a wrong opcode does.
TEST(ComponentReader, WritesTheConvertersBinary) {
  struct Row {
    const char* what;
    const char* text;
    // A view with its length, not a C string: the wanted bytes hold NULs, the very first byte
    // among them, and a `const char*` would end there. The `sv` suffix on the literals supplies
    // the length.
    std::string_view want;
  };
  using namespace std::string_view_literals;
  // In the last two rows the literal is split before a name: a hex escape takes as many hex digits
  // as follow, so `\x05a` would be the one byte 0x5a, not 0x05 and then the letter. `\x04.2.3`
  // needs no split, as a dot is no hex digit.
  const Row rows[] = {
      {"empty", "(component)", "\x00\x61\x73\x6d\x0d\x00\x01\x00"sv},
      {"inline types become definitions before their user, in order",
       R"((component (import "a" (func (param "x" u32) (result (list u8)))) (export "b" (func 0))
                     (type (record (field "a" u32) (field "b" (tuple u8 string))))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x0a\x02\x70\x7d\x40\x01\x01\x78\x79\x00\x00\x0a\x06\x01\x00\x01\x61\x01\x01"
       "\x0b\x07\x01\x00\x01\x62\x01\x00\x00\x07\x0d\x02\x6f\x02\x7d\x73\x72\x02\x01\x61\x79\x01\x62\x02"sv},
      {"inline exports come after every field", R"((component (type (export "t") u8) (type u16)))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x03\x02\x7d\x7b\x0b\x07\x01\x00\x01\x74\x03\x00\x00"sv},
      {"an item through an instance export becomes an alias",
       R"((component (import "i" (instance $i (export "f" (func)))) (export "g" (func $i "f"))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x0e\x01\x42\x02\x01\x40\x00\x01\x00\x04\x00\x01\x66\x01\x00\x0a\x06\x01\x00"
       "\x01\x69\x05\x00\x06\x06\x01\x01\x00\x00\x01\x66\x0b\x07\x01\x00\x01\x67\x01\x00\x00"sv},
      {"a type of the enclosing component named in a type becomes an outer alias",
       R"((component (type $t u8) (type (instance (export "x" (type (eq $t)))))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x10\x02\x7d\x42\x02\x02\x03\x02\x01\x00\x04\x00\x01\x78\x03\x00\x00"sv},
      {"core module, instantiation, lift with options",
       R"((component (core module $m (func (export "f") (result i32) i32.const 1) (memory (export "mem") 1))
                     (core instance $i (instantiate $m))
                     (func (export "f") (result u32)
                       (canon lift (core func $i "f") (memory $i "mem") string-encoding=utf16))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x01\x2d\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x05\x01\x60\x00\x01\x7f\x03\x02\x01"
       "\x00\x05\x03\x01\x00\x01\x07\x0b\x02\x01\x66\x00\x00\x03\x6d\x65\x6d\x02\x00\x0a\x06\x01\x04\x00\x41\x01\x0b\x02"
       "\x04\x01\x00\x00\x00\x07\x05\x01\x40\x00\x00\x79\x06\x0f\x02\x00\x00\x01\x00\x01\x66\x00\x02\x01\x00\x03\x6d\x65"
       "\x6d\x08\x09\x01\x00\x00\x00\x02\x03\x00\x01\x00\x0b\x07\x01\x00\x01\x66\x01\x00\x00"sv},
      {"resource built-ins, in both spellings",
       R"((component (type $r (resource (rep i32))) (core func (canon resource.new $r))
                     (canon resource.drop $r (core func)) (core func (canon resource.rep $r))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x04\x01\x3f\x7f\x00\x08\x07\x03\x02\x00\x03\x00\x04\x00"sv},
      {"defined value types",
       R"((component (type (variant (case "a") (case "b" u8))) (type (result (error string)))
                     (type (flags "x" "y")) (type (enum "p")) (type (option 0)) (type (own 0))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x1e\x06\x71\x02\x01\x61\x00\x00\x01\x62\x01\x7d\x00\x6a\x00\x01\x73\x6e\x02"
       "\x01\x78\x01\x79\x6d\x01\x01\x70\x6b\x00\x69\x00"sv},
      {"a map type", "(component (type (map string u32)))", "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x04\x01\x63\x73\x79"sv},
      {"a name with attributes, by their codes and in their order",
       R"((component (import "i" (implements "a:b/c") (external-id "x") (instance))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x03\x01\x42\x00\x0a\x11\x01\x02\x01\x69\x02\x00\x05" "a:b/c\x02\x01\x78\x05\x00"sv},
      {"a version suffix between them",
       R"((component (import "a:b/c@1" (version-suffix ".2.3") (instance))))",
       "\x00\x61\x73\x6d\x0d\x00\x01\x00\x07\x03\x01\x42\x00\x0a\x13\x01\x02\x07" "a:b/c@1\x01\x01\x04.2.3\x05\x00"sv},
  };
  // A refused row ends the whole test, because `*got` needs a value; a row whose bytes differ is
  // reported and the loop goes on.
  for (const Row& r : rows) {
    const auto got = read_component(r.text);
    ASSERT_TRUE(got) << r.what << ": " << got.error().display();
    EXPECT_EQ(*got, bytes_of(r.want)) << r.what;
  }
}

// A value type naming type 64 or later is a signed LEB128 (s33): 64 takes two bytes.
TEST(ComponentReader, TypeIndicesOfValueTypesAreSigned) {
  std::string text = "(component";
  // 65 definitions take indices 0 to 64, so 64 is the last `u8` and the list is type 65. With one
  // definition fewer, 64 would name the list itself.
  for (int i = 0; i < 65; ++i) text += " (type u8)";
  text += " (type (list 64)))";
  const auto got = read_component(text);
  ASSERT_TRUE(got) << got.error().display();
  // The list is the last thing written, so its encoding is the tail. In signed LEB128 bit 6 of the
  // final byte is the sign: 64 as the single byte 0x40 would read back as -64, so its low seven
  // bits go out as 0xc0, with the continuation bit set, and 0x00 follows.
  const std::vector<std::uint8_t> tail(got->end() - 3, got->end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x70, 0xc0, 0x00}));
}

// The forms the scripts write that older converters spelled differently read to one binary.
TEST(ComponentReader, AcceptsBothSpellings) {
  // The two texts are compared with one another and not with fixed bytes: this test holds the
  // spellings together, while WritesTheConvertersBinary pins encodings.
  struct Row {
    const char* a;
    const char* b;
  };
  // The pairs differ in one place each: a destructor named bare or as `(func $d)`; an identifier
  // on the type inside an export or on the export; an alias, then an import, written inside a
  // `func` or as a field of its own; and `realloc` with or without `core`. In the third pair the
  // inline export also has to become a separate field.
  const Row rows[] = {
      {"(component (core module $m (func (export \"d\") (param i32))) (core instance $i (instantiate $m))"
       " (alias core export $i \"d\" (core func $d)) (type (resource (rep i32) (dtor $d))))",
       "(component (core module $m (func (export \"d\") (param i32))) (core instance $i (instantiate $m))"
       " (alias core export $i \"d\" (core func $d)) (type (resource (rep i32) (dtor (func $d)))))"},
      {"(component (type (instance (export \"r\" (type $r (sub resource))) (export \"o\" (type (eq $r))))))",
       "(component (type (instance (export $r \"r\" (type (sub resource))) (export \"o\" (type (eq $r))))))"},
      {"(component (import \"i\" (instance $i (export \"f\" (func)))) (func (export \"g\") (alias export $i \"f\")))",
       "(component (import \"i\" (instance $i (export \"f\" (func)))) (alias export $i \"f\" (func $f)) (export \"g\" (func $f)))"},
      {"(component (func $f (import \"f\")) (export \"g\" (func $f)))",
       "(component (import \"f\" (func $f)) (export \"g\" (func $f)))"},
      // A function option's core function, with or without `core`.
      {"(component (core module $m (memory (export \"mem\") 1) (func (export \"f\") (param i32 i32))"
       " (func (export \"r\") (param i32 i32 i32 i32) (result i32) i32.const 0)) (core instance $m (instantiate $m))"
       " (func (param \"a\" string) (canon lift (core func $m \"f\") (realloc (func $m \"r\")) (memory $m \"mem\"))))",
       "(component (core module $m (memory (export \"mem\") 1) (func (export \"f\") (param i32 i32))"
       " (func (export \"r\") (param i32 i32 i32 i32) (result i32) i32.const 0)) (core instance $m (instantiate $m))"
       " (func (param \"a\" string) (canon lift (core func $m \"f\") (realloc (core func $m \"r\")) (memory $m \"mem\"))))"},
  };
  for (const Row& r : rows) {
    const auto a = read_component(r.a), b = read_component(r.b);
    ASSERT_TRUE(a) << r.a << ": " << a.error().display();
    ASSERT_TRUE(b) << r.b << ": " << b.error().display();
    EXPECT_EQ(*a, *b) << r.a;
  }
}

// Optional imports and exports read to their encodings, and the printer's text of them reads back.
TEST(ComponentReader, ReadsTheOptionalForms) {
  // The import defines a type too: the two `type` fields take indices 0 and 1, so `$t`, which
  // `optional.present` names, is type 2.
  const auto got = read_component(R"((component
    (type (func optional))
    (type $i (instance optional))
    (import "t" (type $t (sub optional resource)))
    (instance (type $i))
    (canon optional.present (type $t) (core global))))");
  ASSERT_TRUE(got) << got.error().display();
  const std::vector<std::uint8_t> want{0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00,
                                       0x07, 0x09, 0x02, 0x44, 0x01, 0x00, 0x01, 0x00, 0x45, 0x01, 0x00,
                                       0x0a, 0x07, 0x01, 0x00, 0x01, 't', 0x03, 0x02, 0x01,
                                       0x05, 0x04, 0x01, 0x02, 0x01, 0x00,
                                       0x08, 0x04, 0x01, 0x07, 0x03, 0x02};
  EXPECT_EQ(*got, want);
  ASSERT_TRUE(component::decode_component(*got));
  const auto text = print_component(*got);
  ASSERT_TRUE(text) << text.error().display();
  // The round trip compares bytes and not text, since the printer may spell the forms differently
  // from the text above.
  const auto again = read_component(*text);
  ASSERT_TRUE(again) << again.error().display() << "\n" << *text;
  EXPECT_EQ(*again, *got) << *text;
}

// `binary` strings are joined and become the output bytes, while `quote` strings are joined and
// read as text, so they must give what the same fields give when written plainly.
TEST(ComponentReader, ReadsBinaryAndQuotedForms) {
  const auto bin = read_component(R"((component binary "\00asm" "\0d\00\01\00"))");
  ASSERT_TRUE(bin) << bin.error().display();
  // The length 8 is spelled out because the literal begins with NUL: a view built from the pointer
  // alone would be empty.
  EXPECT_EQ(*bin, bytes_of(std::string_view("\0asm\x0d\0\x01\0", 8)));
  // The `wat` delimiter is needed because the text holds `)"`, which would end a plain raw literal
  // right after `(type u8`. The backslashes reach the reader, which has to undo them before it
  // reads the fields.
  const auto quoted = read_component(R"wat((component quote "(type u8)" "(export \"t\" (type 0))"))wat");
  const auto plain = read_component(R"((component (type u8) (export "t" (type 0))))");
  ASSERT_TRUE(quoted && plain);
  EXPECT_EQ(*quoted, *plain);
}

// Malformed text is refused with the line and column of the fault; what the engine does not run
// is refused as unsupported, by name.
TEST(ComponentReader, RefusesWithLineAndColumn) {
  // `error` is a prefix of the displayed message, which begins with the line and column. A row can
  // therefore pin the full message, the position alone (`1:1:`) or just the line (`2:`).
  struct Row {
    const char* text;
    TextErrorCode code;
    const char* error;
  };
  // Lines and columns count from 1. In `(component) (component)` the first form fills columns 1 to
  // 11 and the space column 12, so the second is reported at 1:13. A list left open is reported at
  // its opening parenthesis, and a duplicate identifier at its second use.
  const Row rows[] = {
      // the form itself
      {"(module)", TextErrorCode::Syntax, "1:1: expected one (component ...) form"},
      {"(component) (component)", TextErrorCode::Syntax, "1:13: expected one (component ...) form"},
      {"(component (type u8)", TextErrorCode::Syntax, "1:1:"},
      {"(component\n  (frob))", TextErrorCode::Syntax, "2:3: unknown component field frob"},
      {"(component u8)", TextErrorCode::Syntax, "1:12: expected a component field"},
      // names and identifiers
      {"(component (type $t u8) (type $t u8))", TextErrorCode::Syntax, "1:31: duplicate type identifier $t"},
      {"(component (export \"a\" (func $nope)))", TextErrorCode::Syntax, "1:30: unknown func $nope"},
      {"(component (import (func)))", TextErrorCode::Syntax, "1:20: expected a name"},
      {"(component (import \"\\ff\" (func)))", TextErrorCode::Syntax, "1:20: malformed UTF-8 encoding"},
      {"(component (alias outer $nope 0 (type)))", TextErrorCode::Syntax, "1:25: unknown enclosing component $nope"},
      {"(component (import \"i\" (instance $i)) (alias export $i \"t\" (type $t $u)))", TextErrorCode::Syntax,
       "1:69: unexpected token"},
      // types
      {"(component (type (record (field \"a\"))))", TextErrorCode::Syntax, "1:26: expected (field \"name\" <type>)"},
      {"(component (type (list)))", TextErrorCode::Syntax, "1:18: expected (list <type>)"},
      {"(component (type (func (result u8) (result u8))))", TextErrorCode::Syntax, "1:36: a function has at most one result"},
      {"(component (type (func (param u8))))", TextErrorCode::Syntax, "1:24: expected (param \"name\" <type>)"},
      {"(component (type (tuple u9)))", TextErrorCode::Syntax, "1:25: unknown value type u9"},
      {"(component (type (resource (rep i64))))", TextErrorCode::Syntax, "1:18: expected (resource (rep i32) (dtor ...)?)"},
      {"(component (import \"t\" (type (sub thing))))", TextErrorCode::Syntax, "1:30: expected (eq $t) or (sub resource)"},
      {"(component (type (instance (import \"a\" (func)))))", TextErrorCode::Syntax, "1:28: an instance type has no imports"},
      // functions and canonical options
      {"(component (func (canon lift)))", TextErrorCode::Syntax, "1:18: expected (core func ...)"},
      {"(component (core module $m (func (export \"f\"))) (core instance $i (instantiate $m))\n"
       "  (func (canon lift (core func $i \"f\") bogus)))",
       TextErrorCode::Syntax, "2:40: unknown canonical option"},
      {"(component (core func (canon lower)))", TextErrorCode::Syntax, "1:23: expected (func ...)"},
      // a nested core module's own error
      {"(component\n  (core module (func (i32.bogus))))", TextErrorCode::Syntax, "2:"},
      // what the engine does not run
      {"(component (core func (canon task.return)))", TextErrorCode::Unsupported,
       "1:30: the canonical built-in task.return is not supported"},
      {"(component (type (map u8)))", TextErrorCode::Syntax, "1:18: expected (map <key type> <value type>)"},
      {"(component (import \"a\" (implements \"a:b/c\") (implements \"a:b/c\") (instance)))", TextErrorCode::Syntax,
       "1:45: unexpected token"},
      {"(component (import \"a\" (external-id \"x\") (implements \"a:b/c\") (instance)))", TextErrorCode::Syntax,
       "1:42: unexpected token"},
      {"(component (type (variant (case $a \"a\") (case \"b\" (refines $a)))))", TextErrorCode::Unsupported,
       "1:51: refined variant cases are not supported"},
  };
  for (const Row& r : rows) {
    const auto got = read_component(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().code(), r.code) << r.text << ": " << got.error().display();
    EXPECT_TRUE(got.error().display().starts_with(r.error)) << r.text << "\n  got:  " << got.error().display()
                                                           << "\n  want: " << r.error;
  }
}

// Nesting costs the reader stack: types, type declarations and components nest at most 100
// deep, and text nested as deep as lists may nest (1000) gets that error, not a crash.
TEST(ComponentReader, BoundsNesting) {
  // Wraps `inner` in `depth` copies of `open` and `close`: `(list `, `u8`, `)` and 2 give `(list
  // (list u8))`.
  auto nested = [](const std::string& open, const std::string& inner, const std::string& close, int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += inner;
    for (int i = 0; i < depth; ++i) t += close;
    return t;
  };
  const std::string kTooDeep = "types and components nested more than 100 deep";
  struct Row {
    // An owned string, since the texts are built at run time; a `const char*` as in the other
    // tables would dangle.
    std::string text;
    std::string error;  // empty: reads
  };
  // 100 lists inside a `type` read and 101 do not, which fixes the edge. The deep rows stay below
  // the 1000 lists a text may nest, so that the depth error answers and not the list bound: 990
  // lists inside `(component (type` make 992, and 490 pairs of `(type (instance` inside a
  // component make 981.
  const Row rows[] = {
      {"(component (type " + nested("(list ", "u8", ")", 100) + "))", ""},
      {"(component (type " + nested("(list ", "u8", ")", 101) + "))", kTooDeep},
      {"(component (type " + nested("(list ", "u8", ")", 990) + "))", kTooDeep},
      {nested("(component ", "", ")", 100), ""},
      {nested("(component ", "", ")", 990), kTooDeep},
      {"(component " + nested("(type (instance ", "", "))", 490) + ")", kTooDeep},
  };
  for (const Row& r : rows) {
    const auto got = read_component(r.text);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.text.substr(0, 40) << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got) << r.text.substr(0, 40);
      EXPECT_NE(got.error().display().find(r.error), std::string::npos) << got.error().display();
    }
  }
}

// Our printer's text of a component reads back to the same binary. (The printer writes canonical
// options in one order and leaves out `string-encoding=utf8`, the default: the text here is
// written that way, so that the bytes compare.)
TEST(ComponentReader, ReadsThePrintersText) {
  // The chain runs text, binary, text, binary, text. Both binaries and both printed texts are
  // compared, so a loss in the printer or the reader shows even when the result still reads.
  const auto bin = read_component(kRich);
  ASSERT_TRUE(bin) << bin.error().display();
  ASSERT_TRUE(component::decode_component(*bin));
  const auto text = print_component(*bin);
  ASSERT_TRUE(text) << text.error().display();
  const auto again = read_component(*text);
  ASSERT_TRUE(again) << again.error().display() << "\n" << *text;
  const auto text_again = print_component(*again);
  ASSERT_TRUE(text_again);
  EXPECT_EQ(*text_again, *text);
  // Counts the bytes the two binaries share from the start, for the failure message alone. If one
  // is a prefix of the other it stops at the shorter size.
  std::size_t at = 0;
  while (at < again->size() && at < bin->size() && (*again)[at] == (*bin)[at]) ++at;
  EXPECT_EQ(*again, *bin) << "first difference at " << at << " of " << bin->size() << " / " << again->size();
}

// Whatever piece of a component is left out (an atom or a whole list), the reader reads the rest
// or refuses it with the line and column of the fault; it never fails otherwise.
TEST(ComponentReader, EveryPieceLeftOutIsReadOrRefused) {
  // The scan below handles balanced parentheses, words and strings that end at the next quote, so
  // kRich must stay free of comments and escaped quotes.
  const std::string text = kRich;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [from, to)
  std::vector<std::size_t> open;
  // The loop head has no step: each branch moves `i` forward itself, by one or to the end of the
  // atom.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '(') {
      open.push_back(i++);
    } else if (c == ')') {
      // A list is recorded when it closes, so after the pieces inside it; the last piece is the
      // whole component.
      pieces.emplace_back(open.back(), i + 1);
      open.pop_back();
      ++i;
    } else if (c == ' ' || c == '\n') {
      ++i;
    } else {
      std::size_t j = i;
      if (c == '"') {
        // A string is one piece with both its quotes. For `"log"` at offset 10 the loop stops at
        // the closing quote, 14, and the step after it makes the piece [10, 15).
        for (++j; text[j] != '"'; ++j) {}
        ++j;
      } else {
        while (j < text.size() && text[j] != ' ' && text[j] != '\n' && text[j] != '(' && text[j] != ')') ++j;
      }
      pieces.emplace_back(i, j);
      i = j;
    }
  }
  // Guards the scan itself: with few or no pieces the loop below would pass while testing next to
  // nothing.
  ASSERT_GT(pieces.size(), 200u);
  int read = 0, refused = 0;
  for (const auto& [from, to] : pieces) {
    // The space keeps the text before and after the cut from running together into one token. The
    // offsets stay right because each cut starts from the full text again.
    const std::string cut = text.substr(0, from) + " " + text.substr(to);
    const auto got = read_component(cut);
    // Some cuts leave a well-formed component, such as the one without its last export, so a
    // success is counted and its bytes are not examined.
    if (got) {
      ++read;
      continue;
    }
    ++refused;
    const std::string& why = got.error().display();
    const std::size_t colon = why.find(':');
    // The message must start with a digit and have a digit after its first colon, as `2:3: ...`
    // does. The `npos` test comes first so that `colon + 1` is a real position; a colon at the
    // very end yields the terminating NUL, which is no digit. The cast is needed because `isdigit`
    // is undefined for negative chars.
    EXPECT_TRUE(colon != std::string::npos && colon > 0 && std::isdigit(static_cast<unsigned char>(why[0])) &&
                std::isdigit(static_cast<unsigned char>(why[colon + 1])))
        << "without " << text.substr(from, to - from) << ": " << why;
  }
  // Both outcomes have to occur, or a reader that accepts everything, or refuses everything with a
  // position, would pass.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace wasm::text
