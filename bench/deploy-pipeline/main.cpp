// One run: the content hash and the request body of one application carrying the componentize-js
// hello component, as the notification job makes them (the body written out in the pieces the
// HTTP client would take), against SHA-256 over the same body text held in memory.
//
// Prints time(hash + body) / time(SHA-256 of the text), median of rounds   target <= 2
//        peak memory growth while doing it / module size          target <= 3
// A component path may be given as the first argument.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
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

  // One round: the content hash, then the body written out as the deploy request reads it.
  const int sink = ::open("/dev/null", O_WRONLY);
  std::uint64_t written = 0;
  std::uint64_t body_size = 0;
  auto hash_and_body = [&] {
    const auto start = std::chrono::steady_clock::now();
    meta.hash = *application_content_hash(app, module);
    app.correlation_id = meta.pipeline_id;
    const JsonPieces body = deploy_body_pieces({BodyEntry{meta, app, module}});
    JsonPieces::Cursor cursor(body);
    written = 0;
    while (!cursor.done()) {
      const std::string piece = cursor.next(256 * 1024);
      written += static_cast<std::uint64_t>(::write(sink, piece.data(), piece.size()));
    }
    body_size = body.size();
    app.correlation_id = std::string(kNilUuidText);
    return std::chrono::steady_clock::now() - start;
  };

  // The memory figure comes from the first round, before the baseline's text is held.
  reset_peak();
  std::vector<double> ours{millis(hash_and_body())};
  const std::size_t peak = status_bytes("VmHWM");

  // The baseline: the same text, whole in memory, hashed once.
  app.correlation_id = meta.pipeline_id;
  const std::string text = deploy_body_pieces({BodyEntry{meta, app, module}}).str();
  app.correlation_id = std::string(kNilUuidText);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  auto baseline_round = [&] {
    const auto start = std::chrono::steady_clock::now();
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return millis(std::chrono::steady_clock::now() - start);
  };

  // The machine may be shared: rounds alternate the two, and each ratio is of one round's pair.
  constexpr int kRounds = 9;
  std::vector<double> base{baseline_round()};
  std::vector<double> ratios{ours[0] / base[0]};
  for (int r = 1; r < kRounds; ++r) {
    ours.push_back(millis(hash_and_body()));
    base.push_back(baseline_round());
    ratios.push_back(ours.back() / base.back());
  }
  ::close(sink);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  fmt::print("module {} bytes, body {} bytes ({} written)\n", module.size(), body_size, written);
  fmt::print("{} rounds; time ratio per round:", kRounds);
  for (double r : ratios) fmt::print(" {:.2f}", r);
  fmt::print("\n");
  fmt::print("hash + body: median {:.1f} ms; SHA-256 of the same text: median {:.1f} ms; "
             "time ratio median {:.2f} (target <= 2)\n",
             median(ours), median(base), median(ratios));
  fmt::print("peak memory growth {} bytes; peak memory / module size {:.2f} (target <= 3)\n", peak - rss_before,
             static_cast<double>(peak - rss_before) / static_cast<double>(module.size()));
  volatile unsigned char keep = digest[0];  // the baseline's digest stays in use
  (void)keep;
  return 0;
}
