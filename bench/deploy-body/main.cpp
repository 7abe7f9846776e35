// Reads a deploy-and-cache body of about 200 MiB (override with the first argument, in MiB) and
// prints the peak resident memory of the reading process divided by the body size, next to a
// baseline process that builds the same body and only walks it with nlohmann's SAX parser.
// Each measurement runs in its own child process so that peaks do not mix.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "kelv-file/json.h"
#include "kelv-file/deploy_body.h"

namespace {

// Serialises a one-entry list and splices number text into its empty array, so the result is valid
// list JSON that passes the target by little more than the shell's tail.
std::string make_body(std::size_t target_bytes) {
  kelv::file::KelvNonCompiledApplicationData d;
  d.appplication_metadata.name = "bench";
  d.appplication_metadata.version = "1.0.0";
  d.application.name = "bench";
  std::string shell = kelv::file::to_json_text(std::vector<kelv::file::KelvNonCompiledApplicationData>{d});
  const std::string marker = "\"compiled_application\":[]";
  // The splice depends on the serialiser writing the empty array exactly like this, without
  // spaces.
  std::size_t at = shell.find(marker);
  std::string body;
  // Room for the final number, the bracket and the tail, because a reallocation would briefly hold
  // two buffers and inflate the measured peak.
  body.reserve(target_bytes + shell.size() + 16);
  body.append(shell, 0, at);
  body.append("\"compiled_application\":[");
  std::uint32_t x = 12345;
  bool first = true;
  while (body.size() < target_bytes) {
    x = x * 1664525u + 1013904223u;
    if (!first) body.push_back(',');
    first = false;
    // The top byte is taken since the low bits of such a generator repeat quickly. The first x is
    // 87628868, which gives 5. With its comma a value averages about 3.6 characters, so 200 MiB of
    // text carries roughly 56 MiB of module.
    body.append(std::to_string((x >> 24) & 0xFF));
  }
  body.push_back(']');
  body.append(shell, at + marker.size());
  return body;
}

// Returning true keeps the parser going; nothing is stored, so the walk adds little to the body's
// own memory.
struct NoopSax : nlohmann::json_sax<nlohmann::json> {
  std::size_t values = 0;
  bool null() override { return ++values, true; }
  bool boolean(bool) override { return ++values, true; }
  bool number_integer(number_integer_t) override { return ++values, true; }
  bool number_unsigned(number_unsigned_t) override { return ++values, true; }
  bool number_float(number_float_t, const string_t&) override { return ++values, true; }
  bool string(string_t&) override { return ++values, true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Crosses the pipe as raw bytes, so it must stay free of pointers and owning members.
struct Result {
  double seconds = 0;
  long peak_kib = 0;
  std::size_t body_bytes = 0;
  std::size_t module_bytes = 0;
  int ok = 0;
};

// Runs `mode` (0: baseline SAX walk, 1: the deploy-body reader) in a child; returns its numbers.
Result measure(int mode, std::size_t target) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r;
    // Built in the child so that it counts in both modes' peaks, and before the clock starts so
    // that it stays out of the time.
    std::string body = make_body(target);
    r.body_bytes = body.size();
    auto start = std::chrono::steady_clock::now();
    if (mode == 0) {
      NoopSax sax;
      r.ok = nlohmann::json::sax_parse(body, &sax) ? 1 : 0;
    } else {
      auto list = kelv::file::parse_non_compiled_application_list(body);
      r.ok = list ? 1 : 0;
      if (list) r.module_bytes = list->front().application.compiled_application.size();
    }
    // The parsed list is already destroyed here, so its teardown is part of the reader's time.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(2);
    _exit(0);
  }
  // Without this, read would block forever if the child died before writing.
  close(fds[1]);
  Result r;
  if (read(fds[0], &r, sizeof r) != sizeof r) std::abort();
  close(fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 reports this child alone, whereas RUSAGE_CHILDREN would give the largest of those reaped
  // so far.
  wait4(pid, &status, 0, &usage);
  r.peak_kib = usage.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number yields 0, which leaves the array empty.
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  std::size_t target = mib * 1024 * 1024;
  Result base = measure(0, target);
  Result read = measure(1, target);
  double body = static_cast<double>(read.body_bytes);
  fmt::print("deploy body: {:.1f} MiB, module {:.1f} MiB, reader ok={}\n", body / 1048576.0,
             static_cast<double>(read.module_bytes) / 1048576.0, read.ok);
  fmt::print("baseline (body + SAX walk): peak {:.1f} MiB, peak/body {:.2f}, {:.2f} s\n", base.peak_kib / 1024.0,
             base.peak_kib * 1024.0 / body, base.seconds);
  fmt::print("deploy-body reader:         peak {:.1f} MiB, peak/body {:.2f}, {:.2f} s ({:.2f}x the SAX walk's time)\n",
             read.peak_kib / 1024.0, read.peak_kib * 1024.0 / body, read.seconds, read.seconds / base.seconds);
  // Peaks of 210 and 250 MiB over a 200 MiB body print 0.20.
  fmt::print("memory beyond the baseline / body size: {:.2f}\n", (read.peak_kib - base.peak_kib) * 1024.0 / body);
  return read.ok == 1 ? 0 : 1;
}
