// One run: the content hash and the request body of one application carrying the componentize-js
// hello component, as the notification job makes them (the body written out in the pieces the
// HTTP client would take), against SHA-256 over the same body text held in memory.
//
// Prints time(hash + body) / time(SHA-256 of the text)            target <= 2
//        peak memory growth while doing it / module size          target <= 3
// A component path may be given as the first argument.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelv-pipeline/json_text.h"

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Lets the peak start again from the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kelv::pipeline;
  const std::string path = argc > 1 ? argv[1] : KELV_BENCH_JS_COMPONENT;
  const std::size_t rss_before = status_bytes("VmRSS");
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> module{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (module.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }

  kelv::file::KelvApplication app;
  app.correlation_id = std::string(kNilUuidText);
  app.name = "hello";
  app.application_version = "1.0.0";
  app.regions = {"kelv-localhost"};
  app.triggers = {kelv::file::Http{"/hello", "GET", std::nullopt}};
  kelv::file::KelvApplicationMetadata meta;
  meta.name = "hello";
  meta.version = "1.0.0";
  meta.regions = app.regions;
  meta.triggers = app.triggers;
  meta.pipeline_id = Uuid::new_v7().to_string();

  const int sink = ::open("/dev/null", O_WRONLY);
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  meta.hash = *application_content_hash(app, module);
  app.correlation_id = meta.pipeline_id;
  const JsonPieces body = deploy_body_pieces({BodyEntry{meta, app, module}});
  JsonPieces::Cursor cursor(body);
  std::uint64_t written = 0;
  while (!cursor.done()) {
    const std::string piece = cursor.next(256 * 1024);
    written += static_cast<std::uint64_t>(::write(sink, piece.data(), piece.size()));
  }
  const auto ours = std::chrono::steady_clock::now() - start;
  const std::size_t peak = status_bytes("VmHWM");
  ::close(sink);

  // The baseline: the same text, whole in memory, hashed once.
  const std::string text = body.str();
  const auto base_start = std::chrono::steady_clock::now();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  const auto baseline = std::chrono::steady_clock::now() - base_start;

  fmt::print("module {} bytes, body {} bytes ({} written)\n", module.size(), body.size(), written);
  fmt::print("hash + body: {:.1f} ms; SHA-256 of the same text: {:.1f} ms; time ratio {:.2f} (target <= 2)\n",
             millis(ours), millis(baseline), millis(ours) / millis(baseline));
  fmt::print("peak memory growth {} bytes; peak memory / module size {:.2f} (target <= 3)\n", peak - rss_before,
             static_cast<double>(peak - rss_before) / static_cast<double>(module.size()));
  volatile unsigned char keep = digest[0];  // the baseline's digest stays in use
  (void)keep;
  return 0;
}
