// `kelv debug wat|imports|exports|metadata`.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "kelv-config/metadata.h"
#include "kelv-file/listing.h"
#include "kelv-file/reader.h"
#include "kelv-module-host/binaryen.h"
#include "kelv-module-host/listing.h"
#include "kelv-module-host/loaders.h"
#include "kelv/commands.h"
#include "kelv/debug_command.h"
#include "kelv/args.h"
#include "support/utf8.h"

namespace kelv::cli {

namespace fs = std::filesystem;
namespace mh = kelv::module_host;

namespace {

// The wrapped error's sentence and its own causes, so the wrapping variant shows exactly as the
// wrapped error would by itself.
template <class E>
CliError transparent(CliErrorCode code, const E& wrapped) {
  // Only the code is new here; the sentence and the cause are taken from the wrapped error, so E
  // must offer display() and cause_ptr().
  return CliError(code, wrapped.display(), wrapped.cause_ptr());
}

// The system's message goes into the sentence and also into an IoError cause, so it is found by
// readers of either.
CliError read_error(const std::error_code& ec) {
  support::ForeignError io{"IoError", ec.message()};
  return CliError(CliErrorCode::ReadError, "Failed to read file: " + ec.message(), io);
}

// Returns a bare error_code so that each caller chooses the wording: read_module names a missing
// file, show_file_metadata reports every read failure alike. Callers set errno to 0 first, because
// the reason for a failed open is taken from it.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream gives no reason of its own, so errno supplies it; ENOENT is used when errno is
  // still 0.
  if (!in) return std::unexpected(std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  std::error_code ec;
  // On POSIX systems a directory can be opened for reading and fails only later, so it gets its
  // own error here. If the check itself fails it returns false and the read goes on.
  if (fs::is_directory(path, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // An empty file gives an empty vector, which counts as a successful read.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return bytes;
}

// Read step of wat, imports and exports: a missing file is named as such.
std::expected<std::vector<std::uint8_t>, CliError> read_module(const std::string& path) {
  // Cleared so that a value left by an earlier call is not taken for the reason the open failed.
  errno = 0;
  auto bytes = read_all(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::no_such_file_or_directory)
    return std::unexpected(CliError(CliErrorCode::FileDoesNotExistError, "File does not exist at path: " + path));
  return std::unexpected(read_error(bytes.error()));
}

// Written by length, so a zero byte inside the text does not cut it short.
void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::expected<mh::EngineHandle, CliError> engine() {
  auto e = mh::create_engine_handle(mh::engine_config());
  if (!e) return std::unexpected(transparent(CliErrorCode::ModuleHostError, e.error()));
  return *e;
}

// Serves both imports and exports; the flag picks only the listing call near the end. The file is
// read before its extension is judged, so a missing "a.txt" is reported as missing and not as
// having an invalid extension.
DebugResult print_listing(const std::string& module_path, bool imports) {
  auto bytes = read_module(module_path);
  if (!bytes) return std::unexpected(bytes.error());
  fs::path p(module_path);
  std::string name = p.has_filename() ? p.filename().string() : "";
  // A file name that is not valid UTF-8 does not stop the listing; the module is loaded under an
  // empty name instead.
  if (!support::utf8::valid(name)) name.clear();
  auto e = engine();
  if (!e) return std::unexpected(e.error());
  auto kind = file_kind(module_path);
  if (!kind) return std::unexpected(kind.error());
  // The extension alone picks the loader; the bytes are not examined here to tell the two formats
  // apart.
  auto module = *kind == FileKind::Wasm ? mh::load_wasm_module(*e, name, *bytes) : mh::load_package_module(*e, name, *bytes);
  if (!module) return std::unexpected(transparent(CliErrorCode::ModuleHostError, module.error()));
  auto lines = imports ? mh::list_module_imports(*module, *e) : mh::list_module_exports(*module, *e);
  std::string out;
  // Each entry ends in a newline, so a module without entries prints nothing at all.
  for (const auto& l : lines) out += l + "\n";
  print_out(out);
  return {};
}

}  // namespace

// Decides the kind from the text after the last dot of the file name, so "a.b.wasm" is Wasm. The
// comparison is case-sensitive: "a.WASM" is refused as an invalid extension.
std::expected<FileKind, CliError> file_kind(const std::string& module_path) {
  std::string name = fs::path(module_path).filename().string();
  auto dot = name.rfind('.');
  // A leading dot does not start an extension, so a file named just ".wasm" counts as having none.
  // Text that is not UTF-8 is refused here too, before it could reach the message below.
  if (dot == std::string::npos || dot == 0 || !support::utf8::valid(name.substr(dot + 1)))
    return std::unexpected(CliError(
        CliErrorCode::NoFileExtentsionError,
        "File had no extension and has to have one of the following extension to be valid: wasm and kelvapplication"));
  std::string ext = name.substr(dot + 1);
  if (ext == "wasm") return FileKind::Wasm;
  if (ext == "kelvapplication") return FileKind::Package;
  return std::unexpected(
      CliError(CliErrorCode::InvalidFileExtentsionError,
               fmt::format("File extension {} is invalid, valid extensions are: wasm and kelvapplication", ext)));
}

// Covers four cases from two flags: optimized or not, printed or written to a file. Reading the
// module comes first, so an unreadable path ends the command before anything is printed or an
// engine is made.
DebugResult print_wat(const debug_cmd::WatCommand& c) {
  auto bytes = read_module(c.module_path);
  if (!bytes) return std::unexpected(bytes.error());
  // Goes to stdout in every mode, so with printing on, the output starts with this size line and
  // the module text follows it.
  print_out(fmt::format("Unoptimized size (bytes): {}\n", bytes->size()));
  fs::path target;
  if (c.output_path) {
    target = *c.output_path;
  } else {
    std::error_code ec;
    // The error_code form reports a current folder that cannot be determined, for instance a
    // deleted one, as an ordinary error instead of an exception.
    auto cwd = fs::current_path(ec);
    if (ec) return std::unexpected(read_error(ec));
    target = cwd / "module.wat";
  }
  auto e = engine();
  if (!e) return std::unexpected(e.error());
  auto wrap = [](const mh::ModuleHostError& err) {
    return std::unexpected(transparent(CliErrorCode::ModuleHostError, err));
  };
  // Optimized text bound for a file is written by the module host itself. The other three cases
  // come back as a string, which is printed or saved below.
  if (c.optimized && !c.print) {
    if (auto w = mh::write_optimized_wat(*e, *bytes, target); !w) return wrap(w.error());
    return {};
  }
  auto text = c.optimized ? mh::optimized_module_to_wat(*e, *bytes) : mh::module_to_wat(*e, *bytes);
  if (!text) return wrap(text.error());
  if (c.print) {
    print_out(*text);
    return {};
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  // Opening, writing and flushing are tested in turn. The explicit flush matters: a full disk may
  // show only when buffered text is written out, and the stream's destructor would drop that
  // error.
  if (!out || !(out << *text) || !out.flush())
    return wrap(mh::io_error(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
  return {};
}

DebugResult print_module_imports(const std::string& module_path) { return print_listing(module_path, true); }
DebugResult print_module_exports(const std::string& module_path) { return print_listing(module_path, false); }

// Reads the file once for both kinds, then lets the extension decide. Wasm metadata is decoded
// from those bytes, while a package is opened again as a PackageSource. Unlike read_module, a
// missing file gets the general read error here.
DebugResult show_file_metadata(const std::string& module_path) {
  errno = 0;
  auto bytes = read_all(module_path);
  if (!bytes) return std::unexpected(read_error(bytes.error()));
  auto kind = file_kind(module_path);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == FileKind::Wasm) {
    auto metadata = kelv::config::read_component_metadata(*bytes);
    if (!metadata) return std::unexpected(transparent(CliErrorCode::KelvConfigCacheError, metadata.error()));
    kelv::config::print_component_metadata(*metadata);
    return {};
  }
  // The package is read anew from the file, field by field.
  auto file_error = [](const kelv::file::KelvFileError& err) {
    return std::unexpected(transparent(CliErrorCode::KelvFileError, err));
  };
  auto source = kelv::file::PackageSource::open_file(module_path);
  if (!source) return file_error(source.error());
  std::uint8_t version = 0;
  // The version is a single byte at the start of the package. A file too short to hold it, such as
  // an empty one, ends here.
  if (!source->read_exact(std::span<std::uint8_t>(&version, 1)))
    return file_error(kelv::file::std_io_error("failed to fill whole buffer"));
  // Checked before any field is read, so a version that cannot be decoded stops the command before
  // the fields are interpreted.
  if (auto v = kelv::file::decode_file_version(version); !v) return file_error(v.error());
  // Offset 1 is the first byte after the version, where the fields are read from.
  if (auto s = source->seek(1); !s) return file_error(s.error());
  auto package = kelv::file::KelvApplication::read_fields(*source);
  if (!package) return file_error(package.error());
  kelv::file::print_application_metadata(*package);
  std::fflush(stdout);
  return {};
}

// The alternative held by the variant picks the printer. The last branch takes whatever is not
// named before it and needs a module_path, so a new debug command without its own branch would be
// shown as metadata.
CommandResult run_debug_command(const DebugCommands& command) {
  DebugResult r = std::visit(
      [](const auto& c) -> DebugResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, debug_cmd::WatCommand>) return print_wat(c);
        else if constexpr (std::is_same_v<T, debug_cmd::ImportsCommand>) return print_module_imports(c.module_path);
        else if constexpr (std::is_same_v<T, debug_cmd::ExportsCommand>) return print_module_exports(c.module_path);
        else return show_file_metadata(c.module_path);
      },
      command);
  if (!r) return std::unexpected(CommandFailure::from(r.error()));
  return {};
}

}  // namespace kelv::cli
