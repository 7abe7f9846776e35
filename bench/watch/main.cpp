// bench-watch: reaction time and idle CPU of the watcher, inotify against polling (README.md).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fswatch/fswatch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, so work done on a watcher's own threads counts too.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double median_ms = 0;
  double worst_ms = 0;
  double idle_cpu_per_minute = 0;
};

// The idle phase runs before the first write, so its CPU figure contains no event handling. A
// watcher that can't start ends the whole program with status 1.
Result measure(const fs::path& root, fswatch::Backend backend, int files, int idle_seconds) {
  constexpr auto kDebounce = 200ms;
  fswatch::Options options;
  options.backend = backend;
  options.debounce = kDebounce;
  options.max_delay = 5s;
  options.poll_interval = 1s;
  auto watcher = fswatch::Watcher::start(root, options);
  if (!watcher) {
    fmt::print(stderr, "watcher: {}\n", watcher.error().display());
    std::exit(1);
  }
  Result r;
  double start_cpu = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  // Scaled to a minute: 0.02 s of CPU over 20 idle seconds gives 0.06 s/min.
  r.idle_cpu_per_minute = (cpu_seconds() - start_cpu) * 60.0 / idle_seconds;

  std::vector<double> overheads;
  for (int i = 0; i < 15; ++i) {
    // 37 shares no factor with 200, so the 15 rounds touch 15 different folders. With 20000 files,
    // i = 1 gives d037/f00031.txt and i = 6 gives d022/f00086.txt.
    fs::path target = root / fmt::format("d{:03}", (i * 37) % 200) / fmt::format("f{:05}.txt", (i * 131) % (files / 200));
    auto begin = Clock::now();
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the wait begins.
    std::ofstream(target, std::ios::trunc) << "change " << i;
    bool seen = false;
    // Batches without the target are skipped. After 10 s the round gives up, yet its time is still
    // recorded and shows up in the worst case.
    while (!seen && Clock::now() - begin < 10s) {
      auto m = (*watcher)->next(10s);
      if (!m || !m->has_value()) continue;
      seen = std::find((*m)->begin(), (*m)->end(), target) != (*m)->end();
    }
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    // The debounce is a chosen delay, so it is taken off: 212 ms becomes 12 ms.
    overheads.push_back(took - std::chrono::duration<double, std::milli>(kDebounce).count());
    // Longer than the debounce, so the next write falls outside this one's quiet period.
    std::this_thread::sleep_for(300ms);
  }
  std::sort(overheads.begin(), overheads.end());
  r.median_ms = overheads[overheads.size() / 2];
  r.worst_ms = overheads.back();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  int idle_seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    // At least 200 keeps files / 200 at 1 or more; `measure` uses it as a modulus.
    if (a == "--files") files = std::max(200, std::atoi(argv[i + 1]));
    if (a == "--idle-seconds") idle_seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  // mkdtemp replaces the X characters in place, hence the writable string.
  std::string tmpl = (fs::temp_directory_path() / "bench_watch_XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  for (int d = 0; d < 200; ++d) {
    fs::path folder = root / fmt::format("d{:03}", d);
    fs::create_directories(folder);
    for (int f = 0; f < files / 200; ++f) std::ofstream(folder / fmt::format("f{:05}.txt", f)) << "x";
  }
  fmt::print("tree: {} files in 200 folders\n", files);
  Result in = measure(root, fswatch::Backend::Inotify, files, idle_seconds);
  Result poll = measure(root, fswatch::Backend::Polling, files, idle_seconds);
  for (auto [name, r] : {std::pair{"inotify", in}, std::pair{"polling", poll}}) {
    fmt::print("{:8} reaction overhead median {:7.1f} ms, worst {:7.1f} ms; idle CPU {:8.4f} s/min\n", name,
               r.median_ms, r.worst_ms, r.idle_cpu_per_minute);
  }
  // Zero polling CPU would divide by zero, so the share is then reported as 0.
  double share = poll.idle_cpu_per_minute > 0 ? in.idle_cpu_per_minute / poll.idle_cpu_per_minute * 100 : 0;
  fmt::print("inotify idle CPU / polling idle CPU: {:.3f}% (target under 1%)\n", share);
  fmt::print("inotify reaction overhead: {:.1f} ms (target under 50 ms)\n", in.median_ms);
  // With an error code, a failed cleanup doesn't throw.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
