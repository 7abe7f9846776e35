#include "kelv-pipeline/json_text.h"

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "kelv-file/json.h"
#include "support/sha256.h"

namespace kelv::pipeline {

namespace {

// For each byte value its text with the comma that goes before it (",0" ... ",255"), padded to
// four characters so that one fixed-size copy writes it.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};  // comma included
  ByteTexts() {
    for (unsigned b = 0; b < 256; ++b) {
      const std::string s = "," + std::to_string(b);
      length[b] = static_cast<std::uint8_t>(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) text[b][i] = s[i];
    }
  }
};
const ByteTexts& byte_texts() {
  static const ByteTexts t;
  return t;
}

// The texts of every pair of byte values (",0,0" ... ",255,255"), eight characters at most: one
// fixed-size copy writes two bytes, which halves the steps of the loop below. Built from the
// single texts on first use (512 KiB, about a millisecond).
struct PairTexts {
  std::vector<std::array<char, 8>> text = std::vector<std::array<char, 8>>(65536);
  std::vector<std::uint8_t> length = std::vector<std::uint8_t>(65536);
  PairTexts() {
    const auto& t = byte_texts();
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        const unsigned k = a << 8 | b;
        std::memcpy(text[k].data(), t.text[a].data(), 4);
        std::memcpy(text[k].data() + t.length[a], t.text[b].data(), t.length[b]);
        length[k] = static_cast<std::uint8_t>(t.length[a] + t.length[b]);
      }
    }
  }
};
const PairTexts& pair_texts() {
  static const PairTexts t;
  return t;
}

// The array text of bytes [from, from+count) of `bytes`, with the brackets and commas that belong
// to it: "[" before byte 0, "," before every other byte ("]" is the caller's). The module bytes
// pass through here twice per deploy (hash, then body), so it writes through a pointer, two bytes
// a step.
void render_bytes(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t count, std::string& out) {
  const auto& t = byte_texts();
  const auto& pairs = pair_texts();
  const std::size_t start = out.size();
  // The tables are read through local pointers: the stores go through a char pointer, which could
  // alias the vectors' own pointers, so these would otherwise be loaded again every step.
  const std::array<char, 8>* const pair_text = pairs.text.data();
  const std::uint8_t* const pair_length = pairs.length.data();
  const std::uint8_t* const in = bytes.data();
  // Four characters per byte at most, so two bytes' eight-character copy always has room; the
  // room is not zeroed first (it is all overwritten or cut off).
  out.resize_and_overwrite(start + count * 4, [&](char* data, std::size_t) {
    char* p = data + start;
    std::size_t i = from;
    const std::size_t end = from + count;
    for (; i + 2 <= end; i += 2) {
      const unsigned k = static_cast<unsigned>(in[i]) << 8 | in[i + 1];
      std::memcpy(p, pair_text[k].data(), 8);
      p += pair_length[k];
    }
    if (i < end) {
      std::memcpy(p, t.text[bytes[i]].data(), 4);
      p += t.length[bytes[i]];
    }
    if (from == 0 && count > 0) data[start] = '[';
    return static_cast<std::size_t>(p - data);
  });
}

}  // namespace

std::uint64_t byte_array_text_size(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return 2;
  // A comma (or the "[") and one digit per byte, a second digit from 10 on, a third from 100 on,
  // and the "]". The extra digits are counted sixteen bytes at a time in byte lanes (at most two
  // per lane a step, so 127 steps before a lane could overflow), the rest one by one.
  using Lanes = std::uint8_t __attribute__((vector_size(16)));
  std::uint64_t n = 2 * static_cast<std::uint64_t>(bytes.size()) + 1;
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i + 16 <= size) {
    Lanes sum{};
    const std::size_t stop = std::min(size, i + 16 * 127);
    for (; i + 16 <= stop; i += 16) {
      Lanes v;
      std::memcpy(&v, data + i, 16);
      sum -= reinterpret_cast<Lanes>(v >= 10);  // a true lane is all ones: minus one adds one
      sum -= reinterpret_cast<Lanes>(v >= 100);
    }
    for (int lane = 0; lane < 16; ++lane) n += sum[lane];
  }
  for (; i < size; ++i) n += static_cast<std::uint64_t>(data[i] >= 10) + static_cast<std::uint64_t>(data[i] >= 100);
  return n;
}

