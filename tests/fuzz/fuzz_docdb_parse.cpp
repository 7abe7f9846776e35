// Query-language parser: any input is either refused with an error (never a crash, whatever its
// nesting or length) or parsed into statements; a parsed expression that is a constant renders
// to a text that parses and evaluates back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docdb/eval.h"
#include "docdb/parser.h"

namespace {

// Constant expressions only: anything that would need stored data fails.
class NoData : public docdb::EvalContext {
 public:
  std::expected<docdb::Value, docdb::LangError> fetch(const docdb::RecordId&) override { return fail(); }
  std::expected<std::vector<docdb::RecordId>, docdb::LangError> graph(const docdb::RecordId&, docdb::ast::GraphDir,
                                                                      std::span<const std::string>) override {
    return std::unexpected(err());
  }
  std::expected<docdb::Value, docdb::LangError> run(const docdb::ast::Statement&, docdb::Env&) override {
    return fail();
  }
  std::expected<docdb::Value, docdb::LangError> call_user(std::string_view, std::vector<docdb::Value>,
                                                          docdb::Env&) override {
    return fail();
  }
  docdb::Datetime now() override { return docdb::Datetime{0}; }

 private:
  static docdb::LangError err() { return docdb::LangError(docdb::LangErrorCode::Engine, "no data"); }
  static std::expected<docdb::Value, docdb::LangError> fail() { return std::unexpected(err()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  docdb::ParseLimits limits;
  limits.max_length = 1 << 16;
  (void)docdb::parse(text, limits);
  (void)docdb::parse_type(text);
  auto expr = docdb::parse_expression(text, limits);
  if (!expr) return 0;
  NoData ctx;
  docdb::Scope scope;
  docdb::Env env{ctx, scope};
  auto value = docdb::evaluate(**expr, env);
  if (!value) return 0;
  // Evaluated values render to texts of the language that read back as the same value.
  std::string rendered = value->render();
  auto again = docdb::parse_expression(rendered);
  if (!again) std::abort();
  docdb::Scope scope2;
  docdb::Env env2{ctx, scope2};
  auto back = docdb::evaluate(**again, env2);
  if (!back) std::abort();
  // NaN never equals itself under `=` but compares equal in the total order.
  if (docdb::compare(*back, *value) != 0) std::abort();
  return 0;
}
