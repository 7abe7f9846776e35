// Test support: a component that imports vesk:kelv/runtime-sql@0.0.1 and exports "run" (query)
// and "exec" (execute), each taking (database, statement, params). Assembled from its text with
// the jco of tests/tools; only test targets include this (it needs KELV_SOURCE_DIR).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelv::runtime_sql::testing {

// Both exports go through `$go`: it opens the database, stops there if that fails, else runs the
// statement (kind 0 query, 1 execute) and drops the handle. The five zeros it passes are an absent
// audit statement and an empty audit list. `$libc` is a module of its own because the lowered
// imports need its memory and realloc before `$m` is instantiated. Its realloc moves a pointer up,
// without freeing or growing the single 64 KiB page: from 1030 with alignment 8 it returns 1032. A
// closing parenthesis directly followed by a double quote would end the raw string.
inline const char* kComponent = R"((component
  (type $sql-t (instance
    (export $conn "connection" (type (sub resource)))
    (type $number (variant (case "signed64" s64) (case "unsigned64" u64) (case "float64" f64)))
    (export $number-e "number" (type (eq $number)))
    (type $value (variant (case "null") (case "boolean" bool) (case "number" $number-e) (case "str" string)
                          (case "array" string) (case "object" string)))
    (export $value-e "value" (type (eq $value)))
    (type $data-type (enum "null" "boolean" "number" "str" "array" "object"))
    (export $dt-e "data-type" (type (eq $data-type)))
    (type $column (record (field "name" string) (field "data-type" $dt-e)))
    (export $col-e "column" (type (eq $column)))
    (type $qr (record (field "columns" (list $col-e)) (field "rows" (list (list $value-e)))))
    (export $qr-e "query-result" (type (eq $qr)))
    (type $error (variant (case "connection-failed" string) (case "bad-parameter" string) (case "query-failed" string)
                          (case "value-conversion-failed" string) (case "other" string)))
    (export $err-e "error" (type (eq $error)))
    (type $own (own $conn))
    (type $open-t (func (param "database" string) (result (result $own (error $err-e)))))
    (export "[static]connection.open" (func (type $open-t)))
    (type $borrow (borrow $conn))
    (type $params (list (tuple string $value-e)))
    (type $query-t (func (param "self" $borrow) (param "statement" string) (param "params" $params)
                         (param "audit-statement" (option string)) (param "audit-params" $params)
                         (result (result $qr-e (error $err-e)))))
    (export "[method]connection.query" (func (type $query-t)))
    (type $exec-t (func (param "self" $borrow) (param "statement" string) (param "params" $params)
                        (param "audit-statement" (option string)) (param "audit-params" $params)
                        (result (result u64 (error $err-e)))))
    (export "[method]connection.execute" (func (type $exec-t)))
  ))
  (import "vesk:kelv/runtime-sql@0.0.1" (instance $sql (type $sql-t)))
  (alias export $sql "connection" (type $conn))
  (alias export $sql "value" (type $value))
  (alias export $sql "query-result" (type $qr))
  (alias export $sql "error" (type $err))
  (alias export $sql "[static]connection.open" (func $open))
  (alias export $sql "[method]connection.query" (func $query))
  (alias export $sql "[method]connection.execute" (func $execute))

  (core module $libc
    (memory (export "memory") 1)
    (global $next (mut i32) (i32.const 1024))
    (func (export "realloc") (param i32 i32 i32 i32) (result i32)
      (local $p i32)
      (local.set $p (i32.and (i32.sub (i32.add (global.get $next) (local.get 2)) (i32.const 1))
                             (i32.sub (i32.const 0) (local.get 2))))
      (global.set $next (i32.add (local.get $p) (local.get 3)))
      (local.get $p)))
  (core instance $libc (instantiate $libc))
  (alias core export $libc "memory" (core memory $mem))
  (alias core export $libc "realloc" (core func $realloc))

  (core module $m
    (import "sql" "open" (func $open (param i32 i32 i32)))
    (import "sql" "query" (func $query (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)))
    (import "sql" "execute" (func $execute (param i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 i32)))
    (import "sql" "drop" (func $drop (param i32)))
    (import "libc" "realloc" (func $realloc (param i32 i32 i32 i32) (result i32)))
    (import "libc" "memory" (memory 1))
    ;; Opens `db`; on success runs the statement (query or execute) and drops the handle.
    (func $go (param $kind i32) (param $db i32) (param $dblen i32) (param $st i32) (param $stlen i32) (param $p i32)
              (param $plen i32) (result i32)
      (local $a i32) (local $b i32) (local $h i32)
      (local.set $a (call $realloc (i32.const 0) (i32.const 0) (i32.const 8) (i32.const 32)))
      (call $open (local.get $db) (local.get $dblen) (local.get $a))
      (if (i32.load8_u (local.get $a)) (then (return (local.get $a))))
      (local.set $h (i32.load offset=4 (local.get $a)))
      (local.set $b (call $realloc (i32.const 0) (i32.const 0) (i32.const 8) (i32.const 32)))
      (if (local.get $kind)
        (then (call $execute (local.get $h) (local.get $st) (local.get $stlen) (local.get $p) (local.get $plen)
                             (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (local.get $b)))
        (else (call $query (local.get $h) (local.get $st) (local.get $stlen) (local.get $p) (local.get $plen)
                           (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0) (local.get $b))))
      (call $drop (local.get $h))
      (local.get $b))
    (func (export "run") (param i32 i32 i32 i32 i32 i32) (result i32)
      (call $go (i32.const 0) (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (local.get 5)))
    (func (export "exec") (param i32 i32 i32 i32 i32 i32) (result i32)
      (call $go (i32.const 1) (local.get 0) (local.get 1) (local.get 2) (local.get 3) (local.get 4) (local.get 5))))

  (core func $open-l (canon lower (func $open) (memory $mem) (realloc $realloc)))
  (core func $query-l (canon lower (func $query) (memory $mem) (realloc $realloc)))
  (core func $execute-l (canon lower (func $execute) (memory $mem) (realloc $realloc)))
  (core func $drop-l (canon resource.drop $conn))
  (core instance $sqlc (export "open" (func $open-l)) (export "query" (func $query-l))
                       (export "execute" (func $execute-l)) (export "drop" (func $drop-l)))
  (core instance $main (instantiate $m (with "sql" (instance $sqlc)) (with "libc" (instance $libc))))
  (type $params (list (tuple string $value)))
  (type $res (result $qr (error $err)))
  (type $run-t (func (param "database" string) (param "statement" string) (param "params" $params) (result $res)))
  (func $run (type $run-t) (canon lift (core func $main "run") (memory $mem) (realloc $realloc)))
  (export "run" (func $run))
  (type $eres (result u64 (error $err)))
  (type $exec-t (func (param "database" string) (param "statement" string) (param "params" $params) (result $eres)))
  (func $exec (type $exec-t) (canon lift (core func $main "exec") (memory $mem) (realloc $realloc)))
  (export "exec" (func $exec))
))";

