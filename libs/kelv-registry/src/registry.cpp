/*
 * Stores built components in version folders and loads them again, with the error constructors
 * both operations use. A store checks the path parts, writes three files into a fresh folder
 * beside the target and hands both to swap_into_place(); once that folder exists, each failure
 * removes it. A find checks the same parts, looks for a single .wasm file and parses the metadata
 * next to it. The file helpers return error codes, which the two public functions turn into
 * RegistryError values.
 */
#include "kelv-registry/registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <random>

#include "support/sha256.h"
#include "support/utf8.h"
#include "telemetry/log.h"

namespace kelv::registry {

namespace fs = std::filesystem;

// The switch has no default, so a compiler can warn when a new code lacks a name; the last return
// covers a value outside the enumeration.
std::string_view debug_name(RegistryErrorCode code) noexcept {
  using C = RegistryErrorCode;
  switch (code) {
    case C::KelvDirError: return "KelvDirError";
    case C::StdIoError: return "StdIoError";
    case C::CacheError: return "CacheError";
    case C::NoWasmMetadataFoundError: return "NoWasmMetadataFoundError";
    case C::NoNameSetInWasmMetadataError: return "NoNameSetInWasmMetadataError";
    case C::NoVersionSetInWasmMetadataError: return "NoVersionSetInWasmMetadataError";
    case C::SerializeMetadataError: return "SerializeMetadataError";
    case C::NoWasmFilesFoundError: return "NoWasmFilesFoundError";
    case C::MultipleWasmFilesFoundError: return "MultipleWasmFilesFoundError";
    case C::PathDoesNotExistError: return "PathDoesNotExistError";
  }
  return "Unknown";
}

// dir() and cache() pass the wrapped error's own cause on, not the wrapped error itself.
RegistryError RegistryError::dir(const config::DirectoryError& error) {
  return RegistryError(Code::KelvDirError, error.display(), error.cause_ptr());
}
// Only the message of the code is kept, so callers see StdIoError and a text but not the errno
// value.
RegistryError RegistryError::io(std::error_code ec) { return RegistryError(Code::StdIoError, ec.message()); }
RegistryError RegistryError::io(std::string text) { return RegistryError(Code::StdIoError, std::move(text)); }
RegistryError RegistryError::cache(const config::KelvConfigCacheError& error) {
  return RegistryError(Code::CacheError, error.display(), error.cause_ptr());
}
RegistryError RegistryError::no_wasm_metadata() {
  return RegistryError(Code::NoWasmMetadataFoundError, "No wasm metadata was found for module");
}
RegistryError RegistryError::no_name() {
  return RegistryError(Code::NoNameSetInWasmMetadataError, "Required field 'name' was not found in wasm metadata");
}
RegistryError RegistryError::no_version() {
  return RegistryError(Code::NoVersionSetInWasmMetadataError,
                       "Required field 'version' was not found in wasm metadata");
}
RegistryError RegistryError::serialize(std::string text) {
  return RegistryError(Code::SerializeMetadataError, std::move(text));
}
RegistryError RegistryError::no_wasm_files(const fs::path& folder) {
  return RegistryError(Code::NoWasmFilesFoundError, fmt::format("No .wasm files found at '{}'", folder.string()));
}
RegistryError RegistryError::multiple_wasm_files(const fs::path& folder) {
  return RegistryError(Code::MultipleWasmFilesFoundError,
                       fmt::format("Multiple .wasm files found at '{}'", folder.string()));
}
RegistryError RegistryError::path_does_not_exist(const fs::path& folder) {
  return RegistryError(Code::PathDoesNotExistError, fmt::format("Path '{}' does not exists", folder.string()));
}

// The hash covers the complete component, embedded metadata included, so the same code with
// another version or other inputs gets another hash.
std::string component_hash(std::span<const std::uint8_t> bytes) {
  return support::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// Organisation, name and version become folders below the root; none may climb out of it or
// name the root itself.
std::expected<void, RegistryError> check_part(std::string_view what, std::string_view value) {
  // Path refusals reuse StdIoError; the words "for the registry" in the text tell them apart from
  // errors of the file system.
  auto refuse = [&](std::string_view why) {
    return std::unexpected(RegistryError::io(
        fmt::format("invalid {} `{}` for the registry: {}", what, value, why)));
  };
  if (value.empty()) return refuse("it is empty");
  // Appending an absolute path with the `/` operator of std::filesystem would drop the root and
  // keep only the appended path.
  if (value.front() == '/') return refuse("it begins with \"/\"");
  std::size_t start = 0;
  // The comparison is `<=` so that a trailing slash is seen: for "a/" the second round starts at
  // 2, the size, finds an empty part and refuses it. "a/b" yields "a" and "b", then start is 4 and
  // the loop ends, so inner slashes are allowed and give nested folders.
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return refuse("an empty, \".\" or \"..\" part leaves its folder");
    start = end + 1;
  }
  // The system calls take C strings and would cut the path at the NUL, so they would act on a
  // different folder from the one checked.
  if (value.find('\0') != std::string_view::npos) return refuse("it holds a NUL character");
  return {};
}

// Creates or truncates the file, writes every byte and flushes it. An empty error code means
// success, which lets callers test the result directly in an `if`.
std::error_code write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      // The code is saved before close(), which may overwrite errno.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    // write() may take fewer bytes than asked. Under a file size limit of 1000, a longer component
    // first gets 1000 bytes written and the next round reports the error.
    done += static_cast<std::size_t>(n);
  }
  // Write errors that the system has put off surface here, before the caller swaps the folder into
  // place.
  if (::fsync(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return ec;
  }
  // Some file systems report a failed write only on close, so this result counts as well.
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code write_text(const fs::path& path, std::string_view text) {
  return write_bytes(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One engine per thread needs no lock. The number is padded to 16 hexadecimal digits, so 255 gives
// "00000000000000ff".
std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:016x}", engine());
}

// Removes a temporary folder of a failed store; what cannot be removed stays for the next store
// of the same version to repair (it never takes the version's own name).
void discard(const fs::path& folder) {
  // The error is dropped because the callers have already settled their own result when they clean
  // up.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Puts `fresh` in the place of `target`. An existing target (folder, file or link) is swapped out
// in one step and then deleted; the link itself, never what it points to.
std::error_code swap_into_place(const fs::path& fresh, const fs::path& target) {
  struct stat st{};
  // lstat() looks at the link itself, so a link whose target is gone still counts as an existing
  // entry and takes the exchange path.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return {errno, std::generic_category()};
    // With nothing at the target, a plain rename is enough.
    if (::rename(fresh.c_str(), target.c_str()) != 0) return {errno, std::generic_category()};
    return {};
  }
  // The exchange gives each folder the other's name in one step, so the version name exists
  // throughout. Afterwards `fresh` names the old content, which is why that path is discarded.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    discard(fresh);  // now holds the previous version
    return {};
  }
  // Only these two codes lead to the fallback. Other errors return with `fresh` still in place,
  // for the caller to remove.
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  // A file system without exchange: move the old one aside, the new one in, and back on failure.
  fs::path aside = target.parent_path() / fmt::format(".{}.old-{}", target.filename().string(), random_suffix());
  if (::rename(target.c_str(), aside.c_str()) != 0) return {errno, std::generic_category()};
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    // Saved first, because the rename that puts the old entry back may change errno.
    std::error_code ec(errno, std::generic_category());
    (void)::rename(aside.c_str(), target.c_str());
    return ec;
  }
  discard(aside);
  return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream is not bound to set errno, so EIO stands in when it is zero; a zero code would read
  // as success.
  if (!in) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
  return data;
}

}  // namespace

