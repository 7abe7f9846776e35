#include "telemetry/console.h"

#include "telemetry/handoff.h"

#include "handoff_internal.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace telemetry {

// The lines held back while batching, and the thread that writes them out.
struct BatchingConsoleSink::State {
  ConsoleSink::Stream stream;
  bool styled;
  std::mutex mutex;
  std::condition_variable wake;  // the writer waits here
  std::string lines;             // guarded by mutex
  bool stopping = false;         // guarded by mutex
  std::thread writer;            // started with the first batched line; guarded by mutex
  // Taken before `mutex` is released by whoever took the lines out: writes keep the order in
  // which the lines were logged, and loggers do not wait for the write itself.
  std::mutex write_mutex;
  // What is being written, under write_mutex. It and `lines` trade places and keep their
  // capacity: a busy node's batches are not allocated again and again.
  std::string out;

  // Writes what waits, then `line`; called with `mutex` held through `lock`, which it releases.
  void write_out(std::unique_lock<std::mutex>& lock, std::string_view line) {
    std::lock_guard write_lock(write_mutex);
    out.swap(lines);
    lock.unlock();
    out += line;
    // One fwrite per call keeps lines of concurrent threads whole.
    if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stream == ConsoleSink::Stream::Stdout ? stdout : stderr);
    out.clear();
  }

  void run_writer() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !lines.empty(); });
      if (stopping) return;
      wake.wait_for(lock, kConsoleBatchInterval, [&] { return stopping || lines.size() >= kConsoleBatchBytes; });
      write_out(lock, {});
      lock.lock();
    }
  }
};

namespace {

std::atomic<bool> g_batching{false};

// The live sinks, for batching turned off and the process's exit.
struct Live {
  std::mutex mutex;
  std::vector<std::weak_ptr<BatchingConsoleSink::State>> states;
};
Live& live() {
  static Live* l = new Live();  // never destroyed: it is read at exit
  return *l;
}

void flush_batched_console() {
  std::vector<std::shared_ptr<BatchingConsoleSink::State>> states;
  {
    std::lock_guard lock(live().mutex);
    for (const auto& w : live().states)
      if (auto s = w.lock()) states.push_back(std::move(s));
  }
  for (const auto& s : states) {
    std::unique_lock lock(s->mutex);
    s->write_out(lock, {});
  }
}

}  // namespace

void set_console_batching(bool on) {
  if (on) {
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(flush_batched_console); });
  }
  g_batching.store(on, std::memory_order_relaxed);
  if (!on) {
    flush_handoff();  // the lines handed over before this call come out with the rest
    flush_batched_console();
  }
}

BatchingConsoleSink::BatchingConsoleSink(ConsoleSink::Stream stream, bool styled) : state_(std::make_shared<State>()) {
  state_->stream = stream;
  state_->styled = styled;
  std::lock_guard lock(live().mutex);
  std::erase_if(live().states, [](const auto& w) { return w.expired(); });
  live().states.push_back(state_);
}

BatchingConsoleSink::~BatchingConsoleSink() {
  std::thread writer;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    writer = std::move(state_->writer);
  }
  state_->wake.notify_one();
  if (writer.joinable()) writer.join();
  flush();
}

void BatchingConsoleSink::write(const Event& event) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (event.level < Level::Warn && g_batching.load(std::memory_order_relaxed) && !s.stopping) {
    const bool first = s.lines.empty();
    // Formatted where it waits: a busy node's lines cost no buffer and no copy each.
    detail::format_console_line(s.lines, event, s.styled);
    s.lines += '\n';
    if (!s.writer.joinable()) {
      try {
        s.writer = std::thread([&s] { s.run_writer(); });
      } catch (const std::system_error&) {
        s.write_out(lock, {});  // no thread to be had: this line goes out now, as unbatched ones do
        return;
      }
    }
    if (first || s.lines.size() >= kConsoleBatchBytes) s.wake.notify_one();
    return;
  }
  lock.unlock();
  std::string line = ConsoleSink::format(event, s.styled);
  line += '\n';
  lock.lock();
  s.write_out(lock, line);
}

void BatchingConsoleSink::flush() {
  std::unique_lock lock(state_->mutex);
  state_->write_out(lock, {});
}

}  // namespace telemetry