// Writes the text to `dir`, has jco parse it into a binary there and returns the bytes. The answer
// is an empty vector when jco is absent, its run fails or the output cannot be opened, so a caller
// has to test for empty before loading the component. `dir` must exist already, since opening a
// file for writing creates no directories.
inline std::vector<std::uint8_t> assemble(const std::filesystem::path& dir) {
  // The tool is the copy installed below tests/tools in the source tree; one on the PATH is not
  // considered.
  const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
  // Tested before anything is written, so without the tool `dir` stays untouched. A link whose
  // target is gone counts as absent too, because exists follows links.
  if (!std::filesystem::exists(jco)) return {};
  // The names are fixed, so calls that run at the same time each need a directory of their own.
  const auto src = dir / "runtime-sql.wat", out = dir / "runtime-sql.wasm";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file. A named stream could still hold text in its buffer when jco starts reading.
  std::ofstream(src) << kComponent;
  // The single quotes keep a path with spaces one argument for the shell. The tool's messages are
  // discarded, so to see why a changed text fails to parse, take the redirection out.
  const std::string cmd = "'" + jco + "' parse '" + src.string() + "' -o '" + out.string() + "' >/dev/null 2>&1";
  // Leaving here on a failed run also keeps an older `runtime-sql.wasm` in `dir` from being
  // returned as the new result.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  // The iterators do not convert to bytes, so the braces select the vector's range constructor and
  // not a list of two elements.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace kelv::runtime_sql::testing
