// Reading a release archive: only plain files at safe paths, within size limits, are trusted.
#include <sys/stat.h>
#include <zip.h>

#include <memory>

#include <fmt/format.h>

#include "kelv-command-update/update.h"
#include "support/ascii.h"

namespace kelv::update {

namespace {

UpdateError bad(std::string text) { return UpdateError(UpdateErrorCode::BadArchive, std::move(text)); }

// A name that stays inside the folder it is unpacked to: relative, no "." or ".." part, no
// backslash or NUL.
bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  // Checks each part between slashes. "a/../b" splits into "a", ".." and "b" and is refused at the
  // second, while "a..b" is a single part and passes. A folder entry such as "docs/" ends in an
  // empty part, which is allowed.
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

// Unpacks into memory and writes nothing to disk, so a failure at any step leaves the installed
// binaries as they were.
UpdateResult<ReleaseBinaries> read_release_archive(std::span<const std::uint8_t> bytes,
                                                   const support::semver::Version& version) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads from bytes directly, so they must stay
  // valid while the archive is open.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return std::unexpected(bad("The release archive cannot be read"));
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (raw == nullptr) {
    // A successful open hands the source to the archive; after a failed one it is still ours to
    // free. The error text is copied before zip_error_fini because that call may release it.
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(bad("The release archive cannot be read: " + why));
  }
  zip_error_fini(&err);
  // Every return below closes the archive through this pointer. zip_discard drops it without
  // trying to write anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, zip_discard);

  std::optional<std::string> version_text;
  ReleaseBinaries out;
  bool have_kelv = false, have_runtime = false;
  zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  // The name and link checks come before the test for wanted names, so one bad entry refuses the
  // whole archive even if it would never be unpacked.
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return std::unexpected(bad("The release archive cannot be read"));
    std::string name = st.name;
    if (!safe_name(name))
      return std::unexpected(bad(fmt::format("The release archive holds an entry with an unsafe path: {}", name)));
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix the upper 16 bits hold the file mode. 0xA1FF0000 shifted right by
    // 16 gives 0xA1FF, octal 0120777, which is a symbolic link.
    if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &os, &attributes) == 0 &&
        os == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16))
      return std::unexpected(bad(fmt::format("The release archive holds a link: {}", name)));
    bool wanted = name == "VERSION" || name == "kelv" || name == "kelv-runtime";
    if (!wanted) continue;
    // Must come before the buffer is allocated, since the size is the archive's own claim. The
    // limit is 512 MiB for each entry, not for their sum, and an entry of exactly that size
    // passes.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxBinaryBytes)
      return std::unexpected(bad(fmt::format("The release archive's entry {} is over the size limit", name)));
    std::vector<std::uint8_t> data(st.size);
    zip_file_t* f = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) return std::unexpected(bad(fmt::format("The release archive's entry {} cannot be read", name)));
    zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    // A negative count is a read error; a smaller one means the entry holds less than its stated
    // size. Both refuse the archive, so a partial binary is never returned.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
      return std::unexpected(bad(fmt::format("The release archive's entry {} cannot be read", name)));
    // Trimming lets a VERSION file end in a line break: "1.4.0\n" is read as "1.4.0".
    if (name == "VERSION") version_text = support::ascii::trim(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    else if (name == "kelv") out.kelv = std::move(data), have_kelv = true;
    else out.runtime = std::move(data), have_runtime = true;
  }
  // Checked after the loop because the entries may come in any order.
  if (!version_text) return std::unexpected(bad("The release archive has no VERSION entry"));
  auto v = support::semver::Version::parse(*version_text);
  // Text that does not parse as a version is reported as a mismatch too, with the text found in
  // the message.
  if (!v || !v->same_text(version))
    return std::unexpected(UpdateError(UpdateErrorCode::VersionMismatch,
                                       fmt::format("The release archive holds version {}, not the selected {}: nothing "
                                                   "was changed",
                                                   *version_text, version.to_string())));
  if (!have_kelv || !have_runtime)
    return std::unexpected(bad("The release archive must hold both kelv and kelv-runtime"));
  return out;
}

}  // namespace kelv::update
