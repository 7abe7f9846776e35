/*
 * Builds the error values of the command library and the text shown for them. Each factory pairs a
 * code with a finished message, so callers pass in only the varying parts, and debug_name turns a
 * code back into its identifier. quoted_text puts outside text into a message with control
 * characters and broken UTF-8 escaped. ErrorReport renders the final text and, in verbose mode,
 * its chain of causes. The verbose switch is one process-wide flag: set_verbose_reports writes it,
 * and to_string without arguments reads it at the moment of the call.
 */
#include "kelv-command-lib/error.h"

#include <fmt/format.h>

#include <atomic>

#include "support/term.h"

namespace kelv::command {

// The blank after the closing backtick is part of the message. The account client tests compare
// the whole text, so trimming it makes them fail.
AuthorizationError AuthorizationError::server_url_connection(std::string url) {
  return AuthorizationError(Code::ServerUrlConnnectionError, fmt::format("Unable to connect to server-address `{}` ", url));
}
AuthorizationError AuthorizationError::connection(std::string host, std::uint16_t port) {
  return AuthorizationError(Code::ConnectionError,
                            fmt::format("Unable to connect to authorization-server, host: `{}` port: `{}`", host, port));
}
// Unlike the other authorization factories, this one also hands the source error to the
// constructor, besides putting its display text into the message.
AuthorizationError AuthorizationError::unable_to_create_client(const net::Error& error) {
  return AuthorizationError(Code::UnableToCreateAuthurizationClient,
                            fmt::format("Unable to initialize authorization client: `{}`", error.display()), error);
}
AuthorizationError AuthorizationError::unauthorized() { return AuthorizationError(Code::UnAuthorized, "Unauthorized"); }
AuthorizationError AuthorizationError::unable_to_create_deployment_token(std::string text) {
  return AuthorizationError(Code::UnableToCreateDeploymentToken,
                            fmt::format("Unable to create deployment-token: `{}`", text));
}
AuthorizationError AuthorizationError::invalid_authorization_for_url(std::string url) {
  return AuthorizationError(Code::InvalidAuthorizationForUrl,
                            fmt::format("Unable to connect to authorization-server, url: `{}`", url));
}
AuthorizationError AuthorizationError::oauth2(std::string text) {
  return AuthorizationError(Code::OAuth2Error, fmt::format("Unable to process the oauth2 login-request: `{}`", text));
}
AuthorizationError AuthorizationError::cant_deploy_without_defined_project() {
  return AuthorizationError(Code::CantDeployWithoutDefinedProject,
                            "We can't deploy the application without a defined project, in either profile or by the "
                            "--project argument.");
}
AuthorizationError AuthorizationError::unknown_project(std::string project) {
  return AuthorizationError(Code::UnknownProjectedDeclared,
                            fmt::format("The defined project `{}` can't be found the users scope.", project));
}
// The text becomes the whole message with no prefix added, so the caller must pass a complete
// sentence.
AuthorizationError AuthorizationError::unreadable_answer(std::string text) {
  return AuthorizationError(Code::UnreadableAnswer, std::move(text));
}

AuthorizationError AuthorizationError::unknown_organization(std::string organization) {
  return AuthorizationError(Code::UnknownOrganizationDeclared,
                            fmt::format("The defined organization `{}` can't be found the users scope.", organization));
}

// The returned views point at string literals and stay valid for the whole run. The strings repeat
// the enumerators letter for letter, unusual spellings included, so renaming an enumerator means
// changing its string too. The switch has no default label, which lets a compiler warn when a new
// enumerator gets no case.
std::string_view debug_name(CommandLibErrorCode code) noexcept {
  using C = CommandLibErrorCode;
  switch (code) {
    case C::NoIdFound: return "NoIdFound";
    case C::KelvConfigError: return "KelvConfigError";
    case C::IoError: return "IoError";
    case C::UnableToFindOutputFileInPath: return "UnableToFindOutputFileInPath";
    case C::UnableToFindCachePath: return "UnableToFindCachePath";
    case C::KelvConfigDirError: return "KelvConfigDirError";
    case C::KelvConfigCacheError: return "KelvConfigCacheError";
    case C::HttpClientError: return "HttpClientError";
    case C::UnableToDeploy: return "UnableToDeploy";
    case C::KelvModuleHostError: return "KelvModuleHostError";
    case C::UnableToValidateRegistryMetadata: return "UnableToValidateRegistryMetadata";
    case C::UnableToWriteMetadata: return "UnableToWriteMetadata";
    case C::UnableToWriteAllEnvValues: return "UnableToWriteAllEnvValues";
    case C::UnableToReadMetadataFromWasm: return "UnableToReadMetadataFromWasm";
    case C::UnableToParseEnvValue: return "UnableToParseEnvValue";
    case C::MissingRequiredEnvValue: return "MissingRequiredEnvValue";
    case C::KelvRegistryError: return "KelvRegistryError";
    case C::InvalidComponentTarget: return "InvalidComponentTarget";
    case C::MissingOrganizationError: return "MissingOrganizationError";
    case C::DeploymentPipelineError: return "DeploymentPipelineError";
    case C::KelvRunnerError: return "KelvRunnerError";
    case C::UnableToLoadWasmEngine: return "UnableToLoadWasmEngine";
    case C::UnableToLoadWasmModule: return "UnableToLoadWasmModule";
    case C::ApplicationHasHttpTriggerButMissingTheRequiredExport:
      return "ApplicationHasHttpTriggerButMissingTheRequiredExport";
    case C::ApplicationHasCronJobTriggerButMissingTheRequiredExport:
      return "ApplicationHasCronJobTriggerButMissingTheRequiredExport";
    case C::ApplicationHasLongRunningTriggerButMissingTheRequiredExport:
      return "ApplicationHasLongRunningTriggerButMissingTheRequiredExport";
    case C::InvalideCronJobSchedule: return "InvalideCronJobSchedule";
    case C::ServerUrlConnnectionError: return "ServerUrlConnnectionError";
    case C::ConnectionError: return "ConnectionError";
    case C::UnableToCreateAuthurizationClient: return "UnableToCreateAuthurizationClient";
    case C::UnAuthorized: return "UnAuthorized";
    case C::UnableToCreateDeploymentToken: return "UnableToCreateDeploymentToken";
    case C::InvalidAuthorizationForUrl: return "InvalidAuthorizationForUrl";
    case C::OAuth2Error: return "OAuth2Error";
    case C::CantDeployWithoutDefinedProject: return "CantDeployWithoutDefinedProject";
    case C::UnknownProjectedDeclared: return "UnknownProjectedDeclared";
    case C::UnknownOrganizationDeclared: return "UnknownOrganizationDeclared";
    case C::UnreadableAnswer: return "UnreadableAnswer";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. Without it
  // control would run off the end of a function that must return a value.
  return "CommandLibError";
}

// Only the message text of the error code goes into the error; its number and category are not
// passed on.
CommandLibError CommandLibError::io(std::error_code ec) { return CommandLibError(Code::IoError, ec.message()); }
CommandLibError CommandLibError::io(std::string text) { return CommandLibError(Code::IoError, std::move(text)); }
CommandLibError CommandLibError::no_id_found() {
  return CommandLibError(Code::NoIdFound, "Unable to find the component id");
}
// A file name may hold arbitrary bytes on some platforms, so the path is checked sequence by
// sequence before it joins the message. Valid sequences are copied unchanged and the message stays
// valid UTF-8.
CommandLibError CommandLibError::unable_to_find_output_file(const std::filesystem::path& path) {
  // Bytes that are not UTF-8 become the replacement character.
  std::string shown;
  const std::string raw = path.string();
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2
    // >> 4 is 0xE, so 3; 0xF0 >> 3 is 0x1E, so 4. A stray continuation byte such as 0x82 matches
    // none of them and gets 0, which marks it as broken.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test must come before the loop, which reads raw[i + k] only while ok holds. A
    // sequence cut off at the end of the path is thus refused without reading past it.
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    // Lead bytes 0xC0 and 0xC1 could only spell code points below 0x80 in two bytes, a form UTF-8
    // forbids.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(raw[i + 1]);
      // After 0xE0 a second byte below 0xA0 would be an overlong form of something under U+0800.
      // After 0xED a second byte from 0xA0 up would give a surrogate: ED A0 80 would be U+D800.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(raw[i + 1]);
      // After 0xF0 a second byte below 0x90 would be an overlong form of something under U+10000.
      // F4 90 80 80 would be U+110000, one past the last code point, and lead bytes above 0xF4 lie
      // further out still.
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      shown.append(raw, i, len);
      i += len;
    } else {
      // One replacement character stands for one bad byte, and the scan moves on by a single byte
      // so the next one is tried as a new start. The bytes E2 82 41 give two replacement
      // characters and then the letter A, so a broken sequence does not swallow the valid text
      // behind it.
      shown += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return CommandLibError(Code::UnableToFindOutputFileInPath,
                         "Unable to find wasm file in the path, parent path or grandfather path: " + shown);
}
CommandLibError CommandLibError::unable_to_find_cache_path() {
  return CommandLibError(Code::UnableToFindCachePath, "Unable to find cache path");
}
CommandLibError CommandLibError::unable_to_deploy(std::string_view module, std::string_view reason) {
  return CommandLibError(Code::UnableToDeploy, fmt::format("Unable to deploy module {}, because: {}", module, reason));
}
// quoted_text adds the surrounding double quotes and escapes line breaks, so a text of several
// lines stays on one line of the message.
CommandLibError CommandLibError::unable_to_validate_registry_metadata(std::string_view text) {
  return CommandLibError(Code::UnableToValidateRegistryMetadata,
                         "Unable to validate registry metadata " + quoted_text(text));
}
CommandLibError CommandLibError::unable_to_write_metadata(std::string_view text) {
  return CommandLibError(Code::UnableToWriteMetadata, "Unable to write metadata " + quoted_text(text));
}
CommandLibError CommandLibError::unable_to_write_all_env_values(std::string text) {
  return CommandLibError(Code::UnableToWriteAllEnvValues, std::move(text));
}
CommandLibError CommandLibError::unable_to_read_metadata_from_wasm() {
  return CommandLibError(Code::UnableToReadMetadataFromWasm, "Unable to parse metadata from the wasm file to deploy");
}
CommandLibError CommandLibError::unable_to_parse_env_value(std::string_view name, std::string_view type,
                                                           std::string_view value) {
  return CommandLibError(Code::UnableToParseEnvValue,
                         fmt::format("Unable to parse env value for: name={}, type={}, value={}", name, type, value));
}
CommandLibError CommandLibError::missing_required_env_value(std::string_view name) {
  return CommandLibError(Code::MissingRequiredEnvValue, fmt::format("Missing the required env value for {}", name));
}
CommandLibError CommandLibError::invalid_component_target(std::string_view target) {
  return CommandLibError(
      Code::InvalidComponentTarget,
      fmt::format("Invalid component_target path '{}'. Expected format: organization/component:version.", target));
}
CommandLibError CommandLibError::missing_organization() {
  return CommandLibError(Code::MissingOrganizationError, "No organization was found in profile");
}
CommandLibError CommandLibError::deployment_pipeline(std::string_view error, std::string_view pipeline_id) {
  return CommandLibError(Code::DeploymentPipelineError,
                         fmt::format("Deployment pipeline failed with error {} for pipeline with id {}", error,
                                     pipeline_id));
}
// Gives only the message text and no error value, so whoever builds the error has to supply the
// code.
std::string CommandLibError::wasm_engine_text(std::string_view inner) {
  return fmt::format("Unable to initiate the {}-engine: `{}`", kWasmEngineName, inner);
}
std::string CommandLibError::wasm_module_text(std::string_view inner) {
  return fmt::format("Unable load the compiled wasm-module: `{}`", inner);
}
CommandLibError CommandLibError::http_trigger_missing_export(std::string_view application,
                                                             std::string_view export_name) {
  return CommandLibError(
      Code::ApplicationHasHttpTriggerButMissingTheRequiredExport,
      fmt::format("Application `{}` has a http-trigger defined, but is missing the required wasi-exports: `{}`",
                  application, export_name));
}
// Two export names are listed because either one is enough; check_trigger_exports raises this
// error only when both are absent.
CommandLibError CommandLibError::cron_trigger_missing_export(std::string_view application, std::string_view first,
                                                             std::string_view second) {
  return CommandLibError(Code::ApplicationHasCronJobTriggerButMissingTheRequiredExport,
                         fmt::format("Application `{}` has a cronjob-trigger defined, but is missing the required "
                                     "wasi-exports: `{}` or `{}`",
                                     application, first, second));
}
CommandLibError CommandLibError::long_running_trigger_missing_export(std::string_view application,
                                                                     std::string_view first, std::string_view second) {
  return CommandLibError(Code::ApplicationHasLongRunningTriggerButMissingTheRequiredExport,
                         fmt::format("Application `{}` has a long-running-trigger defined, but is missing the "
                                     "required wasi-exports: `{}` or `{}`",
                                     application, first, second));
}
CommandLibError CommandLibError::invalid_cron_schedule(std::string_view schedule) {
  return CommandLibError(Code::InvalideCronJobSchedule, fmt::format("Invalid cronjob-trigger schedule `{}`", schedule));
}

namespace {

// The code point at `i` of valid UTF-8 (and its length), or none for a broken sequence.
bool next_code_point(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  // The first byte is read without a check, so the caller must keep i below s.size().
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  // On a false return len may be 0 or reach past the end, so it must not be used to advance.
  // quoted_text steps by one byte in that case.
  len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  // The mask strips the length bits from the lead byte, and each continuation byte then adds six
  // bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro sign.
  cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return true;
}

// Control characters of Unicode's "Cc" category and the line/paragraph separators are escaped;
// letters of every script stay readable.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  // U+2028 and U+2029 break lines in some viewers, and U+FEFF is the byte order mark, which shows
  // as nothing; escaping makes them visible.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

// Atomic so that one thread may switch it while another builds a report. It starts as false, so
// reports are short until somebody turns the flag on.
std::atomic<bool> g_verbose{false};

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    if (!next_code_point(text, i, cp, len)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        // The original bytes are copied instead of encoding cp again, which is why next_code_point
        // reports the length as well.
        if (printable(cp)) out.append(text.substr(i, len));
        else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Relaxed order is enough because the flag guards no other data: a reader sees either the old or
// the new value, and nothing else depends on which.
void set_verbose_reports(bool on) noexcept { g_verbose.store(on, std::memory_order_relaxed); }
bool verbose_reports() noexcept { return g_verbose.load(std::memory_order_relaxed); }

std::string ErrorReport::to_string() const { return to_string(verbose_reports(), support::term::styling()); }

// Both settings are parameters here, so the output does not depend on global state. The text opens
// with a newline and a tab, and the short form for Unauthorized is newline, tab, Unauthorized,
// newline. Styling and causes appear only in the verbose form; without verbose, styled has no
// effect.
std::string ErrorReport::to_string(bool verbose, bool styled) const {
  // Wraps text in a terminal attribute sequence and a reset. Without styling it returns the text
  // unchanged, so both variants share one layout.
  auto sgr = [styled](std::string_view text, std::string_view attributes) {
    if (!styled) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", attributes, text);
  };
  std::string out = "\n";
  if (!verbose) {
    out += "\t" + display_ + "\n";
    return out;
  }
  out += "\t" + sgr(display_, "31") + "\n";
  if (cause_ == nullptr) return out;
  out += "\t" + sgr("Caused by:", "1;96") + "\n";
  std::size_t n = 0;
  // Causes are numbered from 0, outermost first, by following next. The walk only borrows the
  // nodes, so the chain must stay alive until the text is built.
  for (const support::Cause* c = cause_; c != nullptr; c = c->next.get(), ++n) {
    out += "\t\t" + sgr(fmt::format("{}", n), "1") + sgr(":", "1") + " " + c->display;
    // The reset keeps a style begun inside a cause's own text from running on into the next line.
    if (styled) out += "\x1b[0m";
    out += "\n";
  }
  return out;
}

}  // namespace kelv::command
