// The WebAssembly proposals the front accepts. Every stable proposal is on by default; a switched
// off proposal makes its instructions, types and sections fail validation (or decoding) with
// `FrontErrorCode::Unsupported` or the message the official tests expect.
#pragma once

namespace wasm {

struct Features {
  bool multi_memory = true;
  bool simd = true;
  bool relaxed_simd = true;  // deterministic choices are allowed: the plain SIMD result
  bool tail_calls = true;
  bool exceptions = true;         // exnref form (try_table/throw/throw_ref)
  bool legacy_exceptions = true;  // try/catch/catch_all/delegate/rethrow
  bool extended_const = true;
  bool memory64 = false;  // validated by the front (the *64 spec scripts pass); off until executed
  bool threads = false;             // shared memories and atomics
  // Typed function references and GC are decoded and validated by the front; they stay off until
  // the execution tier runs them (turning them on is the only change the front needs).
  bool function_references = false;
  bool gc = false;
};

}  // namespace wasm
