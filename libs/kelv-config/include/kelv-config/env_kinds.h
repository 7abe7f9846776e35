// The names of the 13 kinds of a typed environment value.
#pragma once

#include <array>
#include <string_view>

namespace kelv::config {

// By ValueType (input.h), which is also the kind's index in the package file: the one table
// every reader and writer of the kinds spells them from (the configuration files, kelv.json, the
// registry's metadata, the package records).
inline constexpr std::array<std::string_view, 13> kEnvKindNames{"S8",  "S16", "S32", "S64",  "U8",     "U16", "U32",
                                                                "U64", "F32", "F64", "Char", "String", "Bool"};

}  // namespace kelv::config
