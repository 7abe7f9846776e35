#include "codegen/project.h"

#include <algorithm>

#include <fmt/format.h>

#include "codegen/names.h"

namespace kelv::codegen {

std::string render_application_manifest(std::string_view project_name, std::string_view version,
                                        std::string_view base_path, const std::vector<ast::Interface>& interfaces) {
  // The target is a literal string ('...'), which has no escapes: a version that a literal string
  // cannot hold is written as a basic string instead.
  const std::string target = fmt::format("{}:{}", project_name, version);
  const bool literal = std::none_of(target.begin(), target.end(), [](char c) {
    return c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  std::string out = fmt::format("name = \"{}\"\ncomponent_target = {}\n", toml_string_escape(project_name),
                                literal ? "'" + target + "'" : "\"" + toml_string_escape(target) + "\"");
  for (const auto& interface : interfaces) {
    for (const auto& operation : interface.operations) {
      const auto& route = *operation.route;
      out += fmt::format("\n[[trigger]]\ntype = \"http\"\npath = \"{}\"\nmethod = \"{}\"\n",
                         toml_string_escape(std::string(base_path) + route.path.value_or("")),
                         route.method ? route.method->text() : "");
    }
  }
  return out;
}

}  // namespace kelv::codegen
