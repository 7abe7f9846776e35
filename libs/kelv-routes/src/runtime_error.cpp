/*
 * Builds the runtime's error values and turns them into text. A factory picks a display sentence
 * for a code and packs the arguments into a payload text, and both go to the constructor. The
 * debug forms later cut that payload apart by position, so its shape binds the two halves: empty,
 * "(...)" or "{ ... }". The code-to-text lookups fall back to a default, so an unlisted code still
 * yields an answer.
 */
#include "kelv-routes/runtime_error.h"

#include <array>

#include "support/debug_text.h"

namespace kelv::runtime {

namespace {

// Indexed by the numeric value of the code, so the order here must follow the enumerators. A name
// left out still compiles: the later names shift by one and the last slot becomes an empty view.
constexpr std::array<std::string_view, kRuntimeErrorVariantCount> kNames = {
    "NoHttpHandlerForPath",
    "JoinWasmWorkerError",
    "StdIoReadError",
    "ModuleBindingsError",
    "GetModuleError",
    "DeployFilenameIsMissing",
    "DeployModuleNameIsMissing",
    "DeployUnknownFormFieldIsAdded",
    "DeployMissingProjectId",
    "DeploymentForProjectIdIsUnathorized",
    "ReadWriteLockError",
    "ReadLockError",
    "HttpServerError",
    "WasiHttpError",
    "NoOutputFromLoadedWasmModule",
    "InvalidMethod",
    "KelvConfigError",
    "JsonError",
    "CacheError",
    "DeployMultipartError",
    "UnknownHttpError",
    "AppIdIsMissingFromKelvApplicationPath",
    "RouteInsertFailed",
    "RouteLookupFailed",
    "FailedToInitializeDefaultRoutes",
    "FailedToInsertRoute",
    "FailedToDisableRouteForApplication",
    "StringFmtWriteError",
    "KelvDbError",
    "KelvRouteCanBeUpdatedFor",
    "KelvFileError",
    "KelvStorageError",
    "RequestTimedOut",
};

// Escapes the double quote and the backslash and passes other characters through unchanged, so a"b
// becomes "a\"b" with its outer quotes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view debug_name(RuntimeErrorCode code) noexcept {
  // A negative value would convert to a huge index, so the single upper-bound test covers both
  // ends and yields "Unknown".
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

// Codes without a sentence of their own return their debug name, so JsonError gives "JsonError".
// The views point at string literals and stay valid for the whole run.
std::string_view RuntimeError::source_sentence(Code code) noexcept {
  switch (code) {
    case Code::JoinWasmWorkerError: return "Join Wasm Worker Error";
    case Code::StdIoReadError: return "Std io error";
    case Code::ModuleBindingsError: return "Unable to instantitate module";
    case Code::GetModuleError: return "Unable To get module";
    case Code::HttpServerError: return "The request could not be handled by the HTTP server:";
    case Code::WasiHttpError: return "An error occurred in the wasi:http host layer";
    case Code::InvalidMethod: return "The provided method is not a valid HTTP method";
    default: return debug_name(code);
  }
}

// The default branch answers false, so a newly added code counts as having no inner cause until it
// is listed here.
bool RuntimeError::has_inner_cause(Code code) noexcept {
  switch (code) {
    case Code::KelvConfigError:
    case Code::JsonError:
    case Code::CacheError:
    case Code::DeployMultipartError:
    case Code::UnknownHttpError:
    case Code::KelvDbError:
    case Code::KelvFileError:
    case Code::KelvStorageError: return true;
    default: return false;
  }
}

// The text goes into the display as it is, except for the HTTP path, which is quoted.
// FailedToInsertRoute with "/p" reads "Failed to insert route: /p".
RuntimeError RuntimeError::text(Code code, std::string text) {
  std::string display;
  switch (code) {
    case Code::NoHttpHandlerForPath:
      display = "There is no registered handler for the HTTP path " + quoted(text);
      break;
    case Code::DeployUnknownFormFieldIsAdded:
      display = "Unkown form field is added to the deployment form. Field: " + text;
      break;
    case Code::DeploymentForProjectIdIsUnathorized:
      display = "Deployment for project-id " + text + ", is not authorized for this user";
      break;
    case Code::ReadWriteLockError: display = "Couldn't get the write lock for " + text; break;
    case Code::ReadLockError: display = "Couldn't get the read lock for " + text; break;
    case Code::FailedToInitializeDefaultRoutes: display = "Failed to initialize default routes: " + text; break;
    case Code::FailedToInsertRoute: display = "Failed to insert route: " + text; break;
    case Code::FailedToDisableRouteForApplication:
      display = "Failed to disable route for application: " + text;
      break;
    case Code::KelvRouteCanBeUpdatedFor: display = "Failed to update route for route: " + text; break;
    default: display = text; break;
  }
  // The text is needed a second time here, which is why the branches above copy it instead of
  // moving it.
  return RuntimeError(Base(code, std::move(display)), "(" + support::debug_quoted(text) + ")");
}

RuntimeError RuntimeError::plain(Code code) {
  std::string display;
  switch (code) {
    case Code::DeployFilenameIsMissing:
      display = "No filename was provided to the deploy-command request to the runtime";
      break;
    case Code::DeployModuleNameIsMissing:
      display = "No module_name was provided to the deploy-command request to the runtime";
      break;
    case Code::DeployMissingProjectId: display = "Missing project-id for deployment."; break;
    case Code::NoOutputFromLoadedWasmModule: display = "No output is recieved for the loaded wasm-module"; break;
    case Code::AppIdIsMissingFromKelvApplicationPath:
      display = "App-id is missing from Kelv-application path, this is a major bug!";
      break;
    default: display = std::string(debug_name(code)); break;
  }
  // The empty payload makes both debug forms print the bare name without parentheses.
  return RuntimeError(Base(code, std::move(display)), {});
}

RuntimeError RuntimeError::request_timed_out(std::uint64_t seconds) {
  // For 30 seconds the payload is "(30)"; the number itself is stored separately below.
  RuntimeError e(Base(Code::RequestTimedOut,
                      "Request exceeded max timeout time of " + std::to_string(seconds) + " seconds and was timed out"),
                 "(" + std::to_string(seconds) + ")");
  e.seconds_ = seconds;
  return e;
}

// The debug text is wrapped without any escaping, so the caller passes it already formatted. An
// empty one gives "()", which the debug forms do not treat as an empty payload.
RuntimeError RuntimeError::wrap_text(Code code, std::string display, std::string debug) {
  return RuntimeError(Base(code, std::move(display)), "(" + debug + ")");
}

std::string RuntimeError::debug_form() const {
  std::string out(debug());
  if (payload_debug_.empty()) return out;
  // Braces are set off by a space and parentheses are not: Name { source: X } but Name(30).
  if (payload_debug_.front() == '{') out += ' ';
  out += payload_debug_;
  return out;
}

std::string RuntimeError::pretty_debug_form() const {
  if (payload_debug_.empty()) return std::string(debug());
  // Two characters are cut at each end, so the payload must start with "{ " and end with " }". "{
  // source: X }" has 13 characters, and the 9 from index 2 are "source: X".
  if (payload_debug_.front() == '{') {
    // "{ source: X }" spread over lines.
    std::string inner = payload_debug_.substr(2, payload_debug_.size() - 4);
    return std::string(debug()) + " {\n    " + inner + ",\n}";
  }
  // Here one character is cut at each end: "(30)" leaves "30" on its own indented line. Line
  // breaks inside the payload get no extra indentation.
  return std::string(debug()) + "(\n    " + payload_debug_.substr(1, payload_debug_.size() - 2) + ",\n)";
}

// A display "A" with the causes "B" and "C" gives "A: B: C"; without causes the display stands
// alone.
std::string RuntimeError::full_display() const {
  std::string out = display();
  for (const auto& cause : cause_chain()) out += ": " + cause;
  return out;
}

}  // namespace kelv::runtime
