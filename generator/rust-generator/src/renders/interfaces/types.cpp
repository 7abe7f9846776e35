#include "rust-generator/generator.h"
#include "rust-generator/names.h"

namespace kelv::rustgen {

void to_rust_type(std::string& out, const ast::Type& type) {
  using K = ast::TypeKind;
  switch (type.kind()) {
    case K::Bool: out += "bool"; return;
    case K::S8: out += "i8"; return;
    case K::S16: out += "i16"; return;
    case K::S32: out += "i32"; return;
    case K::S64: out += "i64"; return;
    case K::U8: out += "u8"; return;
    case K::U16: out += "u16"; return;
    case K::U32: out += "u32"; return;
    case K::U64: out += "u64"; return;
    case K::F32: out += "f32"; return;
    case K::F64: out += "f64"; return;
    case K::String: out += "String"; return;
    // The name the bindings give the registered type, so that the glob import finds it.
    case K::TypeId: out += binding_type_name(type.as<ast::Type::TypeId>()->name); return;
    case K::List:
      out += "Vec<";
      to_rust_type(out, *type.as<ast::List>()->ty);
      out += ">";
      return;
    case K::Tuple: {
      out += "(";
      bool first = true;
      for (const auto& member : type.as<ast::Tuple>()->types) {
        if (!first) out += ", ";
        first = false;
        to_rust_type(out, member);
      }
      out += ")";
      return;
    }
    case K::Option:
      out += "Option<";
      to_rust_type(out, *type.as<ast::Type::Option>()->ty);
      out += ">";
      return;
    case K::Result: {
      // Outside the precondition a missing side is written as the unit type, which the reader
      // never hands here.
      const auto* result = type.as<ast::Type::Result>();
      out += "Result<";
      if (result->ok) to_rust_type(out, **result->ok);
      else out += "()";
      out += ", ";
      if (result->err) to_rust_type(out, **result->err);
      else out += "()";
      out += ">";
      return;
    }
    case K::Future:
    case K::Stream: out += "()"; return;  // outside the precondition; the reader builds neither
  }
}

std::string to_rust_type(const ast::Type& type) {
  std::string out;
  to_rust_type(out, type);
  return out;
}

}  // namespace kelv::rustgen
