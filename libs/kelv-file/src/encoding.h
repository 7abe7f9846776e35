// The compact record encoding of package files: variable-length integers (one byte up to 250,
// then 0xFB + 2 bytes, 0xFC + 4 bytes, 0xFD + 8 bytes, little-endian), zigzag for signed integers
// wider than 8 bits, length-prefixed texts and byte strings, counted lists and maps, one-byte
// option tags and booleans, kind indexes as 32-bit variable-length numbers.
//
// `Decoder` never reads outside its span: every length and count is held against the bytes left
// before anything is taken or allocated. Its errors are plain sentences that the reader inserts
// into its messages.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kelv-file/records.h"

namespace kelv::file::detail {

class Encoder {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void varint(std::uint64_t v);
  void zigzag(std::int64_t v, int width);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void f32(float v);
  void f64(double v);
  // Fails (returns false) for a value that is not a Unicode scalar value.
  bool character(char32_t c);
  // Fails for text that is not valid UTF-8.
  bool text(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  std::vector<std::uint8_t>& out() noexcept { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

template <class T>
using Decoded = std::expected<T, std::string>;

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

  Decoded<std::uint8_t> u8();
  // `width` is 16, 32 or 64: the tags a narrower number cannot start with are refused.
  Decoded<std::uint64_t> varint(int width);
  Decoded<std::int64_t> zigzag(int width);
  Decoded<bool> boolean();
  Decoded<float> f32();
  Decoded<double> f64();
  Decoded<char32_t> character();
  Decoded<std::string> text();
  Decoded<std::vector<std::uint8_t>> bytes();
  // The option tag: false for absent, true for present.
  Decoded<bool> option_tag();
  // A 32-bit kind index below `count`.
  Decoded<std::uint32_t> kind_index(std::uint32_t count);
  // A length or count that must not exceed what is left (each element takes at least one byte).
  Decoded<std::uint64_t> length();

 private:
  Decoded<std::span<const std::uint8_t>> take(std::uint64_t n);
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Field encoders (false on content the format cannot carry; `error` says why).
bool encode(Encoder& e, const ApplicationEnvValue& v, std::string& error);
bool encode(Encoder& e, const EnvMap& env, std::string& error);
bool encode(Encoder& e, const std::optional<V1Capabilities>& c, std::string& error);
bool encode(Encoder& e, const std::vector<Trigger>& triggers, std::string& error);
bool encode(Encoder& e, const std::optional<V1Scaling>& s, std::string& error);
bool encode(Encoder& e, const std::vector<std::string>& list, std::string& error);
bool encode(Encoder& e, const std::string& text, std::string& error);
bool encode(Encoder& e, const std::optional<TargetTriple>& t, std::string& error);
bool encode(Encoder& e, const TargetTriple& t, std::string& error);
bool encode(Encoder& e, const std::vector<std::uint8_t>& bytes, std::string& error);
bool encode(Encoder& e, const std::vector<AddressTableEntry>& table, std::string& error);

// Field decoders.
Decoded<std::string> decode_text(Decoder& d);
Decoded<ApplicationEnvValue> decode_env_value(Decoder& d);
Decoded<EnvMap> decode_env_map(Decoder& d);
Decoded<std::optional<V1Capabilities>> decode_capabilities(Decoder& d);
Decoded<V1Trigger> decode_trigger(Decoder& d);
Decoded<std::vector<Trigger>> decode_triggers(Decoder& d);
Decoded<std::optional<V1Scaling>> decode_scaling(Decoder& d);
Decoded<std::vector<std::string>> decode_text_list(Decoder& d);
Decoded<std::optional<TargetTriple>> decode_optional_triple(Decoder& d);
Decoded<TargetTriple> decode_triple(Decoder& d);
Decoded<std::vector<std::uint8_t>> decode_bytes(Decoder& d);
Decoded<std::vector<AddressTableEntry>> decode_address_table(Decoder& d);

}  // namespace kelv::file::detail
