// Reader of test scripts (.wast): the commands of a script, with every module already turned into
// binary bytes by our own text reader, so that scripts no outside converter can read (GC, typed
// function references, exnref) can be run by a harness.
//
// The command list mirrors the JSON that spec-test converters write: command types "module",
// "register", "action", "assert_return", "assert_trap", "assert_exhaustion", "assert_exception",
// "assert_invalid", "assert_malformed", "assert_unlinkable", "assert_uninstantiable", and for newer
// scripts "module_definition" (a module compiled, not instantiated) and "module_instance" (`name`
// the instance, `as` the definition); values are
// written as those converters write them (integers and floats as the unsigned decimal of their
// bits, "nan:canonical"/"nan:arithmetic", v128 as lanes with a lane type, references as "null" or
// a number).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/text/text_error.h"

namespace wasm::text {

struct WastValue {
  std::string type;                 // "i32", "f64", "v128", "funcref", "externref", "anyref", ...
  std::string lane_type;            // v128 only: "i8" .. "f64"
  std::vector<std::string> values;  // one entry, or one per lane; empty for a bare reference pattern
};

struct WastAction {
  std::string type;    // "invoke" or "get"
  std::string module;  // "$name" or empty for the current module
  std::string field;
  std::vector<WastValue> args;
};

struct WastCommand {
  std::string type;
  int line = 0;
  int target_line = 0;      // line of the module or action the command holds (0: none)
  std::string name;         // module: its "$name"; register: the module's "$name" (may be empty)
  std::string as;           // register: the name it is registered as
  std::string module_type;  // "binary" (module_bytes hold it) or "text" (module_text: quote form)
  std::vector<std::uint8_t> module_bytes;
  std::string module_text;
  bool binary_form = false;  // the script gave the bytes: (module binary "...")
  std::string text;  // expected message of assertions
  std::optional<WastAction> action;
  std::vector<WastValue> expected;
  // Modules our reader can't read (newer syntax): the error, and the command is kept with
  // `module_type` empty so a harness can count it as skipped.
  std::string read_error;
};

struct WastScript {
  std::vector<WastCommand> commands;
};

// Errors: `Syntax` when the script itself doesn't parse (unbalanced parentheses, bad strings) or a
// command is malformed. A module inside that our reader can't read is not an error of the script.
std::expected<WastScript, TextError> read_wast(std::string_view text);

}  // namespace wasm::text
