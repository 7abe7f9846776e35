// `RuntimeError`: the failures of the runtime program itself (start-up, route table, dispatch,
// the path-conflict check, the component handler, the deploy endpoints).
//
// Three views, as for every error of the system:
//   display()           the sentence ("Failed to insert route: /a"), or the wrapped error's sentence
//   debug()             the variant name ("FailedToInsertRoute")
//   debug_form()        the name with its payload: ReadLockError("routes"),
//                       JoinWasmWorkerError { source: ... }, DeployMissingProjectId
// and the cause chain (`cause_ptr`): variants holding a `source` report the wrapped error itself
// as their cause; variants that only forward a wrapped error's sentence report that error's own
// cause; the others have none.
//
// No variant carries an HTTP status: each handler decides what to answer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelv::runtime {

enum class RuntimeErrorCode : std::uint8_t {
  NoHttpHandlerForPath,
  JoinWasmWorkerError,
  StdIoReadError,
  ModuleBindingsError,
  GetModuleError,
  DeployFilenameIsMissing,
  DeployModuleNameIsMissing,
  DeployUnknownFormFieldIsAdded,
  DeployMissingProjectId,
  DeploymentForProjectIdIsUnathorized,
  ReadWriteLockError,
  ReadLockError,
  HttpServerError,
  WasiHttpError,
  NoOutputFromLoadedWasmModule,
  InvalidMethod,
  KelvConfigError,
  JsonError,
  CacheError,
  DeployMultipartError,
  UnknownHttpError,
  AppIdIsMissingFromKelvApplicationPath,
  RouteInsertFailed,
  RouteLookupFailed,
  FailedToInitializeDefaultRoutes,
  FailedToInsertRoute,
  FailedToDisableRouteForApplication,
  StringFmtWriteError,
  KelvDbError,
  KelvRouteCanBeUpdatedFor,
  KelvFileError,
  KelvStorageError,
  RequestTimedOut,
};
inline constexpr std::size_t kRuntimeErrorVariantCount = 33;

std::string_view debug_name(RuntimeErrorCode code) noexcept;

class [[nodiscard]] RuntimeError {
 public:
  using code_type = RuntimeErrorCode;
  using Code = RuntimeErrorCode;

  // Variants with a text payload (NoHttpHandlerForPath, DeployUnknownFormFieldIsAdded,
  // DeploymentForProjectIdIsUnathorized, ReadWriteLockError, ReadLockError,
  // FailedToInitializeDefaultRoutes, FailedToInsertRoute, FailedToDisableRouteForApplication,
  // KelvRouteCanBeUpdatedFor) and without payload (DeployFilenameIsMissing,
  // DeployModuleNameIsMissing, DeployMissingProjectId, NoOutputFromLoadedWasmModule,
  // AppIdIsMissingFromKelvApplicationPath).
  static RuntimeError text(Code code, std::string text);
  static RuntimeError plain(Code code);
  static RuntimeError request_timed_out(std::uint64_t seconds);

  // Variants holding a `source` (JoinWasmWorkerError, StdIoReadError, ModuleBindingsError,
  // GetModuleError, HttpServerError, WasiHttpError, InvalidMethod): a fixed sentence, the wrapped
  // error as the cause.
  template <class E>
  static RuntimeError source(Code code, const E& error) {
    RuntimeError e(code, std::string(source_sentence(code)));
    e.cause_ = link_of(error);
    e.payload_debug_ = "{ source: " + debug_of(error) + " }";
    return e;
  }
  // Variants forwarding a wrapped error's sentence (KelvConfigError, JsonError, CacheError,
  // DeployMultipartError, UnknownHttpError, RouteInsertFailed, RouteLookupFailed,
  // StringFmtWriteError, KelvDbError, KelvFileError, KelvStorageError). `inner_cause` says whether
  // the wrapped error's own cause becomes this error's cause (the router's errors have none).
  template <class E>
  static RuntimeError wrap(Code code, const E& error) {
    RuntimeError e(code, std::string(error.display()));
    if constexpr (requires { error.cause_ptr(); }) {
      if (has_inner_cause(code)) e.cause_ = error.cause_ptr();
    }
    e.payload_debug_ = "(" + debug_of(error) + ")";
    return e;
  }
  // A wrapped error known only by its sentence (JSON reader, HTTP library, router).
  static RuntimeError wrap_text(Code code, std::string display, std::string debug);

  Code code() const noexcept { return code_; }
  std::string_view debug() const noexcept { return debug_name(code_); }
  const std::string& display() const noexcept { return display_; }
  std::string debug_form() const;
  std::string pretty_debug_form() const;
  const std::shared_ptr<const support::Cause>& cause_ptr() const noexcept { return cause_; }
  std::shared_ptr<const support::Cause> as_link() const;
  // "display: cause: cause ..."
  std::string full_display() const;
  // RequestTimedOut's seconds.
  std::optional<std::uint64_t> seconds() const noexcept { return seconds_; }

  bool operator==(Code code) const noexcept { return code_ == code; }

 private:
  RuntimeError(Code code, std::string display) : code_(code), display_(std::move(display)) {}
  static std::string_view source_sentence(Code code) noexcept;
  static bool has_inner_cause(Code code) noexcept;

  template <class E>
  static std::shared_ptr<const support::Cause> link_of(const E& error) {
    if constexpr (requires { error.as_link(); }) {
      return error.as_link();
    } else {
      return std::make_shared<const support::Cause>(support::Cause{"Error", std::string(error.display()), nullptr});
    }
  }
  template <class E>
  static std::string debug_of(const E& error) {
    if constexpr (requires { error.debug_form(); }) {
      return error.debug_form();
    } else {
      return std::string(error.debug());
    }
  }

  Code code_;
  std::string display_;
  std::string payload_debug_;  // "(...)" or "{ source: ... }" after the name in the debug form
  std::optional<std::uint64_t> seconds_;
  std::shared_ptr<const support::Cause> cause_;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace kelv::runtime
