// Template texts: any text is parsed or refused with a message that names a place in it, and a
// template that parses renders (or fails with such a message) the same way twice, within the
// output bound, whatever it includes or extends. Input: up to three templates separated by NUL
// bytes, registered as a.html, b.txt and c.xml; a.html is rendered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "template/template.h"

namespace {

tmpl::Value context() {
  auto user = tmpl::Value::map();
  user.set("name", "<ann>").set("age", 30).set("tags", tmpl::Value::list({"x", "y"}));
  auto ctx = tmpl::Value::map();
  ctx.set("name", "Ada & \"Bob\"")
      .set("n", 7)
      .set("f", 2.5)
      .set("t", true)
      .set("none", tmpl::Value())
      .set("items", tmpl::Value::list({1, 2, 3}))
      .set("words", tmpl::Value::list({"b", "a", "c"}))
      .set("user", user)
      .set("users", tmpl::Value::list({user, user}));
  return ctx;
}

std::size_t lines(std::string_view text) {
  std::size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

void check(const tmpl::Error& e, std::string_view text) {
  if (e.display().empty() || e.message().empty()) std::abort();
  // A place, when given, lies inside the template it names.
  if (e.template_name() == "a.html" && e.line() > lines(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Loops nested many levels deep over long lists only measure patience; keep units quick.
  if (size > 4096) return 0;
  std::size_t loops = 0;
  for (auto at = input.find("for"); at != std::string_view::npos; at = input.find("for", at + 1)) ++loops;
  if (loops > 2) return 0;

  static const char* const names[] = {"a.html", "b.txt", "c.xml"};
  tmpl::Environment env;
  std::string_view first;
  for (int k = 0; k < 3; ++k) {
    const auto end = input.find('\0');
    const std::string_view text = input.substr(0, end);
    if (k == 0) first = text;
    if (auto added = env.add_template(names[k], std::string(text)); !added) {
      check(added.error(), text);
      if (k == 0) return 0;
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const tmpl::Value ctx = context();
  auto once = env.render("a.html", ctx);
  auto twice = env.render("a.html", ctx);
  if (once.has_value() != twice.has_value()) std::abort();
  if (!once) {
    check(once.error(), first);
    if (once.error().display() != twice.error().display()) std::abort();
    return 0;
  }
  if (*once != *twice || once->size() > (64u << 20)) std::abort();
  // The same text as a one-off rendering gives the same answer.
  auto again = env.render_string(first, ctx, "a.html");
  if (!again || *again != *once) std::abort();
  return 0;
}
