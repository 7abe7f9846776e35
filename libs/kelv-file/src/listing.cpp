/*
 * Formats an application's triggers, environment, scaling and capabilities as an indented listing
 * for people to read. The text is built whole in a Lines buffer and returned as a string; the
 * print function writes that string to stdout. The compiled code is not part of the listing.
 */
#include "kelv-file/listing.h"

#include <cstdio>

#include "support/term.h"

namespace kelv::file {

namespace {

// Collects the listing; take() moves the text out, so it must be the last call.
class Lines {
 public:
  // The trailer is added after the painted text, so it stays outside the bold styling.
  void heading(std::string_view text, std::string_view trailer = "") {
    out_ += support::term::paint(text, support::term::kBold);
    out_ += trailer;
    out_ += '\n';
  }
  void line(std::string_view a, std::string_view b = "") {
    out_ += a;
    out_ += b;
    out_ += '\n';
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string format_application_metadata(const KelvApplication& app) {
  Lines out;
  out.heading("Metadata:");
  out.heading("Triggers:");
  for (const auto& entry : app.triggers) {
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, GraphQl>) {
            out.line("  - type: graphql");
            out.line("    path: ", t.path);
            out.line("    schema: ", t.schema);
          } else if constexpr (std::is_same_v<T, Http>) {
            out.line("  - type: http");
            out.line("    path: ", t.path);
            out.line("    method: ", t.method);
          } else if constexpr (std::is_same_v<T, LongRunning>) {
            out.line("  - type: long_running");
            // An unset domain gives no line at all, where the JSON form writes null.
            if (t.domain) out.line("    domain: ", *t.domain);
          } else if constexpr (std::is_same_v<T, CronJob>) {
            out.line("  - type: cronjob");
            out.line("    schedule: ", t.schedule);
            out.line("    timeout: ", std::to_string(t.timeout));
          } else {
            // The remaining kind; its allow_parallel setting is not listed.
            out.line("  - type: job");
            out.line("    timeout: ", std::to_string(t.timeout));
          }
        },
        entry.trigger);
  }
  out.heading("Environment:");
  for (const auto& [name, value] : app.application_env_table.env) {
    out.line("  ", name);
    out.line("    type: ", kind_name(value.kind()));
    out.line("    value: ", value.plain());
  }
  // The heading appears whenever a scaling record exists, even if none of its four limits is set.
  if (app.scaling) {
    const auto& s = *app.scaling;
    out.heading("Scaling:");
    if (s.max_cpu) out.line("  max_cpu: ", std::to_string(*s.max_cpu));
    if (s.max_memory) out.line("  max_memory: ", *s.max_memory);
    if (s.max_parallel) out.line("  max_parallel: ", std::to_string(*s.max_parallel));
    if (s.timeout) out.line("  timeout: ", *s.timeout);
  }
  if (app.capabilities) {
    // Printed even with an empty URL list, so capabilities that allow no URL can be told from
    // absent ones.
    out.heading("Capabilities:", " ");
    if (!app.capabilities->allowed_outgoing_urls.empty()) {
      out.line("  allowed outgoing urls: ");
      for (const auto& url : app.capabilities->allowed_outgoing_urls) out.line("    - ", url);
    }
  }
  return out.take();
}

void print_application_metadata(const KelvApplication& application) {
  const std::string text = format_application_metadata(application);
  // Writing by size rather than as a C string keeps text after an embedded NUL.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelv::file