// Name and version come from the component itself, so the order is fixed: check the organisation,
// read the sections, check the embedded parts, and only then touch the file system. A refusal up
// to that point creates nothing.
RegistryResult<StoredComponent> store_component_in_registry(std::string_view organization,
                                                            std::span<const std::uint8_t> component) {
  if (auto ok = check_part("organization", organization); !ok) return std::unexpected(ok.error());
  auto sections = config::read_kelv_sections(component);
  if (!sections) return std::unexpected(RegistryError::cache(sections.error()));
  // `meta`, and `name` and `version` below, refer into `sections`, which has to stay alive and
  // unchanged until the end.
  const config::ComponentSections& meta = sections->second;
  if (!meta.package) return std::unexpected(RegistryError::no_wasm_metadata());
  if (!meta.package->inner_name) return std::unexpected(RegistryError::no_name());
  if (!meta.package->version) return std::unexpected(RegistryError::no_version());
  const std::string& name = *meta.package->inner_name;
  const std::string& version = *meta.package->version;
  if (auto ok = check_part("component name", name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_part("version", version); !ok) return std::unexpected(ok.error());

  auto root = config::registry_dir();
  if (!root) return std::unexpected(RegistryError::dir(root.error()));
  const fs::path folder = *root / organization / name / version;
  const fs::path parent = folder.parent_path();
  std::error_code ec;
  // Only the parent is created. The version folder must not be made here, as it comes into being
  // through the swap.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(RegistryError::io(ec));

  // Everything is written into a fresh sibling first; the version folder changes only by the
  // final swap, so a failure on the way keeps the previous store whole.
  const fs::path fresh = parent / fmt::format(".{}.store-{}", folder.filename().string(), random_suffix());
  // mkdir() fails if the name is taken, so two stores never write into one temporary folder.
  if (::mkdir(fresh.c_str(), 0777) != 0) return std::unexpected(RegistryError::io({errno, std::generic_category()}));
  // From here on each failing exit must go through this helper, or the temporary folder would stay
  // behind.
  auto fail = [&](RegistryError error) -> RegistryResult<StoredComponent> {
    discard(fresh);
    return std::unexpected(std::move(error));
  };

  const std::string hash = component_hash(component);
  if (auto werr = write_bytes(fresh / (hash + ".wasm"), component)) return fail(RegistryError::io(werr));
  // Logged before the metadata is written and the swap is made, so the line alone does not show
  // that the store succeeded.
  KELV_LOG_INFO("kelv_registry::registry", fmt::format("{}:{}:{}", name, version, hash));

  auto wasm_json = write_wasm_metadata_json(*meta.package);
  if (!wasm_json) return fail(std::move(wasm_json.error()));
  // The names cross over: the wasm metadata goes into registry_metadata.json, while the
  // KelvRegistryMetadata goes into kelv_metadata.json, the one that find_registry_component()
  // reads.
  if (auto werr = write_text(fresh / "registry_metadata.json", *wasm_json)) return fail(RegistryError::io(werr));

  auto kelv_json = write_registry_metadata_json(build_registry_metadata(meta));
  if (!kelv_json) return fail(std::move(kelv_json.error()));
  if (auto werr = write_text(fresh / "kelv_metadata.json", *kelv_json)) return fail(RegistryError::io(werr));

  if (auto serr = swap_into_place(fresh, folder)) return fail(RegistryError::io(serr));
  return StoredComponent{hash, folder};
}

// Takes the same checks as a store, before the root is even looked up, so a bad part is reported
// as such and not as a missing path.
RegistryResult<FoundComponent> find_registry_component(std::string_view organization, std::string_view component,
                                                       std::string_view version) {
  if (auto ok = check_part("organization", organization); !ok) return std::unexpected(ok.error());
  if (auto ok = check_part("component name", component); !ok) return std::unexpected(ok.error());
  if (auto ok = check_part("version", version); !ok) return std::unexpected(ok.error());
  auto root = config::registry_dir();
  if (!root) return std::unexpected(RegistryError::dir(root.error()));
  const fs::path folder = *root / organization / component / version;

  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec || !fs::exists(folder, ec)) return std::unexpected(RegistryError::path_does_not_exist(folder));

  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(RegistryError::io(ec));
  std::optional<fs::path> wasm;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing; what was read counts
    std::error_code type_ec;
    // Skips folders, even those with ".wasm" in their name; a link to a regular file is followed
    // and counts.
    if (!fs::is_regular_file(it->path(), type_ec)) continue;
    const std::string file_name = it->path().filename().string();
    // The text may stand anywhere in the name, so "abc.wasm.bak" matches too and makes a second
    // candidate.
    if (!support::utf8::valid(file_name) || file_name.find(".wasm") == std::string::npos) continue;
    if (wasm) return std::unexpected(RegistryError::multiple_wasm_files(folder));
    wasm = it->path();
  }
  if (!wasm) return std::unexpected(RegistryError::no_wasm_files(folder));

  auto bytes = read_file(*wasm);
  if (!bytes) return std::unexpected(RegistryError::io(bytes.error()));
  auto text = read_file(folder / "kelv_metadata.json");
  if (!text) return std::unexpected(RegistryError::io(text.error()));
  // Checked before parsing, so broken encoding is reported as StdIoError and broken JSON as
  // SerializeMetadataError.
  if (!support::utf8::valid(*text)) return std::unexpected(RegistryError::io("stream did not contain valid UTF-8"));
  auto metadata = read_registry_metadata_json(*text);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return FoundComponent{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), std::move(*metadata)};
}

}  // namespace kelv::registry
