// The compact JSON texts that the pipeline hashes and sends, written by one streaming writer.
//
// A text is a list of pieces: short texts (written by the package library's JSON writer, so every
// record reads byte for byte as `kelv::file::to_json_text` writes it) and byte arrays ("[0,97,...]")
// that are rendered only while the text is read. The module bytes are referenced, never copied
// or held as text: the same pieces feed SHA-256 (the content hash) and the request body, whose
// length is known before the first byte is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-file/records.h"
#include "kelv-pipeline/context.h"
#include "kelv-pipeline/error.h"

namespace kelv::pipeline {

class JsonPieces {
 public:
  void text(std::string piece);
  // The bytes must outlive the pieces.
  void byte_array(std::span<const std::uint8_t> bytes);

  // The whole text's length in bytes.
  std::uint64_t size() const noexcept { return size_; }
  // Hands the text to `sink` in order, in pieces of at most about `chunk` bytes.
  void write(const std::function<void(std::string_view)>& sink, std::size_t chunk = 64 * 1024) const;
  // The whole text (tests and small texts).
  std::string str() const;

  // Reads the text from the start, a piece at a time.
  class Cursor {
   public:
    explicit Cursor(const JsonPieces& pieces) : pieces_(&pieces) {}
    // The next at most `max` bytes (at least one byte unless the text is done); empty at the end.
    std::string next(std::size_t max);
    // The same into `out` (emptied first; its capacity is reused).
    void next_into(std::string& out, std::size_t max);
    bool done() const noexcept;

   private:
    const JsonPieces* pieces_;
    std::size_t piece_ = 0;
    std::size_t offset_ = 0;  // within the piece: characters of a text, bytes of an array
  };

 private:
  struct Piece {
    std::string text;
    std::span<const std::uint8_t> bytes;
    bool is_bytes = false;
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
};

// The length of "[b0,b1,...]" for these bytes.
std::uint64_t byte_array_text_size(std::span<const std::uint8_t> bytes) noexcept;

// The application's compact text with `code` as its `compiled_application` (the record's own
// `compiled_application` is ignored).
void append_application(JsonPieces& out, const kelv::file::KelvApplication& application,
                        std::span<const std::uint8_t> code);

// One element of the deploy body: the metadata and the application (with `code`).
struct BodyEntry {
  kelv::file::KelvApplicationMetadata metadata;
  kelv::file::KelvApplication application;  // its compiled_application left empty
  std::span<const std::uint8_t> code;
};
// The deploy request body: a JSON array of {"appplication_metadata":...,"application":...}.
JsonPieces deploy_body_pieces(const std::vector<BodyEntry>& entries);
// The same as one text (tests, small bodies).
std::string write_deploy_body(const std::vector<kelv::file::KelvNonCompiledApplicationData>& list);

// 64 lower-case hexadecimal characters of the SHA-256 of the pieces' text.
std::string pieces_sha256_hex(const JsonPieces& pieces);

// The content hash: SHA-256 of the application's compact text with `code` as its bytes (the
// caller sets `correlation_id` to the nil UUID text first).
PipelineResult<std::string> application_content_hash(const kelv::file::KelvApplication& application,
                                                      std::span<const std::uint8_t> code);
// The same with the record's own compiled_application.
PipelineResult<std::string> application_content_hash(const kelv::file::KelvApplication& application);

// The region record's compact text and its hash.
std::string region_state_json(const RegionState& state);
PipelineResult<std::string> region_state_hash(const RegionState& state);
// SHA-256 of the bytes written as a JSON array of decimal numbers ("[0,97,115,109]").
PipelineResult<std::string> component_bytes_hash(std::span<const std::uint8_t> bytes);

}  // namespace kelv::pipeline
