// The project files both generators write alike: the file map, indentation, and the application
// manifest.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ast-core/ast.h"

namespace kelv::codegen {

// Relative path -> file text, ordered byte-wise by path; a later insert of a path replaces it.
using GeneratedFiles = std::map<std::string, std::string>;

// Indentation depth k is `width * (level + k)` spaces.
struct Indentation {
  unsigned width = 4;
  unsigned level = 0;
  Indentation raised() const { return {width, level + 1}; }
  std::string at(unsigned depth) const { return std::string(width * (level + depth), ' '); }
};

// application.toml: the name, the component target and one HTTP trigger per operation (interfaces
// in order, then operations); `base_path` has no trailing "/".
std::string render_application_manifest(std::string_view project_name, std::string_view version,
                                        std::string_view base_path, const std::vector<ast::Interface>& interfaces);

}  // namespace kelv::codegen
