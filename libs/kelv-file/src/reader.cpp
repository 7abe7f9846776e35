/*
 * Reads an application package from either a byte span or an open file descriptor, with one source
 * type hiding the difference and keeping the read position. A package is a version byte, an
 * eight-byte table length, the address table, and then the field data that the table's entries
 * point into. Both entry points check the version byte and hand a source standing at offset 1 to
 * the same field reader, which loads the table and then seeks to one field after another. Failures
 * travel up as error values, and the first one ends the read.
 */
#include "kelv-file/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "encoding.h"

namespace kelv::file {

namespace {

KelvFileError unexpected_end() {
  return std_io_error(kUnexpectedEnd);
}
KelvFileError errno_error() {
  return std_io_error(std::error_code(errno, std::generic_category()));
}

}  // namespace

// ---- PackageSource -------------------------------------------------------------------------------

PackageSource PackageSource::from_buffer(std::span<const std::uint8_t> bytes, std::uint64_t position) {
  // The bytes are borrowed, not copied, so they must outlive the source. A negative fd_ is what
  // marks a buffer source in the other methods.
  PackageSource s;
  s.buffer_ = bytes;
  s.size_ = bytes.size();
  s.position_ = position;
  return s;
}

std::expected<PackageSource, KelvFileError> PackageSource::open_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before close(), which may overwrite errno.
    auto e = errno_error();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  // Opening a directory read-only succeeds, so open() does not catch this case and it is refused
  // here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std_io_error(std::make_error_code(std::errc::is_a_directory)));
  }
  PackageSource s;
  s.fd_ = fd;
  // The size is taken once, at opening. A file that gets shorter afterwards is noticed only in
  // read_exact, when pread returns 0.
  s.size_ = static_cast<std::uint64_t>(st.st_size);
  return s;
}

PackageSource::PackageSource(PackageSource&& other) noexcept
    : buffer_(other.buffer_), fd_(other.fd_), size_(other.size_), position_(other.position_) {
  // The descriptor has one owner: without this reset the destructor of the moved-from source would
  // close it under the new one.
  other.fd_ = -1;
}

PackageSource& PackageSource::operator=(PackageSource&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten without being closed.
    if (fd_ >= 0) ::close(fd_);
    buffer_ = other.buffer_;
    fd_ = other.fd_;
    size_ = other.size_;
    position_ = other.position_;
    other.fd_ = -1;
  }
  return *this;
}

PackageSource::~PackageSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Fills the whole span or fails. The position moves only after a complete read, so a failure
// leaves it where it was, though the span may already be partly written.
std::expected<void, KelvFileError> PackageSource::read_exact(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return std::unexpected(unexpected_end());
  if (fd_ < 0) {
    // memcpy needs valid pointers even for zero bytes, and an empty span may hold a null one.
    if (!out.empty()) std::memcpy(out.data(), buffer_.data() + position_, out.size());
    position_ += out.size();
    return {};
  }
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may deliver less than asked. If 4 of 10 bytes arrive, the next round asks for 6 at
    // position_ + 4. The descriptor's own file offset is not used, so position_ alone decides
    // where reading goes on.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(position_ + done));
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) return std::unexpected(unexpected_end());  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  position_ += done;
  return {};
}