void JsonPieces::text(std::string piece) {
  if (piece.empty()) return;
  size_ += piece.size();
  if (!pieces_.empty() && !pieces_.back().is_bytes && pieces_.back().text.size() + piece.size() < 4096) {
    pieces_.back().text += piece;
    return;
  }
  pieces_.push_back(Piece{std::move(piece), {}, false});
}

void JsonPieces::byte_array(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    text("[]");
    return;
  }
  size_ += byte_array_text_size(bytes);
  pieces_.push_back(Piece{{}, bytes, true});
}

bool JsonPieces::Cursor::done() const noexcept { return piece_ >= pieces_->pieces_.size(); }

std::string JsonPieces::Cursor::next(std::size_t max) {
  std::string out;
  next_into(out, max);
  return out;
}

void JsonPieces::Cursor::next_into(std::string& out, std::size_t max) {
  out.clear();
  if (max == 0) max = 1;
  out.reserve(max + 4);
  while (!done() && out.size() < max) {
    const Piece& p = pieces_->pieces_[piece_];
    if (!p.is_bytes) {
      const std::size_t take = std::min(p.text.size() - offset_, max - out.size());
      out.append(p.text, offset_, take);
      offset_ += take;
      if (offset_ == p.text.size()) {
        ++piece_;
        offset_ = 0;
      }
      continue;
    }
    // At most four characters per byte: render as many whole bytes as fit (at least one).
    const std::size_t room = max - out.size();
    std::size_t count = std::max<std::size_t>(1, room / 4);
    count = std::min(count, p.bytes.size() - offset_);
    render_bytes(p.bytes, offset_, count, out);
    offset_ += count;
    if (offset_ == p.bytes.size()) {
      out.push_back(']');
      ++piece_;
      offset_ = 0;
    }
  }
}

void JsonPieces::write(const std::function<void(std::string_view)>& sink, std::size_t chunk) const {
  Cursor cursor(*this);
  std::string piece;  // one buffer for every piece
  while (!cursor.done()) {
    cursor.next_into(piece, chunk);
    if (!piece.empty()) sink(piece);
  }
}

std::string JsonPieces::str() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size_));
  write([&](std::string_view s) { out += s; });
  return out;
}

void append_application(JsonPieces& out, const kelv::file::KelvApplication& application,
                        std::span<const std::uint8_t> code) {
  // The package library writes every member; only the two last ones are written here, so the
  // module bytes never become a JSON value in memory.
  kelv::file::KelvApplication head;
  head.file_version = application.file_version;
  head.correlation_id = application.correlation_id;
  head.name = application.name;
  head.application_version = application.application_version;
  head.application_env_table = application.application_env_table;
  head.capabilities = application.capabilities;
  head.triggers = application.triggers;
  head.scaling = application.scaling;
  head.regions = application.regions;
  head.target_triple = application.target_triple;
  head.target_wasi_version = application.target_wasi_version;
  kelv::file::Json json = kelv::file::to_json(head);
  json.erase("compiled_application");
  const std::string wasi = kelv::file::to_json_text(kelv::file::Json(application.target_wasi_version.to_string()));
  json.erase("target_wasi_version");
  std::string text = kelv::file::to_json_text(json);
  text.pop_back();  // the closing brace; the object has members, so the text ends in "}"
  text += ",\"compiled_application\":";
  out.text(std::move(text));
  out.byte_array(code);
  out.text(",\"target_wasi_version\":" + wasi + "}");
}

JsonPieces deploy_body_pieces(const std::vector<BodyEntry>& entries) {
  JsonPieces out;
  out.text("[");
  bool first = true;
  for (const auto& e : entries) {
    std::string head = first ? "" : ",";
    first = false;
    head += "{\"appplication_metadata\":";
    head += kelv::file::to_json_text(e.metadata);
    head += ",\"application\":";
    out.text(std::move(head));
    append_application(out, e.application, e.code);
    out.text("}");
  }
  out.text("]");
  return out;
}

