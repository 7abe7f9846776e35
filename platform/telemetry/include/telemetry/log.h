// The structured logging facade every library logs through.
//
// An event has a level, a target (a module path such as "kelv_db::pool::wasm_sql" or a topic
// such as "Kelv::Cache"), a message and named fields. Events go to the installed sinks: the
// console sink here, and the OTLP exporter that the runtime adds. Logging is cheap when a level
// is off: `enabled()` is one relaxed atomic load, and the macros skip building fields.
//
//   telemetry::info("Kelv::Cache", "Module stored", {{"app_id", id}, {"bytes", size}});
//   KELV_LOG_DEBUG("kelv_db", "query took", {{"ms", ms}});
//
// Thread-safe: sinks may be installed while other threads log.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace telemetry {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, std::string&& v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v) : name(n), value(integer(v)) {}

 private:
  template <class I>
  static FieldValue integer(I v) {
    if constexpr (std::is_signed_v<I>) return FieldValue(std::in_place_type<std::int64_t>, v);
    else return FieldValue(std::in_place_type<std::uint64_t>, v);
  }
};

// The field's value as text (strings unquoted).
std::string field_text(const FieldValue& value);

// A field that borrows its name and text for the length of the logging call: a busy thread's
// records are copied once, into its hand-off buffer, and never built as `Field`s there.
using FieldViewValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>;
struct FieldView {
  std::string_view name;
  FieldViewValue value;

  FieldView(std::string_view n, bool v) : name(n), value(v) {}
  FieldView(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  FieldView(std::string_view n, std::string_view v) : name(n), value(v) {}
  FieldView(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  FieldView(std::string_view n, double v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  FieldView(std::string_view n, I v) : name(n), value(integer(v)) {}

 private:
  template <class I>
  static FieldViewValue integer(I v) {
    if constexpr (std::is_signed_v<I>) return FieldViewValue(std::in_place_type<std::int64_t>, v);
    else return FieldViewValue(std::in_place_type<std::uint64_t>, v);
  }
};

// Where a span stands in its trace: its trace and span ids (all zero: none).
struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  bool valid() const noexcept;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
  // Where the logging call stands in the source; none (nullptr, 0) when the caller gave none.
  const char* file = nullptr;
  std::uint32_t line = 0;
  // The span the event was logged in, when it is delivered by another thread than the one that
  // logged it (the hand-off); none: the current span of the delivering thread.
  const SpanContext* span = nullptr;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; must not log through the facade itself.
  virtual void write(const Event& event) = 0;
};

// Events below this level are dropped before any sink sees them (default Info).
void set_max_level(Level level) noexcept;
Level max_level() noexcept;
inline bool enabled(Level level) noexcept;

// Replaces / extends the set of sinks. With no sink installed, events go to the console sink.
void add_sink(std::shared_ptr<Sink> sink);
void clear_sinks();

// `where` defaults to the caller's position, so every helper and macro below records the file
// and line of the logging call itself.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {},
          std::source_location where = std::source_location::current());
inline void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
                 std::source_location where = std::source_location::current()) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()), where);
}

// The same with borrowed fields (see FieldView).
void emit_view(Level level, std::string_view target, std::string_view message, std::span<const FieldView> fields,
               std::source_location where = std::source_location::current());
inline void emit_view(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<FieldView> fields,
                      std::source_location where = std::source_location::current()) {
  emit_view(level, target, message, std::span<const FieldView>(fields.begin(), fields.size()), where);
}

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location w = std::source_location::current()) { emit(Level::Trace, t, m, f, w); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location w = std::source_location::current()) { emit(Level::Debug, t, m, f, w); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                 std::source_location w = std::source_location::current()) { emit(Level::Info, t, m, f, w); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                 std::source_location w = std::source_location::current()) { emit(Level::Warn, t, m, f, w); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location w = std::source_location::current()) { emit(Level::Error, t, m, f, w); }

// One line per event on a stream: "2026-12-17T19:21:38.123Z  INFO target: message key=value ...".
class ConsoleSink final : public Sink {
 public:
  enum class Stream { Stdout, Stderr };
  explicit ConsoleSink(Stream stream = Stream::Stderr, bool styled = false) : stream_(stream), styled_(styled) {}
  void write(const Event& event) override;
  // The line without trailing newline (exposed for tests and other text sinks).
  static std::string format(const Event& event, bool styled);

 private:
  Stream stream_;
  bool styled_;
};

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
}

inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) >= detail::g_max_level.load(std::memory_order_relaxed) &&
         level != Level::Off;
}

}  // namespace telemetry

// Macros that skip evaluating the fields when the level is off.
#define KELV_LOG(level, target, message, ...)                                      \
  do {                                                                               \
    if (::telemetry::enabled(level)) ::telemetry::emit(level, target, message, ##__VA_ARGS__); \
  } while (0)
#define KELV_LOG_TRACE(target, message, ...) KELV_LOG(::telemetry::Level::Trace, target, message, ##__VA_ARGS__)
#define KELV_LOG_DEBUG(target, message, ...) KELV_LOG(::telemetry::Level::Debug, target, message, ##__VA_ARGS__)
#define KELV_LOG_INFO(target, message, ...) KELV_LOG(::telemetry::Level::Info, target, message, ##__VA_ARGS__)
#define KELV_LOG_WARN(target, message, ...) KELV_LOG(::telemetry::Level::Warn, target, message, ##__VA_ARGS__)
#define KELV_LOG_ERROR(target, message, ...) KELV_LOG(::telemetry::Level::Error, target, message, ##__VA_ARGS__)
