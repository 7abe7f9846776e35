/*
 * Turns log calls into events and gets them to the installed sinks, and renders events as console
 * lines. An emit call is filtered by level and stamped with the time, then either goes to the
 * hand-off or is dispatched in the calling thread. Dispatch walks a process-wide sink list under a
 * shared lock and falls back to a stderr console when that list is empty. Changing the list takes
 * the same lock exclusively.
 */
#include "telemetry/log.h"

#include "handoff_internal.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace telemetry {
namespace detail {
// Relaxed access is enough, since the level guards no other data; another thread may act on the
// old level for a moment after a change.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
}

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;  // guarded by mutex
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// Left undestroyed for the same reason as the registry: an event may still arrive during exit.
ConsoleSink& default_sink() {
  static ConsoleSink* s = new ConsoleSink(ConsoleSink::Stream::Stderr);
  return *s;
}

const char* level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    default: return "";
  }
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "OFF";
}

std::string field_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return fmt::format("{}", v);
      },
      value);
}

void set_max_level(Level level) noexcept {
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}
Level max_level() noexcept { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
}

// Waits for dispatches in progress, because they hold the lock shared. Later events go to the
// default console until a sink is added.
void clear_sinks() {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sinks.clear();
}

namespace {

// Hands the event off while a hand-off runs, else gives it to the sinks in this thread.
template <class F>
void emit_fields(Level level, std::string_view target, std::string_view message, std::span<const F> fields,
                 const std::source_location& where) {
  if (!enabled(level)) return;
  // Taken before the hand-off, so the event shows when it was logged and not when it was
  // delivered.
  const auto now = std::chrono::system_clock::now();
  // A false return, as on the hand-off's own thread, falls through to direct dispatch. True also
  // covers a record dropped because the buffer was full.
  if (detail::handoff_on() &&
      detail::hand_off_event({level, target, message, now, where.file_name(), where.line()}, fields))
    return;
  if constexpr (std::is_same_v<F, Field>) {
    detail::dispatch_event(Event{level, target, message, fields, now, where.file_name(), where.line()});
  } else {
    // Sinks take owning fields, so the views are converted here; a handed-off event skips this
    // cost.
    std::vector<Field> made;
    made.reserve(fields.size());
    for (const auto& f : fields) std::visit([&](const auto& v) { made.emplace_back(f.name, v); }, f.value);
    detail::dispatch_event(Event{level, target, message, made, now, where.file_name(), where.line()});
  }
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::source_location where) {
  emit_fields(level, target, message, fields, where);
}

void emit_view(Level level, std::string_view target, std::string_view message, std::span<const FieldView> fields,
               std::source_location where) {
  emit_fields(level, target, message, fields, where);
}

// The lock is held during the writes, so a sink must not add or clear sinks from its write: it
// would wait for its own thread. Being shared, it also lets several threads write to one sink at
// once, so a sink must guard its own state.
void detail::dispatch_event(const Event& event) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  if (r.sinks.empty()) {
    default_sink().write(event);
    return;
  }
  for (const auto& sink : r.sinks) sink->write(event);
}

std::string ConsoleSink::format(const Event& event, bool styled) {
  std::string line;
  detail::format_console_line(line, event, styled);
  return line;
}

// Appends without clearing `line` and adds no newline, so callers can gather several lines in one
// string. An unstyled line ends like ".042Z  INFO net: up port=80".
void detail::format_console_line(std::string& line, const Event& event, bool styled) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(event.time);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(event.time - secs).count();
  // The date and time of day change once a second while a busy node logs many lines in it.
  struct Second {
    std::chrono::sys_seconds at{};
    std::string text;
  };
  // One cache per thread needs no lock. The empty-text test is needed because `at` starts at the
  // epoch, which is itself a valid second.
  thread_local Second second;
  if (second.text.empty() || second.at != secs) {
    second.at = secs;
    second.text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  }
  // Counts what `line` already holds, as the caller may be batching. The 6 is the ".042Z " part;
  // the field sizes are a guess, and a low one only costs a reallocation.
  line.reserve(line.size() + second.text.size() + 6 + 16 + event.target.size() + event.message.size() +
               16 * event.fields.size());
  line += second.text;
  if (millis >= 0) {
    const auto ms = static_cast<unsigned>(millis);
    // Digits are picked by hand instead of through fmt: 42 gives 42 / 100 = 0, 42 / 10 % 10 = 4
    // and 42 % 10 = 2, hence ".042Z ".
    const char digits[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                           static_cast<char>('0' + ms % 10), 'Z', ' '};
    line.append(digits, sizeof digits);
  } else {  // before 1970
    line += fmt::format(".{:03}Z ", millis);
  }
  std::string_view name = level_name(event.level);
  // The colour code goes straight into `line`, while the padding is worked out from the name
  // alone, so styling does not shift the columns.
  if (styled) line += level_color(event.level);
  if (name.size() < 5) line.append(5 - name.size(), ' ');  // right-aligned in five columns
  line += name;
  if (styled) line += "\x1b[0m";
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    // A text goes in as it is: no copy of it is made for the line.
    if (const auto* text = std::get_if<std::string>(&f.value)) line += *text;
    else line += field_text(f.value);
  }
}

void ConsoleSink::write(const Event& event) {
  std::string line = format(event, styled_);
  // Added to the same buffer so that the text and its line end leave in a single fwrite.
  line += '\n';
  std::FILE* out = stream_ == Stream::Stdout ? stdout : stderr;
  // One fwrite per line keeps lines of concurrent threads whole.
  std::fwrite(line.data(), 1, line.size(), out);
}

}  // namespace telemetry