std::string write_deploy_body(const std::vector<kelv::file::KelvNonCompiledApplicationData>& list) {
  std::vector<BodyEntry> entries;
  entries.reserve(list.size());
  for (const auto& d : list) entries.push_back(BodyEntry{d.appplication_metadata, d.application, d.application.compiled_application});
  return deploy_body_pieces(entries).str();
}

namespace {

// Hashing a long text overlaps its two costs: a second thread renders the next pieces while this
// one hashes the previous, so the pass costs about one SHA-256 of the text instead of rendering
// plus hashing. The ring of a few pieces bounds the memory; an empty piece marks the end.
constexpr std::size_t kHashPiece = 1024 * 1024;
constexpr std::size_t kHashRing = 4;

// False when no thread could be started (nothing hashed yet; the caller hashes on its own).
bool hash_overlapped(const JsonPieces& pieces, support::Sha256& sha) {
  std::array<std::string, kHashRing> ring;
  std::counting_semaphore<kHashRing> free_slots(kHashRing);
  std::counting_semaphore<kHashRing> full_slots(0);
  std::exception_ptr failure;
  auto render = [&] {
    JsonPieces::Cursor cursor(pieces);
    std::size_t slot = 0;
    try {
      while (!cursor.done()) {
        free_slots.acquire();
        cursor.next_into(ring[slot], kHashPiece);
        full_slots.release();
        slot = (slot + 1) % kHashRing;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // The end mark goes into a free slot like any piece (on failure the slot it took is reused).
    if (!failure) free_slots.acquire();
    ring[slot].clear();
    full_slots.release();
  };
  std::jthread renderer;
  try {
    renderer = std::jthread(render);
  } catch (const std::system_error&) {
    return false;
  }
  for (std::size_t slot = 0;; slot = (slot + 1) % kHashRing) {
    full_slots.acquire();
    if (ring[slot].empty()) break;
    sha.update(ring[slot]);
    free_slots.release();
  }
  renderer.join();
  if (failure) std::rethrow_exception(failure);
  return true;
}

}  // namespace

std::string pieces_sha256_hex(const JsonPieces& pieces) {
  support::Sha256 sha;
  // Short texts are hashed on this thread alone: starting one would cost more than it saves.
  if (pieces.size() < 2 * kHashPiece || !hash_overlapped(pieces, sha)) {
    pieces.write([&](std::string_view s) { sha.update(s); });
  }
  return sha.hex();
}

PipelineResult<std::string> application_content_hash(const kelv::file::KelvApplication& application,
                                                      std::span<const std::uint8_t> code) {
  JsonPieces pieces;
  append_application(pieces, application, code);
  return pieces_sha256_hex(pieces);
}

PipelineResult<std::string> application_content_hash(const kelv::file::KelvApplication& application) {
  return application_content_hash(application, application.compiled_application);
}

std::string region_state_json(const RegionState& s) {
  kelv::file::Json json = kelv::file::Json::object();
  json["application_name"] = s.application_name;
  json["application_version"] = s.application_version;
  json["env"] = kelv::file::to_json(s.env);
  json["scaling"] = s.scaling ? kelv::file::to_json(*s.scaling) : kelv::file::Json(nullptr);
  json["capabilities"] = kelv::file::to_json(s.capabilities);
  json["triggers"] = kelv::file::to_json(s.triggers);
  json["application_hash"] = s.application_hash;
  return kelv::file::to_json_text(json);
}

PipelineResult<std::string> region_state_hash(const RegionState& state) {
  return support::sha256_hex(region_state_json(state));
}

PipelineResult<std::string> component_bytes_hash(std::span<const std::uint8_t> bytes) {
  JsonPieces pieces;
  pieces.byte_array(bytes);
  return pieces_sha256_hex(pieces);
}

}  // namespace kelv::pipeline
