// Test helpers: WebAssembly text assembled with wat2wasm, packages, coroutine runner, log capture.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kelv-file/records.h"
#include "support/testing/fixture_build.h"
#include "telemetry/log.h"

namespace mh_test {

// Built on first use with clang-19 and jco (tests/tools) and kept in the build folder; a missing
// tool makes it empty and the test skips.
inline std::vector<std::uint8_t> c_command() {
  const std::string dir = std::string(KELV_BINARY_DIR) + "/module_host_fixtures";
  ::mkdir(dir.c_str(), 0755);
  const std::string c = dir + "/env.c", core = dir + "/env.core.wasm", comp = dir + "/env.wasm";
  const std::string source = R"(#include <stdio.h>
extern char **environ;
int main(int argc, char** argv) {
  for (char** e = environ; *e; ++e) printf("%s\n", *e);
  printf("args=%d\n", argc);
  fflush(stdout);
  fprintf(stderr, "to stderr\n");
  return 0;
})";
  // The C source is handed over along with the target path, and the callback runs the tools when
  // the fixture has to be built. It leaves the result at tmp, not at the final path.
  return support::testing::build_fixture(comp, source, [&](const std::string& tmp) {
    std::ofstream(c) << source;
    const std::string jco = std::string(KELV_SOURCE_DIR) + "/tests/tools/node_modules/.bin/jco";
    // clang builds a core module, and jco then wraps it into a component as a WASI command. The &&
    // skips jco if clang fails, and the redirection covers jco alone, so clang's messages stay
    // visible.
    const std::string cmd = "clang-19 --target=wasm32-wasi --sysroot=/usr -O1 -o '" + core + "' '" + c + "' && '" +
                            jco + "' new '" + core + "' --wasi-command -o '" + tmp + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  });
}

// Assembles in a new temporary folder, so parallel test processes do not overwrite each other's
// files. The result is empty if the folder cannot be made, wat2wasm is missing or the text is
// invalid.
inline std::vector<std::uint8_t> wat(const std::string& text) {
  char dir[] = "/tmp/kelv-mh-wat-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string in = std::string(dir) + "/m.wat", out = std::string(dir) + "/m.wasm";
  std::ofstream(in) << text;
  const std::string cmd = "wat2wasm --enable-all " + in + " -o " + out + " 2>&1";
  std::vector<std::uint8_t> bytes;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Both files go first, because rmdir removes only an empty folder.
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  return bytes;
}

// A WASI command that writes its environment (NUL-separated) and then "hello\n" to stdout and
// "oops" to stderr.
inline std::vector<std::uint8_t> env_printer() {
  // Addresses 0 and 4 receive the count and total size of the environment, 1024 the pointer table
  // and 8192 the strings. The pair at 64 and 68 is the buffer address and length for fd_write,
  // rewritten before each write, and 72 takes the number of bytes written. The table has room for
  // (8192 - 1024) / 4 = 1792 pointers before it would reach the strings.
  return wat(R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "environ_sizes_get" (func $es (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "environ_get" (func $eg (param i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 16) "hello\n")
    (data (i32.const 32) "oops")
    (func (export "_start")
      (drop (call $es (i32.const 0) (i32.const 4)))
      (drop (call $eg (i32.const 1024) (i32.const 8192)))
      (i32.store (i32.const 64) (i32.const 8192)) (i32.store (i32.const 68) (i32.load (i32.const 4)))
      (drop (call $w (i32.const 1) (i32.const 64) (i32.const 1) (i32.const 72)))
      (i32.store (i32.const 64) (i32.const 16)) (i32.store (i32.const 68) (i32.const 6))
      (drop (call $w (i32.const 1) (i32.const 64) (i32.const 1) (i32.const 72)))
      (i32.store (i32.const 64) (i32.const 32)) (i32.store (i32.const 68) (i32.const 4))
      (drop (call $w (i32.const 2) (i32.const 64) (i32.const 1) (i32.const 72))))))");
}

// The least that loads as a command: a memory and a _start that does nothing.
inline std::vector<std::uint8_t> minimal_module() {
  return wat(R"((module (memory (export "memory") 1) (func (export "_start"))))");
}

// The empty component: magic, version 13, layer 1.
inline std::vector<std::uint8_t> empty_component() {
  return {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
}

// Despite the field's name, compiled_application takes whatever bytes are given, here usually
// plain WebAssembly that the layers or the test compile later.
inline kelv::file::KelvApplication package_of(std::vector<std::uint8_t> wasm, std::string name = "app") {
  kelv::file::KelvApplication p;
  p.name = std::move(name);
  p.application_version = "1.0.0";
  p.compiled_application = std::move(wasm);
  return p;
}

// Runs one coroutine to its end on an io_context of its own. io.run returns when no work is left,
// so the future is ready by then, and get returns the value or rethrows the coroutine's exception.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// Owns copies of the event's texts, so that it can be read after the write call has returned.
struct Captured {
  telemetry::Level level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Keeps each event it is given, in order of arrival. The mutex guards the list, as events may be
// written from other threads; with_target returns copies, so a test can go through them without
// holding the lock.
class CaptureSink : public telemetry::Sink {
 public:
  void write(const telemetry::Event& e) override {
    std::lock_guard lock(mutex);
    Captured c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), telemetry::field_text(f.value));
    events.push_back(std::move(c));
  }
  std::vector<Captured> with_target(std::string_view target) {
    std::lock_guard lock(mutex);
    std::vector<Captured> out;
    for (const auto& e : events) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<Captured> events;
};

// Installs a capture sink (and DEBUG level) for the life of the object.
struct LogCapture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  // Member initialisers run before the constructor's body, so this reads the level before it is
  // changed to Debug.
  telemetry::Level old = telemetry::max_level();
  LogCapture() {
    // Sinks are cleared here and again at the end, and earlier ones are not put back, so captures
    // must not be nested: an inner one would silence the outer one.
    telemetry::clear_sinks();
    telemetry::add_sink(sink);
    telemetry::set_max_level(telemetry::Level::Debug);
  }
  ~LogCapture() {
    telemetry::clear_sinks();
    telemetry::set_max_level(old);
  }
};

}  // namespace mh_test
