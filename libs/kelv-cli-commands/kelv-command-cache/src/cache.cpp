/*
 * Lists, purges and inspects the component registry on disk, a tree of organization, component and
 * version folders. Listing and purging walk that tree through one helper that returns sorted
 * subfolders and treats a missing folder as empty. Listing scans into plain structs and then
 * formats them, while purging collects its candidates before asking and deletes that same list.
 * Viewing goes straight to one version folder and needs exactly one .wasm file in it. Errors from
 * the file system, folder lookup, prompt and metadata reader are wrapped into the command's own
 * error type.
 */
#include "kelv-command-cache/cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "kelv-config/dirs.h"
#include "support/semver.h"
#include "telemetry/log.h"

namespace kelv::cache {

namespace fs = std::filesystem;

std::string_view debug_name(CacheCommandErrorCode code) noexcept {
  switch (code) {
    case CacheCommandErrorCode::CacheMetadataDoesNotExists: return "CacheMetadataDoesNotExists";
    case CacheCommandErrorCode::UnableToFind: return "UnableToFind";
    case CacheCommandErrorCode::ReadError: return "ReadError";
    case CacheCommandErrorCode::CacheError: return "CacheError";
    case CacheCommandErrorCode::KelvDirError: return "KelvDirError";
    case CacheCommandErrorCode::FailedToGetFolderNameError: return "FailedToGetFolderNameError";
    case CacheCommandErrorCode::MoreThanOneWasmFileFoundError: return "MoreThanOneWasmFileFoundError";
    case CacheCommandErrorCode::NoWasmFileFoundError: return "NoWasmFileFoundError";
    case CacheCommandErrorCode::PromptError: return "PromptError";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new code lacks a case.
  return "Unknown";
}

namespace {

constexpr std::string_view kPurgeTarget = "Kelv::Cache::Purge";

// The system's text goes both into the message and into the attached cause.
CacheCommandError read_error(const std::error_code& ec) {
  support::ForeignError io{"IoError", ec.message()};
  return CacheCommandError(CacheCommandErrorCode::ReadError, "Failed to read file: " + ec.message(), io);
}

CacheCommandError dir_error(const kelv::config::DirectoryError& e) {
  return CacheCommandError(CacheCommandErrorCode::KelvDirError, "Dir error: " + e.display(), e);
}

// Folders directly below `dir`, by name; a missing folder has none.
CacheResult<std::vector<fs::path>> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(read_error(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(read_error(ec));
    // is_directory follows links, so the second test is what leaves out linked folders. Neither
    // listing nor purging therefore picks up a symlink as an organization or component.
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  // Directory iteration has no specified order; sorting makes listings repeatable and decides
  // which entries a limit keeps.
  std::sort(out.begin(), out.end());
  return out;
}

// Uses the first .wasm file met and falls back to the folder's own time when there is none. Errors
// are not reported to the caller, as the time is only for display.
fs::file_time_type version_time(const fs::path& version_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(version_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".wasm" && it->is_regular_file(ec)) return fs::last_write_time(it->path(), ec);
  }
  return fs::last_write_time(version_dir, ec);
}

// Newest first: by version precedence, versions that are no semantic version after, by text.
bool newer(const CachedVersion& a, const CachedVersion& b) {
  auto va = support::semver::Version::parse(a.version), vb = support::semver::Version::parse(b.version);
  // Compares as versions, so 1.10.0 comes before 1.9.0, where plain text order would reverse them.
  if (va && vb && *va != *vb) return *va > *vb;
  // Exactly one of the two parses here, and that one goes first: 0.1.0 is listed before "dev".
  if (va.has_value() != vb.has_value()) return va.has_value();
  return a.version > b.version;
}

std::string local_time(fs::file_time_type t) {
  // The file clock may have a different epoch from the system clock, so the time is converted
  // before it becomes a time_t. The cast then matches the duration to_time_t expects.
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Organisation, component and version come from the command line: each names exactly one
// folder level below the registry.
bool plain_name(const std::string& part) {
  // An empty part or "." would stay on the same level, ".." would climb one, and a slash would add
  // levels or, when leading, make the path absolute and replace the registry root on joining.
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
         part.find('\0') == std::string::npos;
}

}  // namespace

// Applies the name filters first and the limits afterwards, so an entry that is filtered out never
// uses up a limit. A read error anywhere abandons the whole scan.
CacheResult<std::vector<CachedOrganization>> scan_registry(const fs::path& root, const ListOptions& o) {
  std::vector<CachedOrganization> out;
  auto orgs = subfolders(root);
  if (!orgs) return std::unexpected(orgs.error());
  // Limits are positional and may be cut short: {1, 2} means one organization with up to two
  // components, and versions stay unlimited because the third count is missing.
  std::uint64_t max_orgs = o.limits && o.limits->size() > 0 ? (*o.limits)[0] : UINT64_MAX;
  std::uint64_t max_components = o.limits && o.limits->size() > 1 ? (*o.limits)[1] : UINT64_MAX;
  std::uint64_t max_versions = o.limits && o.limits->size() > 2 ? (*o.limits)[2] : UINT64_MAX;
  for (const auto& org_dir : *orgs) {
    std::string org = org_dir.filename().string();
    if (o.organization && *o.organization != org) continue;
    CachedOrganization entry{org, {}};
    auto components = subfolders(org_dir);
    if (!components) return std::unexpected(components.error());
    for (const auto& comp_dir : *components) {
      std::string name = comp_dir.filename().string();
      // A case-sensitive substring match; an empty filter matches every name.
      if (o.filter && name.find(*o.filter) == std::string::npos) continue;
      auto versions = subfolders(comp_dir);
      if (!versions) return std::unexpected(versions.error());
      // Both tests look at the folders on disk, before any version limit, so a limit of 0 versions
      // does not make a component count as having none.
      if (o.has_versions && versions->empty()) continue;
      if (o.no_versions && !versions->empty()) continue;
      CachedComponent c{name, {}};
      for (const auto& v : *versions) c.versions.push_back({v.filename().string(), version_time(v)});
      std::sort(c.versions.begin(), c.versions.end(), newer);
      // Trimming has to follow the sort, since that is what makes the kept versions the newest.
      if (c.versions.size() > max_versions) c.versions.resize(max_versions);
      if (entry.components.size() < max_components) entry.components.push_back(std::move(c));
    }
    // Organizations left without components are dropped before the limit is checked, so they are
    // not counted and an empty result means there is nothing to show.
    if (entry.components.empty()) continue;
    if (out.size() >= max_orgs) break;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string format_listing(const std::vector<CachedOrganization>& orgs) {
  if (orgs.empty()) return "Registry is empty\n";
  std::string out;
  for (const auto& org : orgs) {
    out += fmt::format("Components for organization '{}'\n", org.name);
    for (const auto& c : org.components) {
      out += fmt::format("  Component {}\n", c.name);
      for (const auto& v : c.versions) out += fmt::format("    Version {} ({})\n", v.version, local_time(v.modified));
    }
  }
  return out;
}

CacheResult<> list_cache(const ListOptions& options) {
  auto root = kelv::config::registry_dir();
  if (!root) return std::unexpected(dir_error(root.error()));
  auto orgs = scan_registry(*root, options);
  if (!orgs) return std::unexpected(orgs.error());
  std::string text = format_listing(*orgs);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

// Candidates are component folders, so a purge takes all versions of a match with it and leaves
// the organization folder in place. They come out sorted because both levels are read in order.
CacheResult<std::vector<fs::path>> purge_candidates(const fs::path& root, const std::optional<std::string>& filter) {
  std::vector<fs::path> out;
  auto orgs = subfolders(root);
  if (!orgs) return std::unexpected(orgs.error());
  for (const auto& org : *orgs) {
    auto components = subfolders(org);
    if (!components) return std::unexpected(components.error());
    for (const auto& c : *components)
      if (!filter || c.filename().string().find(*filter) != std::string::npos) out.push_back(c);
  }
  return out;
}

CacheResult<> purge_cache(const std::optional<std::string>& filter, bool dry_run, bool verbose,
                          const support::prompt::Terminal& terminal) {
  auto root = kelv::config::registry_dir();
  if (!root) return std::unexpected(dir_error(root.error()));
  auto candidates = purge_candidates(*root, filter);
  if (!candidates) return std::unexpected(candidates.error());
  // A dry run ends before the question, so it needs no terminal and deletes nothing.
  if (dry_run) {
    telemetry::info(kPurgeTarget, "Content that will be deleted");
    for (const auto& c : *candidates) telemetry::info(kPurgeTarget, "Registry - " + c.string());
    return {};
  }
  auto answer = support::prompt::select("Are you sure you want to delete all applications in the registry?",
                                        {"No", "Yes"}, terminal);
  if (!answer) return std::unexpected(CacheCommandError(CacheCommandErrorCode::PromptError, answer.error().display()));
  // The answer is the index into the choices, so 0 is "No". Declining counts as success, not as an
  // error; reordering the choices would invert the meaning.
  if (*answer == 0) return {};
  if (verbose)
    for (const auto& c : *candidates) telemetry::info(kPurgeTarget, "Delete - " + c.string());
  // Stops at the first folder that cannot be removed. Those before it are already gone, and the
  // finished message is not logged.
  for (const auto& c : *candidates) {
    std::error_code ec;
    fs::remove_all(c, ec);
    if (ec) return std::unexpected(read_error(ec));
  }
  telemetry::info(kPurgeTarget, "Purge finished");
  return {};
}

CacheResult<> view_cache_metadata(const std::string& organization, const std::string& name, const std::string& version) {
  auto root = kelv::config::registry_dir();
  if (!root) return std::unexpected(dir_error(root.error()));
  // Has to run before the parts are joined to the root. A rejected name is reported as a read
  // error with the system's invalid-argument text.
  if (!plain_name(organization) || !plain_name(name) || !plain_name(version))
    return std::unexpected(read_error(std::make_error_code(std::errc::invalid_argument)));
  fs::path dir = *root / organization / name / version;
  std::error_code ec;
  std::vector<fs::path> wasm;
  // A version folder that does not exist is an error here, unlike in the listing, where a missing
  // folder counts as empty.
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(read_error(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(read_error(ec));
    // All matches are collected instead of stopping at the first, so that none and several can be
    // told apart below. The JSON files beside the component are passed over by extension.
    if (it->path().extension() == ".wasm" && it->is_regular_file(ec)) wasm.push_back(it->path());
  }
  if (wasm.empty())
    return std::unexpected(CacheCommandError(CacheCommandErrorCode::NoWasmFileFoundError,
                                             fmt::format("Found no .wasm file at path '{}'", dir.string())));
  if (wasm.size() > 1)
    return std::unexpected(CacheCommandError(CacheCommandErrorCode::MoreThanOneWasmFileFoundError,
                                             fmt::format("Found more than one .wasm file at path '{}'", dir.string())));
  std::ifstream in(wasm.front(), std::ios::binary);
  if (!in) return std::unexpected(read_error(std::error_code(errno, std::generic_category())));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The whole file is read into memory for the metadata reader.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto metadata = kelv::config::read_component_metadata(bytes);
  if (!metadata)
    return std::unexpected(
        CacheCommandError(CacheCommandErrorCode::CacheError, "Cache error: " + metadata.error().display(), metadata.error()));
  // The text is put together only after the metadata was read, so a failure prints no lone
  // heading.
  std::string text = fmt::format("Viewing metadata for: {}/{}:{}\n\n", organization, name, version) +
                     kelv::config::format_component_metadata(*metadata);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace kelv::cache
