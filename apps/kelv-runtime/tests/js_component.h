// The JavaScript HTTP component of the runtime's tests (componentize-js through jco), built once
// into the build folder: /js/echo answers with the request's body, /js/stream sets its response
// first and then writes 4 MiB of "abc...z" 4 KiB at a time, /js/spin never answers, every other
// path answers "js:" and the path. About 12 MB: what the deploy tests compile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/testing/fixture_build.h"

namespace kelv::runtime::testing {

// Holds a JavaScript request handler and turns it into a component by running jco as a child
// process. js_component prepares the inputs in the build folder and returns the bytes that
// build_fixture hands back. In the script, /js/stream sets its response before writing, while the
// other answering paths write and finish the body first. Each 4096-byte piece starts again at "a"
// and ends at "n", since 4095 % 26 is 13, so the alphabet does not run on across pieces.
inline const char* kJsApp = R"(
import { ResponseOutparam, OutgoingResponse, OutgoingBody, Fields } from 'wasi:http/types@0.2.3';
const enc = new TextEncoder();
const piece = new Uint8Array(4096);
for (let i = 0; i < piece.length; i++) piece[i] = 97 + (i % 26);
export const incomingHandler = {
  handle(request, responseOut) {
    const path = request.pathWithQuery();
    if (path === '/js/spin') { for (;;) {} }
    if (path === '/js/stream') {
      const streamed = new OutgoingResponse(new Fields());
      const body = streamed.body();
      ResponseOutparam.set(responseOut, { tag: 'ok', val: streamed });
      const s = body.write();
      for (let i = 0; i < 1024; i++) s.blockingWriteAndFlush(piece);
      s[Symbol.dispose]();
      OutgoingBody.finish(body, undefined);
      return;
    }
    const out = new OutgoingResponse(new Fields());
    out.setStatusCode(200);
    const ob = out.body();
    const os = ob.write();
    if (path === '/js/echo') {
      const input = request.consume().stream();
      for (;;) {
        let chunk;
        try { chunk = input.blockingRead(4096n); } catch (e) { break; }
        if (chunk.length > 0) os.blockingWriteAndFlush(chunk);
      }
    } else {
      os.blockingWriteAndFlush(enc.encode('js:' + path));
    }
    os[Symbol.dispose]();
    OutgoingBody.finish(ob, undefined);
    ResponseOutparam.set(responseOut, { tag: 'ok', val: out });
  }
};
)";

// The callback does the build and reports only success or failure; jco writes to the path given as
// tmp, not to app.wasm directly.
inline std::vector<std::uint8_t> js_component() {
  namespace fs = std::filesystem;
  namespace proc = support::process;
  const std::string dir = std::string(KELV_BINARY_DIR) + "/runtime_fixtures";
  fs::create_directories(dir);
  const std::string src = dir + "/app.js", witdir = dir + "/app-wit";
  return support::testing::build_fixture(dir + "/app.wasm", kJsApp, [&](const std::string& tmp) {
    fs::create_directories(witdir + "/deps");
    // The packages that the world's import and export rely on, copied to where jco looks for
    // dependencies.
    for (const char* f : {"io", "clocks", "random", "cli", "http"}) {
      std::ifstream in(std::string(KELV_SOURCE_DIR) + "/platform/wasm/tests/component/wit/deps/" + f + ".wit");
      std::ofstream(witdir + "/deps/" + f + ".wit") << in.rdbuf();
    }
    // The world's name must equal the --world-name argument, and the version must match the
    // script's import.
    std::ofstream(witdir + "/world.wit") << "package kelv:test;\nworld hello {\n  import wasi:http/types@0.2.3;\n"
                                            "  export wasi:http/incoming-handler@0.2.3;\n}\n";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before jco starts.
    std::ofstream(src) << kJsApp;
    proc::SpawnOptions o;
    o.program = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
    o.args = {"componentize", src, "--wit", witdir, "--world-name", "hello", "-o", tmp};
    o.out = proc::Stream::null();
    o.err = proc::Stream::null();
    auto child = proc::spawn(o);
    // A program that cannot be started counts as a failed build, as does an unsuccessful exit. Its
    // output is discarded.
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
  });
}

}  // namespace kelv::runtime::testing
