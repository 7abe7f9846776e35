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

// A support::Error of `RuntimeErrorCode` with its payload's debug text (and RequestTimedOut's
// seconds) beside it.
class [[nodiscard]] RuntimeError : public support::Error<RuntimeErrorCode> {
 public:
  using Base = support::Error<RuntimeErrorCode>;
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
    return RuntimeError(Base(code, std::string(source_sentence(code)), error), "{ source: " + debug_of(error) + " }");
  }
  // Variants forwarding a wrapped error's sentence (KelvConfigError, JsonError, CacheError,
  // DeployMultipartError, UnknownHttpError, RouteInsertFailed, RouteLookupFailed,
  // StringFmtWriteError, KelvDbError, KelvFileError, KelvStorageError). `inner_cause` says whether
  // the wrapped error's own cause becomes this error's cause (the router's errors have none).
  template <class E>
  static RuntimeError wrap(Code code, const E& error) {
    std::shared_ptr<const support::Cause> cause;
    if constexpr (requires { error.cause_ptr(); }) {
      if (has_inner_cause(code)) cause = error.cause_ptr();
    }
    return RuntimeError(Base(code, std::string(error.display()), std::move(cause)), "(" + debug_of(error) + ")");
  }
  // A wrapped error known only by its sentence (JSON reader, HTTP library, router).
  static RuntimeError wrap_text(Code code, std::string display, std::string debug);

  std::string debug_form() const;
  std::string pretty_debug_form() const;
  // "display: cause: cause ...", every link told, also one the sentence above already quotes.
  std::string full_display() const;
  // RequestTimedOut's seconds.
  std::optional<std::uint64_t> seconds() const noexcept { return seconds_; }

 private:
  RuntimeError(Base base, std::string payload_debug)
      : Base(std::move(base)), payload_debug_(std::move(payload_debug)) {}
  static std::string_view source_sentence(Code code) noexcept;
  static bool has_inner_cause(Code code) noexcept;

  template <class E>
  static std::string debug_of(const E& error) {
    if constexpr (requires { error.debug_form(); }) {
      return error.debug_form();
    } else {
      return std::string(error.debug());
    }
  }

  std::string payload_debug_;  // "(...)" or "{ source: ... }" after the name in the debug form
  std::optional<std::uint64_t> seconds_;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace kelv::runtime
