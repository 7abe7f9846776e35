// Reading package files back, from an open file or from memory, through one algorithm.
//
// The input is trusted in nothing: every length, count and offset is held against the bytes
// really present before anything is allocated or read, with checked arithmetic, so a truncated
// or malformed package is refused with a `KelvFileError` and never read out of bounds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kelv-file/records.h"

namespace kelv::file {

// A seekable, read-only byte source: an open file or a buffer in memory (not owned; it must
// outlive the source). Used by one read at a time.
class PackageSource {
 public:
  // A buffer whose current position is `position` (absolute offset into `bytes`).
  static PackageSource from_buffer(std::span<const std::uint8_t> bytes, std::uint64_t position = 0);
  // Opens a file for reading; its size is taken once here. Failure: `StdIoError`.
  static std::expected<PackageSource, KelvFileError> open_file(const std::filesystem::path& path);

  PackageSource(PackageSource&& other) noexcept;
  PackageSource& operator=(PackageSource&& other) noexcept;
  PackageSource(const PackageSource&) = delete;
  PackageSource& operator=(const PackageSource&) = delete;
  ~PackageSource();

  // Exactly `out.size()` bytes at the current position, advancing past them; fewer available is
  // `StdIoError` "unexpected end of input" (and the position is unchanged).
  std::expected<void, KelvFileError> read_exact(std::span<std::uint8_t> out);
  // Absolute position; a position past the end is allowed (reads there fail).
  std::expected<void, KelvFileError> seek(std::uint64_t position);
  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t size() const noexcept { return size_; }
  // Bytes from the current position to the end (0 when past it).
  std::uint64_t remaining() const noexcept { return position_ < size_ ? size_ - position_ : 0; }

 private:
  PackageSource() = default;
  std::span<const std::uint8_t> buffer_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

struct AddressTable {
  std::vector<AddressTableEntry> entries;
  // Absolute position of the first byte after the table; entry offsets count from here.
  std::uint64_t data_start = 0;
};

// The version byte (decoded alone, as a one-byte input): only 0x00 is `V1`. Any other is
// UnknownFileVersion, naming the byte (version_byte_text) and the decoder's sentence.
std::expected<FileVersion, KelvFileError> decode_file_version(std::uint8_t byte);
// The text a version byte shows in `UnknownFileVersion`: the byte as one-byte UTF-8 (U+FFFD for
// 0x80 and above).
std::string version_byte_text(std::uint8_t byte);

// The table length (8 bytes, little-endian), the table, and the data start, from a source
// positioned just after the version byte.
std::expected<AddressTable, KelvFileError> read_address_table(PackageSource& source);

// The bytes of one field blob, checked against the input (used by the typed field readers).
std::expected<std::vector<std::uint8_t>, KelvFileError> read_field_bytes(PackageSource& source,
                                                                         const AddressTableEntry& entry,
                                                                         std::uint64_t data_start);

}  // namespace kelv::file
