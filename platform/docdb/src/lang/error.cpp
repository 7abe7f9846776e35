/*
 * Turns a language error code into fixed text spelled like its enumerator. A value that matches no
 * case gives `Unknown`, and the views point at string literals, so they stay valid for the
 * program's life.
 */
#include "docdb/error.h"

namespace docdb {

std::string_view debug_name(LangErrorCode code) {
  switch (code) {
    case LangErrorCode::Parse:
      return "Parse";
    case LangErrorCode::TooLong:
      return "TooLong";
    case LangErrorCode::TooDeep:
      return "TooDeep";
    case LangErrorCode::InvalidCast:
      return "InvalidCast";
    case LangErrorCode::InvalidArgument:
      return "InvalidArgument";
    case LangErrorCode::UnknownFunction:
      return "UnknownFunction";
    case LangErrorCode::InvalidOperation:
      return "InvalidOperation";
    case LangErrorCode::Thrown:
      return "Thrown";
    case LangErrorCode::Engine:
      return "Engine";
  }
  return "Unknown";
}

}  // namespace docdb
