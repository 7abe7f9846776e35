// Spans: named, timed pieces of work with fields, nested by a per-thread stack of current spans.
//
//   telemetry::Span span(telemetry::Level::Info, "Kelv::Cache", "get_module_s3", {{"key", key}});
//   { auto entered = span.enter(); ...work...; }   // events logged here belong to the span
//
// A span's parent is the current span of the creating thread (or an explicit parent context),
// so spans form trees with one trace id. Work that moves between threads (a coroutine resuming
// on another worker) enters its span again after each resumption; `enter()` is cheap.
//
// A span ends when its object is destroyed (or end() is called); span sinks then receive the
// finished record (the OTLP exporter is one). With no span sink installed and the level off,
// a span costs a branch.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/log.h"

namespace telemetry {

enum class SpanKind : std::uint8_t { Internal, Server, Client, Producer, Consumer };

struct SpanRecord {
  SpanContext context;
  std::array<std::uint8_t, 8> parent_span_id{};  // zero for a root span
  std::string name;
  std::string target;
  Level level = Level::Info;
  SpanKind kind = SpanKind::Internal;
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::chrono::system_clock::time_point start, end;
  bool error = false;
  std::string status_message;
  // Name, target and fields left out: when the span started, no sink read them.
  bool bare = false;
};

class SpanSink {
 public:
  virtual ~SpanSink() = default;
  // Called from the thread that ends the span; must not block.
  virtual void on_end(const SpanRecord& span) = 0;
  // Whether it reads a span's name, target and fields (a sink that only counts spans does not):
  // asked as each span starts, so it must be cheap.
  virtual bool wants_records() const { return true; }
};
void add_span_sink(std::shared_ptr<SpanSink> sink);
void clear_span_sinks();
// Whether a span starting now would keep its name, target and fields: false when no sink reads
// them (a caller may then skip building its fields).
bool span_records_wanted();

// The innermost entered span of this thread (invalid when none).
SpanContext current_span() noexcept;

class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {},
       SpanKind kind = SpanKind::Internal);
  Span(Level level, std::string_view target, std::string_view name, const SpanContext& parent,
       std::initializer_list<Field> fields = {}, SpanKind kind = SpanKind::Internal);
  // The same with borrowed fields (see FieldView): their texts are copied once, into the record.
  static Span with_views(Level level, std::string_view target, std::string_view name,
                         std::initializer_list<FieldView> fields, SpanKind kind = SpanKind::Internal);
  ~Span();
  Span(Span&&) noexcept;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;

  // Whether anything will see the span (level on); fields recorded on a disabled span are dropped.
  bool enabled() const noexcept { return record_ != nullptr; }
  const SpanContext& context() const noexcept;
  void record(std::string_view name, FieldValue value);
  void set_error(std::string_view message);
  void end();

  // Makes this span the current one of the calling thread until the guard is destroyed.
  class Entered {
   public:
    explicit Entered(const Span* span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    bool pushed_ = false;
  };
  [[nodiscard]] Entered enter() const { return Entered(this); }

 private:
  Span() = default;
  template <class F>
  void start(Level level, std::string_view target, std::string_view name, const SpanContext& parent,
             std::span<const F> fields, SpanKind kind);
  std::unique_ptr<SpanRecord> record_;
};

}  // namespace telemetry
