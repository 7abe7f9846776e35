/*
 * Packs configuration tables into named binary sections, reads such sections back, and assembles
 * package metadata. Each section consists of a zero id byte, a size, a length-prefixed name, a
 * fixed payload header and JSON data, which is the layout of a WebAssembly custom section. On the
 * way out, tables become JSON, then KelvSection objects, then bytes appended to the binary. On the
 * way in, a payload is parsed into a document and handed to the reader for its kind. Failures
 * travel back as error results.
 */
#include "kelv-config/sections.h"

#include <array>
#include <boost/url/parse.hpp>

#include "spdx.h"

namespace kelv::config {

namespace {

// Indexed by the numeric value of KelvSectionKind, so the entries here and in kDataTypes must stay
// in enumerator order.
constexpr std::array<std::string_view, 7> kNames{"kelv-env-metadata", "kelv-env",     "kelv-secrets",   "kelv-files",
                                                 "kelv-trigger",      "kelv-scaling", "kelv-capability"};
// The first two kinds share one type name, so this table cannot be searched backwards to find a
// kind.
constexpr std::array<std::string_view, 7> kDataTypes{"Environment", "Environment", "Secrets",     "Files",
                                                     "Triggers",    "Scaling",     "Capabilities"};

// Writes unsigned LEB128: seven bits per byte, lowest first, with the high bit set while more
// bytes follow. 300 becomes 0xAC 0x02. The test comes after the push, so zero still yields one
// byte.
void write_leb(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// Must agree with write_leb, because encode states the section size before writing the name
// length. 127 takes one byte, 128 takes two.
std::size_t leb_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Takes the conversion result whole, so the table functions can pass on a failed JSON conversion
// without unpacking it.
Result<KelvSection> section_of(KelvSectionKind kind, Result<Bytes> json) {
  if (!json) return std::unexpected(std::move(json.error()));
  return KelvSection{kind, std::move(*json)};
}

// A payload that cannot be parsed returns its error unchanged. A document that parses but does not
// fit the record gets an error that also carries the payload.
template <class T, class F>
Result<T> read_section(std::span<const std::uint8_t> payload, KelvSectionKind kind, F read) {
  auto doc = read_payload_document(payload, data_type_name(kind));
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto record = read(*doc);
  if (!record) return std::unexpected(payload_json_error(std::move(record.error()), payload));
  return std::move(*record);
}

}  // namespace

std::string_view section_name(KelvSectionKind kind) noexcept {
  // The kind indexes the table directly, so it must be one of the seven known values.
  return kNames[static_cast<std::size_t>(kind)];
}
std::string_view data_type_name(KelvSectionKind kind) noexcept {
  return kDataTypes[static_cast<std::size_t>(kind)];
}

// Reverse of section_name. The match is exact, including case, and an unknown name gives an empty
// result.
std::optional<KelvSectionKind> section_kind(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<KelvSectionKind>(i);
  }
  return std::nullopt;
}

void KelvSection::encode(Bytes& binary) const {
  std::string_view name = section_name(kind);
  // This must equal the number of bytes inserted below, which holds as long as the header is an
  // array of single-byte elements.
  std::uint64_t payload = sizeof kPayloadHeader + data.size();
  // The size covers everything after the size field itself. For "kelv-files" that is 1 byte of
  // name length, 10 of name, then the header and the data.
  std::uint64_t size = leb_size(name.size()) + name.size() + payload;
  binary.push_back(0x00);
  write_leb(binary, size);
  write_leb(binary, name.size());
  binary.insert(binary.end(), name.begin(), name.end());
  binary.insert(binary.end(), std::begin(kPayloadHeader), std::end(kPayloadHeader));
  binary.insert(binary.end(), data.begin(), data.end());
}

Result<KelvSection> env_table_section(const EnvValues& env) {
  return section_of(KelvSectionKind::EnvMetadata, env_values_to_json(env));
}
Result<KelvSection> secret_table_section(const Secrets& secrets) {
  return section_of(KelvSectionKind::Secrets, secrets_to_json(secrets));
}
Result<KelvSection> files_table_section(const Files& files) {
  return section_of(KelvSectionKind::Files, files_to_json(files));
}

// Empty tables produce no section, so an entirely empty input succeeds without changing the
// binary. The order in the output is env, secrets, files.
Result<void> append_input_sections(Bytes& binary, const Input& input) {
  // Build all three first so that a failure leaves the binary untouched.
  std::vector<KelvSection> sections;
  if (!input.env.empty()) {
    auto s = env_table_section(input.env);
    if (!s) return std::unexpected(std::move(s.error()));
    sections.push_back(std::move(*s));
  }
  if (!input.secrets.empty()) {
    auto s = secret_table_section(input.secrets);
    if (!s) return std::unexpected(std::move(s.error()));
    sections.push_back(std::move(*s));
  }
  if (!input.files.empty()) {
    auto s = files_table_section(input.files);
    if (!s) return std::unexpected(std::move(s.error()));
    sections.push_back(std::move(*s));
  }
  for (const auto& section : sections) section.encode(binary);
  return {};
}

Result<std::vector<Trigger>> read_trigger_section(std::span<const std::uint8_t> payload) {
  // The kind passed here only supplies the type name for parsing the payload; the caller must
  // already have picked the section of the right kind.
  return read_section<std::vector<Trigger>>(payload, KelvSectionKind::Trigger, read_trigger_list);
}
Result<Scaling> read_scaling_section(std::span<const std::uint8_t> payload) {
  return read_section<Scaling>(payload, KelvSectionKind::Scaling, read_scaling);
}
Result<Capabilities> read_capability_section(std::span<const std::uint8_t> payload) {
  return read_section<Capabilities>(payload, KelvSectionKind::Capability, read_capabilities);
}

// An empty result means the URL is acceptable. The absolute form needs a scheme and admits no
// fragment, so a relative path such as /docs is refused.
std::optional<std::string> url_error(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return parsed.error().message();
  return std::nullopt;
}

std::optional<std::string> license_error(std::string_view expression) {
  return spdx::check_expression(expression);
}

Result<StandardMetadata> build_package_metadata(std::string name, std::string version,
                                                std::optional<Metadata> metadata) {
  StandardMetadata out;
  out.name = std::move(name);
  out.version = std::move(version);
  // Without metadata the result carries just the name and version.
  if (!metadata) return out;
  out.authors = std::move(metadata->author);
  out.description = std::move(metadata->description);
  if (metadata->homepage) {
    // Check before moving: the error needs the text, which the move would take away. The first
    // failure, in the order homepage, licenses, source, ends the build.
    if (auto why = url_error(*metadata->homepage)) {
      return std::unexpected(KelvConfigError::malformed_url(*metadata->homepage, *why));
    }
    out.homepage = std::move(metadata->homepage);
  }
  if (metadata->licenses) {
    if (auto why = license_error(*metadata->licenses)) {
      return std::unexpected(KelvConfigError::invalid_license(*metadata->licenses, *why));
    }
    out.licenses = std::move(metadata->licenses);
  }
  out.revision = std::move(metadata->revision);
  if (metadata->source) {
    if (auto why = url_error(*metadata->source)) {
      return std::unexpected(KelvConfigError::malformed_url(*metadata->source, *why));
    }
    out.source = std::move(metadata->source);
  }
  return out;
}

}  // namespace kelv::config