std::expected<void, KelvFileError> PackageSource::seek(std::uint64_t position) {
  // A file offset is signed: positions beyond its range cannot be sought.
  if (fd_ >= 0 && position > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(std_io_error(std::make_error_code(std::errc::invalid_argument)));
  // The end of the data is not checked here; the length check belongs to the read that follows.
  position_ = position;
  return {};
}

// ---- Version and table ---------------------------------------------------------------------------

std::expected<FileVersion, KelvFileError> decode_file_version(std::uint8_t byte) {
  const std::uint8_t one[1] = {byte};
  detail::Decoder d(one);
  // Only the success of kind_index matters: with a single known version its value selects nothing.
  // A new version would have to be chosen from it here.
  auto index = d.kind_index(1);
  if (!index) return std::unexpected(unknown_file_version(version_byte_text(byte), index.error()));
  return FileVersion::V1;
}

// Gives the byte in a form that can stand in a UTF-8 message: 0x41 becomes "A", while a byte from
// 0x80 up, not valid UTF-8 alone, becomes the replacement character U+FFFD.
std::string version_byte_text(std::uint8_t byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  return "\xEF\xBF\xBD";
}

std::expected<AddressTable, KelvFileError> read_address_table(PackageSource& source) {
  std::uint8_t len_bytes[8];
  if (auto r = source.read_exact(len_bytes); !r) return std::unexpected(std::move(r.error()));
  std::uint64_t n = 0;
  // The length is little-endian whatever the host's byte order: 2C 01 followed by six zeros gives
  // 0x2C + (0x01 << 8) = 300.
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(len_bytes[i]) << (8 * i);
  if (n > source.remaining()) return std::unexpected(unexpected_end());  // before any allocation
  std::vector<std::uint8_t> table_bytes(static_cast<std::size_t>(n));
  if (auto r = source.read_exact(table_bytes); !r) return std::unexpected(std::move(r.error()));
  detail::Decoder d(table_bytes);
  auto entries = detail::decode_address_table(d);
  if (!entries) return std::unexpected(unable_to_read_address_table(entries.error()));
  // The position just after the table is the base for the entries' offsets. With the version byte,
  // 8 length bytes and a 300-byte table, data_start is 309.
  return AddressTable{std::move(*entries), source.position()};
}

// Seeks to data_start + entry.offset, so fields can be fetched in any order: offset 20 with
// data_start 309 reads from 329. A sum that wraps past 64 bits is refused instead of landing on an
// earlier position.
std::expected<std::vector<std::uint8_t>, KelvFileError> read_field_bytes(PackageSource& source,
                                                                         const AddressTableEntry& entry,
                                                                         std::uint64_t data_start) {
  std::uint64_t at = 0;
  if (__builtin_add_overflow(data_start, entry.offset, &at))
    return std::unexpected(std_io_error(std::make_error_code(std::errc::invalid_argument)));
  if (auto r = source.seek(at); !r) return std::unexpected(std::move(r.error()));
  // Checked before the vector is allocated, so that a wrong length in the table cannot ask for
  // more memory than the source has bytes left.
  if (entry.length > source.remaining()) return std::unexpected(unexpected_end());
  std::vector<std::uint8_t> blob(static_cast<std::size_t>(entry.length));
  if (auto r = source.read_exact(blob); !r) return std::unexpected(std::move(r.error()));
  return blob;
}

// ---- Fields --------------------------------------------------------------------------------------

namespace {

// Fetches one field's bytes and runs the given decoder over them. The bytes are freed on return,
// so a decoder's result must own its data and not point into them.
template <class Decode>
auto read_field(PackageSource& source, const AddressTableEntry& entry, std::uint64_t data_start, Decode decode)
    -> std::expected<typename std::invoke_result_t<Decode, detail::Decoder&>::value_type, KelvFileError> {
  auto blob = read_field_bytes(source, entry, data_start);
  if (!blob) return std::unexpected(std::move(blob.error()));
  detail::Decoder d(*blob);
  auto value = decode(d);  // bytes after the value are ignored
  if (!value) return std::unexpected(failed_to_decode_field(value.error()));
  return std::move(*value);
}

}  // namespace

// Relies on `source` and `table` being in scope and returns from the enclosing function on
// failure. The index is the field's place in the address table, so it is part of the file format.
#define KELV_FIELD(target, index, decoder)                                          \
  do {                                                                              \
    auto r = read_field(source, table->entries[index], table->data_start, decoder); \
    if (!r) return std::unexpected(std::move(r.error()));                           \
    target = std::move(*r);                                                         \
  } while (0)

std::expected<KelvApplication, KelvFileError> KelvApplication::read_fields(PackageSource& source) {
  auto table = read_address_table(source);
  if (!table) return std::unexpected(std::move(table.error()));
  // The indexes 0 to 10 below are used without further checks, so this test must grow with them.
  // Entries beyond the eleventh are ignored.
  if (table->entries.size() < 11)
    return std::unexpected(unable_to_read_address_table(
        fmt::format("the table holds {} entries, a package needs 11", table->entries.size())));
  KelvApplication app;
  // Both callers have already accepted the version byte, and V1 is all that decode_file_version
  // returns.
  app.file_version = FileVersion::V1;
  KELV_FIELD(app.correlation_id, 0, detail::decode_text);
  KELV_FIELD(app.name, 1, detail::decode_text);
  KELV_FIELD(app.application_version, 2, detail::decode_text);
  KELV_FIELD(app.application_env_table.env, 3, detail::decode_env_map);
  KELV_FIELD(app.capabilities, 4, detail::decode_capabilities);
  KELV_FIELD(app.triggers, 5, detail::decode_triggers);
  KELV_FIELD(app.scaling, 6, detail::decode_scaling);
  KELV_FIELD(app.regions, 7, detail::decode_text_list);
  KELV_FIELD(app.target_triple, 8, detail::decode_optional_triple);
  KELV_FIELD(app.compiled_application, 9, detail::decode_bytes);
  KELV_FIELD(app.target_wasi_version, 10, detail::decode_triple);
  return app;
}

#undef KELV_FIELD

std::expected<KelvApplication, KelvFileError> KelvApplication::from_bytes(std::span<const std::uint8_t> bytes) {
  // Must come before bytes[0] is read.
  if (bytes.empty()) return std::unexpected(unexpected_end());
  if (auto v = decode_file_version(bytes[0]); !v) return std::unexpected(std::move(v.error()));
  auto source = PackageSource::from_buffer(bytes, 1);
  return read_fields(source);
}

std::expected<KelvApplication, KelvFileError> KelvApplication::from_file(const std::filesystem::path& path) {
  auto source = PackageSource::open_file(path);
  if (!source) return std::unexpected(std::move(source.error()));
  std::uint8_t version[1];
  if (auto r = source->read_exact(version); !r) return std::unexpected(std::move(r.error()));
  if (auto v = decode_file_version(version[0]); !v) return std::unexpected(std::move(v.error()));
  // read_fields expects the table length next, directly after the version byte, just as from_bytes
  // starts its source at 1.
  if (auto r = source->seek(1); !r) return std::unexpected(std::move(r.error()));
  return read_fields(*source);
}

}  // namespace kelv::file
