/*
 * Extracts, copies, rewrites and lists the metadata that WebAssembly modules and components carry
 * in custom sections. Reading walks the sections, sends the outermost custom ones to a reader for
 * standard metadata and one for kelv sections, and collects the results in ComponentMetadata.
 * rebuild does its own walk, because it also produces a copy of the binary, and
 * apply_package_metadata swaps the standard text sections for new ones. The last part turns the
 * collected metadata into indented text. Nothing is kept between calls, and section readers report
 * failure through an optional error, where none means carry on.
 */
#include "kelv-config/metadata.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>

#include "utf8.h"
#include "wasm/binary_reader.h"

namespace kelv::config {

// ---------------------------------------------------------------------------------------------
// KelvConfigCacheError

KelvConfigCacheError KelvConfigCacheError::unable_to_add_environment() {
  return KelvConfigCacheError(Code::UnableToAddEnvironment, "Unable to add environment to cache");
}
KelvConfigCacheError KelvConfigCacheError::unable_to_add_triggers() {
  return KelvConfigCacheError(Code::UnableToAddTriggers, "Unable to add triggers to cache");
}
KelvConfigCacheError KelvConfigCacheError::utf8(std::string text) {
  return KelvConfigCacheError(Code::Utf8Error, text);
}
// Keeps the message text; the numeric code is not passed on.
KelvConfigCacheError KelvConfigCacheError::io(std::error_code ec) {
  return KelvConfigCacheError(Code::CacheIoError, ec.message());
}
KelvConfigCacheError KelvConfigCacheError::json(std::string text) {
  return KelvConfigCacheError(Code::CacheJsonError, text);
}
KelvConfigCacheError KelvConfigCacheError::binary_reader(std::string text) {
  return KelvConfigCacheError(Code::BinaryReaderError, text);
}
KelvConfigCacheError KelvConfigCacheError::general(std::string text) {
  return KelvConfigCacheError(Code::GeneralError, text);
}
KelvConfigCacheError KelvConfigCacheError::config(const KelvConfigError& error) {
  // Keeps the whole original error in config_ beside its text and cause, so a caller can still
  // inspect it.
  KelvConfigCacheError out(Code::ConfigError, error.display(), error.cause_ptr());
  out.config_ = error;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Producers

void ProducerMap::add(std::string_view field, std::string_view name, std::string_view version) {
  // Fields and names keep the order in which they were first added, and a repeated pair updates
  // its version in place. Adding tool 1 and then tool 2 under the same field leaves one entry with
  // version 2.
  for (auto& [f, entries] : fields) {
    if (f != field) continue;
    for (auto& [n, v] : entries) {
      if (n == name) {
        v = std::string(version);
        return;
      }
    }
    entries.emplace_back(std::string(name), std::string(version));
    return;
  }
  // Reached when no existing field matched, so the new field starts with this single entry.
  fields.push_back({std::string(field), {{std::string(name), std::string(version)}}});
}

WriterMetadata PackageMetadata::to_writer_metadata() const {
  WriterMetadata out;
  out.name = inner_name;
  if (producers) {
    ProducerMap map;
    for (const auto& field : *producers) {
      // Going through add merges repeated fields and names, with the last version winning. A field
      // without values adds nothing and so disappears.
      for (const auto& [name, version] : field.values) map.add(field.name, name, version);
    }
    // A producers list that held no values is left unset, so the writer sees no difference from
    // having none.
    if (!map.empty()) out.producers = std::move(map);
  }
  out.authors = authors;
  out.description = description;
  out.licenses = licenses;
  out.source = source;
  out.homepage = homepage;
  out.revision = revision;
  out.version = version;
  out.is_component = is_component;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Walking

namespace {

constexpr std::uint8_t kComponentHeader[8] = {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00};
// Bounds the recursion in walk and rebuild, so a deeply nested input ends in an error and not in
// stack exhaustion. The outermost binary has depth 0, so depth 64 is still accepted and 65 is
// refused.
constexpr int kMaxNesting = 64;

bool starts_with_component_header(std::span<const std::uint8_t> bytes) {
  // The size test comes first, so input shorter than eight bytes gives false without being read
  // past its end.
  return bytes.size() >= 8 && std::equal(bytes.begin(), bytes.begin() + 8, std::begin(kComponentHeader));
}

KelvConfigCacheError reader_error(const wasm::FrontError& e) {
  return KelvConfigCacheError::binary_reader(e.display());
}

// Section ids depend on the kind of binary: in a core module, id 1 holds types and id 4 holds
// tables. The preamble check keeps those from being opened as nested binaries.
bool is_nested_binary(const wasm::SectionWalker& walker, const wasm::Section& section) {
  return walker.preamble().kind == wasm::BinaryKind::Component &&
         (section.id == static_cast<std::uint8_t>(wasm::ComponentSectionId::CoreModule) ||
          section.id == static_cast<std::uint8_t>(wasm::ComponentSectionId::Component));
}

using Visitor = std::function<std::optional<KelvConfigCacheError>(const wasm::Section&, int depth)>;

// Visits every section of the binary and of its nested modules and components, in file order.
CacheResult<void> walk(std::span<const std::uint8_t> binary, std::size_t base, int depth, const Visitor& visit) {
  if (depth > kMaxNesting) return std::unexpected(KelvConfigCacheError::binary_reader("nesting too deep"));
  auto walker = wasm::SectionWalker::open(binary, base);
  if (!walker) return std::unexpected(reader_error(walker.error()));
  while (true) {
    auto next = walker->next();
    if (!next) return std::unexpected(reader_error(next.error()));
    // An empty result without an error marks the end of the binary.
    if (!*next) return {};
    const wasm::Section& section = **next;
    // The visitor sees a section before anything nested in it, and an error from it ends the whole
    // walk.
    if (auto stop = visit(section, depth)) return std::unexpected(std::move(*stop));
    if (is_nested_binary(*walker, section)) {
      // The payload offset becomes the new base, so the nested walker counts from where the
      // payload sits and not from zero. Errors inside a nested binary fail the outer walk too.
      if (auto nested = walk(section.payload, section.payload_offset, depth + 1, visit); !nested) return nested;
    }
  }
}

std::optional<KelvConfigCacheError> utf8_text(std::span<const std::uint8_t> data, std::optional<std::string>& out) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Remembers where the current character starts, because next moves pos. For the bytes 61 FF
    // the first step passes and the error names index 1.
    std::size_t at = pos;
    if (!utf8::next(text, pos)) {
      return KelvConfigCacheError::utf8(fmt::format("invalid utf-8 sequence from index {}", at));
    }
  }
  // Set only after the whole text has been checked, so a failure leaves out unchanged.
  out = std::string(text);
  return std::nullopt;
}

// The module (or component) name of a name / component-name section; none when it has none.
std::expected<std::optional<std::string>, std::string> read_own_name(const wasm::Section& section) {
  wasm::Reader r(section.custom_data, section.payload_offset);
  std::optional<std::string> name;
  while (!r.at_end()) {
    auto id = r.u8();
    if (!id) return std::unexpected(id.error().display());
    auto size = r.u32();
    if (!size) return std::unexpected(size.error().display());
    // Takes exactly the declared size as a reader of its own. This moves r past subsections with
    // other ids without parsing them, and keeps the name from running into the next subsection.
    auto sub = r.sub(*size);
    if (!sub) return std::unexpected(sub.error().display());
    if (*id == 0) {
      auto n = sub->name();
      if (!n) return std::unexpected(n.error().display());
      // The own-name subsection must hold the name and nothing else. If several have id 0, the
      // last one wins.
      if (!sub->at_end()) return std::unexpected(sub->error("unexpected content in the name subsection").display());
      name = std::string(*n);
    }
  }
  return name;
}

std::expected<std::vector<ProducerField>, std::string> read_producers(const wasm::Section& section) {
  wasm::Reader r(section.custom_data, section.payload_offset);
  std::vector<ProducerField> fields;
  // The layout is a counted list of fields, each with a name and a counted list of name and
  // version pairs.
  auto count = r.count(2);
  if (!count) return std::unexpected(count.error().display());
  for (std::uint32_t i = 0; i < *count; ++i) {
    ProducerField field;
    auto name = r.name();
    if (!name) return std::unexpected(name.error().display());
    field.name = std::string(*name);
    auto values = r.count(2);
    if (!values) return std::unexpected(values.error().display());
    for (std::uint32_t j = 0; j < *values; ++j) {
      auto n = r.name();
      if (!n) return std::unexpected(n.error().display());
      auto v = r.name();
      if (!v) return std::unexpected(v.error().display());
      field.values.emplace_back(std::string(*n), std::string(*v));
    }
    fields.push_back(std::move(field));
  }
  // Bytes left after the declared number of fields make the whole section invalid.
  if (!r.at_end()) return std::unexpected(r.error("trailing bytes at end of producers section").display());
  return fields;
}

// Reads one standard metadata section into `package`; strict about its content.
std::optional<KelvConfigCacheError> read_standard_section(const wasm::Section& section, bool is_component_binary,
                                                          bool first_producers_only, bool& producers_seen,
                                                          PackageMetadata& package) {
  std::string_view name = section.custom_name;
  // The section name has to fit the kind of binary, so a plain name section in a component is
  // ignored, and likewise component-name in a module.
  if ((!is_component_binary && name == "name") || (is_component_binary && name == "component-name")) {
    auto own = read_own_name(section);
    if (!own) return KelvConfigCacheError::general(own.error());
    package.inner_name = std::move(*own);
  } else if (name == "producers") {
    auto producers = read_producers(section);
    if (!producers) return KelvConfigCacheError::general(producers.error());
    // The section has been parsed by now even if it is not kept, so a malformed later one still
    // fails. With two sections A and B, the flag keeps A; without it B replaces A.
    if (!(first_producers_only && producers_seen)) package.producers = std::move(*producers);
    producers_seen = true;
  } else if (name == "authors") {
    return utf8_text(section.custom_data, package.authors);
  } else if (name == "description") {
    return utf8_text(section.custom_data, package.description);
  } else if (name == "revision") {
    return utf8_text(section.custom_data, package.revision);
  } else if (name == "version") {
    return utf8_text(section.custom_data, package.version);
  } else if (name == "licenses") {
    if (auto e = utf8_text(section.custom_data, package.licenses)) return e;
    // utf8_text has just filled the field, so the dereference is valid. An invalid expression
    // fails the read of the whole package.
    if (auto why = license_error(*package.licenses)) {
      return KelvConfigCacheError::general(
          fmt::format("`{}` is not a valid SPDX license expression: {}", *package.licenses, *why));
    }
  } else if (name == "homepage" || name == "source") {
    // Both keys follow the same URL check, and slot refers straight to the field to fill.
    auto& slot = name == "homepage" ? package.homepage : package.source;
    if (auto e = utf8_text(section.custom_data, slot)) return e;
    if (auto why = url_error(*slot))
      return KelvConfigCacheError::general(fmt::format("`{}` is not a URL: {}", *slot, *why));
  }
  return std::nullopt;
}

// Reads a kelv section into `out`; none when the section is not a kelv section.
std::optional<KelvConfigCacheError> read_kelv_section(const wasm::Section& section, ComponentMetadata& out) {
  auto kind = section_kind(section.custom_name);
  // None is returned both for an unrelated section and for one read successfully, so callers
  // cannot tell the two apart.
  if (!kind) return std::nullopt;
  auto data = section.custom_data;
  auto fail = [](const KelvConfigError& e) { return KelvConfigCacheError::config(e); };
  // Each case that stores something replaces the earlier value, so the last section of a kind wins
  // and lists are not merged.
  switch (*kind) {
    case KelvSectionKind::EnvMetadata: {
      auto r = read_env_section(data);
      if (!r) return fail(r.error());
      out.env = std::move(*r);
      break;
    }
    case KelvSectionKind::Secrets: {
      auto r = read_secrets_section(data);
      if (!r) return fail(r.error());
      out.secrets = std::move(*r);
      break;
    }
    case KelvSectionKind::Files: {
      auto r = read_files_section(data);
      if (!r) return fail(r.error());
      out.files = std::move(*r);
      break;
    }
    case KelvSectionKind::Trigger: {
      auto r = read_trigger_section(data);
      if (!r) return fail(r.error());
      out.triggers = std::move(*r);
      break;
    }
    case KelvSectionKind::Scaling: {
      auto r = read_scaling_section(data);
      if (!r) return fail(r.error());
      out.scaling = std::move(*r);
      break;
    }
    case KelvSectionKind::Capability: {
      auto r = read_capability_section(data);
      if (!r) return fail(r.error());
      out.capabilities = std::move(*r);
      break;
    }
    // A section of this kind is accepted and leaves out unchanged.
    case KelvSectionKind::Env:
      break;
  }
  return std::nullopt;
}

CacheResult<PackageMetadata> read_package(std::span<const std::uint8_t> binary, bool first_producers_only) {
  PackageMetadata package;
  bool is_component = starts_with_component_header(binary);
  bool producers_seen = false;
  auto walked = walk(binary, 0, 0, [&](const wasm::Section& s, int depth) -> std::optional<KelvConfigCacheError> {
    // Nested sections are skipped here, but walk still goes through them, so a malformed nested
    // binary makes the read fail.
    if (depth != 0 || !s.is_custom()) return std::nullopt;
    return read_standard_section(s, is_component, first_producers_only, producers_seen, package);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  package.is_component = is_component;
  return package;
}

// Writes an unsigned LEB128 number, seven bits per byte with the lowest first, and the top bit set
// while more follow. 300 becomes AC 02. The loop body runs before the test, so 0 still gives one
// byte.
void write_leb(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// Computes the size from the content, which is why rebuild can use it after a nested binary has
// changed length.
void append_section(Bytes& out, std::uint8_t id, std::span<const std::uint8_t> content) {
  out.push_back(id);
  write_leb(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Rebuilds one binary section by section (nested binaries rebuilt the same way), reading the
// kelv sections of the outermost level into `out`.
CacheResult<Bytes> rebuild(std::span<const std::uint8_t> binary, std::size_t base, int depth, ComponentMetadata& out) {
  if (depth > kMaxNesting) return std::unexpected(KelvConfigCacheError::binary_reader("nesting too deep"));
  auto walker = wasm::SectionWalker::open(binary, base);
  if (!walker) return std::unexpected(reader_error(walker.error()));
  // The first eight bytes are the header and are copied as they stand, after the walker has opened
  // the binary without error.
  Bytes output(binary.begin(), binary.begin() + 8);
  while (true) {
    auto next = walker->next();
    if (!next) return std::unexpected(reader_error(next.error()));
    if (!*next) break;
    const wasm::Section& section = **next;
    if (is_nested_binary(*walker, section)) {
      auto nested = rebuild(section.payload, section.payload_offset, depth + 1, out);
      if (!nested) return nested;
      // The rebuilt binary keeps its header, so that header tells which section id to write: 4 for
      // a component, 1 for a core module.
      append_section(output, starts_with_component_header(*nested) ? 4 : 1, *nested);
      continue;
    }
    // Kelv sections of nested binaries are copied but not read into out.
    if (depth == 0 && section.is_custom()) {
      if (auto e = read_kelv_section(section, out)) return std::unexpected(std::move(*e));
    }
    // Kelv sections are kept in the copy as well. The size is written again in its shortest form,
    // so a padded size such as 85 80 00 becomes 05 and the copy may be shorter than the input.
    append_section(output, section.id, section.payload);
  }
  return output;
}

}  // namespace

CacheResult<PackageMetadata> read_package_metadata_of(std::span<const std::uint8_t> binary) {
  // With false, the last producers section wins.
  return read_package(binary, false);
}

CacheResult<ComponentMetadata> read_component_metadata(std::span<const std::uint8_t> binary) {
  ComponentMetadata out;
  PackageMetadata package;
  bool is_component = starts_with_component_header(binary);
  bool producers_seen = false;
  auto walked = walk(binary, 0, 0, [&](const wasm::Section& s, int depth) -> std::optional<KelvConfigCacheError> {
    if (depth != 0 || !s.is_custom()) return std::nullopt;
    // The standard reader runs first, and its error stops the walk before the kelv reader sees the
    // section.
    if (auto e = read_standard_section(s, is_component, false, producers_seen, package)) return e;
    return read_kelv_section(s, out);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  package.is_component = is_component;
  out.package = std::move(package);
  return out;
}

CacheResult<std::pair<Bytes, ComponentMetadata>> read_kelv_sections(std::span<const std::uint8_t> binary) {
  ComponentMetadata metadata;
  // Fills the kelv fields of metadata while copying. An error here fails the call, unlike one from
  // the package read below.
  auto copy = rebuild(binary, 0, 0, metadata);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // A separate pass over the input, in which the first producers section wins.
  auto package = read_package(binary, true);
  if (package) {
    metadata.package = std::move(*package);
  } else {
    // Bad standard metadata does not fail the call: the error is printed to standard output,
    // package stays unset, and the copy and kelv data are still returned.
    std::string line =
        fmt::format("Debug err: {}({:?})\n", debug_name(package.error().code()), package.error().display());
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  return std::pair<Bytes, ComponentMetadata>(std::move(*copy), std::move(metadata));
}

// ---------------------------------------------------------------------------------------------
// Writing standard metadata

namespace {

// Must list the same names that apply_package_metadata appends at its end. A name missing here
// would leave the old section in place beside the new one.
bool is_standard_text_section(std::string_view name) {
  return name == "version" || name == "authors" || name == "description" || name == "homepage" || name == "licenses" ||
         name == "revision" || name == "source";
}

// A name section whose own-name subsection (id 0) is `name`; other subsections of `old` kept.
std::expected<Bytes, std::string> name_section_with(std::string_view name, const wasm::Section* old) {
  // The subsection is an id, a size and a length-prefixed name. For app it is 00 04 03 61 70 70,
  // where 04 counts the length byte and the three letters.
  Bytes content;
  Bytes own;
  write_leb(own, name.size());
  own.insert(own.end(), name.begin(), name.end());
  content.push_back(0);
  write_leb(content, own.size());
  content.insert(content.end(), own.begin(), own.end());
  if (old != nullptr) {
    wasm::Reader r(old->custom_data, old->payload_offset);
    while (!r.at_end()) {
      std::size_t start = r.position();
      auto id = r.u8();
      if (!id) return std::unexpected(id.error().display());
      auto size = r.u32();
      if (!size) return std::unexpected(size.error().display());
      if (auto skipped = r.skip(*size); !skipped) return std::unexpected(skipped.error().display());
      // Drops the old own name, which the new one at the front replaces. The test follows the
      // skip, so the reader has already moved on.
      if (*id == 0) continue;
      auto all = r.all();
      // Copies the whole subsection including its id and size bytes, which is why start is taken
      // before the id is read.
      content.insert(content.end(), all.begin() + start, all.begin() + r.position());
    }
  }
  return content;
}

// A custom section has id 0 and starts with its length-prefixed name. With name version and data
// 1.0 the content is 1 + 7 + 3 = 11 bytes.
void append_custom(Bytes& out, std::string_view name, std::span<const std::uint8_t> data) {
  Bytes content;
  write_leb(content, name.size());
  content.insert(content.end(), name.begin(), name.end());
  content.insert(content.end(), data.begin(), data.end());
  append_section(out, 0, content);
}

void append_custom_text(Bytes& out, std::string_view name, const std::optional<std::string>& text) {
  // An unset text writes nothing, while a set but empty one still writes a section with no data.
  if (!text) return;
  append_custom(out, name, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

}  // namespace

CacheResult<Bytes> apply_package_metadata(std::span<const std::uint8_t> binary, const StandardMetadata& metadata) {
  // Opened with base 0, so section offsets can be used directly as indexes into binary further
  // down.
  auto walker = wasm::SectionWalker::open(binary, 0);
  if (!walker) return std::unexpected(reader_error(walker.error()));
  bool component = walker->preamble().kind == wasm::BinaryKind::Component;
  std::string_view name_section = component ? "component-name" : "name";
  Bytes out(binary.begin(), binary.begin() + 8);
  bool named = false;
  while (true) {
    auto next = walker->next();
    if (!next) return std::unexpected(reader_error(next.error()));
    if (!*next) break;
    const wasm::Section& section = **next;
    // Old text sections are dropped even when metadata has no replacement, so an unset field
    // removes its section. A producers section is not in that list and is kept.
    if (section.is_custom() && is_standard_text_section(section.custom_name)) continue;
    if (section.is_custom() && section.custom_name == name_section) {
      if (named) continue;  // one name section is enough; later ones would override ours
      auto content = name_section_with(metadata.name, &section);
      if (!content) return std::unexpected(KelvConfigCacheError::general(content.error()));
      // The new section takes the place of the first old one, so the order of the other sections
      // does not change.
      append_custom(out, name_section, *content);
      named = true;
      continue;
    }
    // Copies the raw bytes, section header included, so untouched sections and nested binaries
    // stay byte for byte the same.
    out.insert(out.end(), binary.begin() + section.offset, binary.begin() + section.end_offset());
  }
  if (!named) {
    auto content = name_section_with(metadata.name, nullptr);
    // Without an old section the loop that can fail is not entered, so the result holds a value
    // and needs no check.
    append_custom(out, name_section, *content);
  }
  append_custom_text(out, "version", metadata.version);
  append_custom_text(out, "authors", metadata.authors);
  append_custom_text(out, "description", metadata.description);
  append_custom_text(out, "homepage", metadata.homepage);
  append_custom_text(out, "licenses", metadata.licenses);
  append_custom_text(out, "revision", metadata.revision);
  append_custom_text(out, "source", metadata.source);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Listing

namespace {

// One level of indentation; deeper levels repeat it.
constexpr std::string_view I = "  ";

std::string join_or_star(const std::vector<std::string>& list) {
  // An empty list is shown as a star, while a and b give "a, b".
  if (list.empty()) return "*";
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i];
  }
  return out;
}

void trigger_lines(std::string& out, const Trigger& trigger) {
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // Lines after the first are indented two more spaces, so their keys line up with type
        // behind the dash.
        if constexpr (std::is_same_v<T, GraphQl>) {
          out += fmt::format("{}- type: graphql\n{}  path: {}\n{}  schema: {}\n", I, I, t.path, I, t.schema);
        } else if constexpr (std::is_same_v<T, Http>) {
          out += fmt::format("{}- type: http\n{}  path: {}\n{}  method: {}\n", I, I, t.path, I, t.method);
          if (t.cors) {
            out += fmt::format("{}  cors-allow-origin: {}\n", I, join_or_star(t.cors->allow_origin));
            out += fmt::format("{}  cors-allow-headers: {}\n", I, join_or_star(t.cors->allow_headers));
          }
        } else if constexpr (std::is_same_v<T, LongRunning>) {
          out += fmt::format("{}- type: long_running\n", I);
          if (t.domain) out += fmt::format("{}  domain: {}\n", I, *t.domain);
        } else if constexpr (std::is_same_v<T, CronJob>) {
          out += fmt::format("{}- type: cronjob\n{}  schedule: {}\n{}  timeout: {}\n", I, I, t.schedule, I, t.timeout);
        } else {
          // Takes whatever alternative the branches above did not name, so a new trigger type
          // needs its own branch or it is listed as a job.
          out += fmt::format("{}- type: job\n", I);
          if (t.timeout) out += fmt::format("{}  timeout: {}\n", I, *t.timeout);
        }
      },
      trigger.value);
}

}  // namespace

std::string format_env_input(const Env& env, std::string_view prefix) {
  std::string out = fmt::format("{}type: {}\n", prefix, type_name(env.value.type()));
  // The default line appears only when a default is set. Its text is not quoted, unlike in
  // KelvJsonWasmEnv::debug_string.
  if (env.value.default_value()) out += fmt::format("{}default: {}\n", prefix, scalar_text(*env.value.default_value()));
  return out;
}

std::string format_secret_input(const Secret& secret, std::string_view prefix) {
  return fmt::format("{}type: {}\n", prefix, type_name(secret.type));
}

void print_env_input(const Env& env, std::string_view prefix) {
  std::fputs(format_env_input(env, prefix).c_str(), stdout);
}
void print_secret_input(const Secret& secret, std::string_view prefix) {
  std::fputs(format_secret_input(secret, prefix).c_str(), stdout);
}

std::string format_component_metadata(const ComponentMetadata& m) {
  std::string out;
  if (m.package) {
    const PackageMetadata& p = *m.package;
    out += "Metadata:\n";
    out += fmt::format("{}is_component: {}\n", I, p.is_component);
    if (p.inner_name) out += fmt::format("{}inner_name: {}\n", I, *p.inner_name);
    if (p.version) out += fmt::format("{}version: {}\n", I, *p.version);
    if (p.producers) {
      out += fmt::format("{}producers:\n", I);
      for (const auto& field : *p.producers) {
        out += fmt::format("{}{}{}:\n", I, I, field.name);
        for (const auto& [name, version] : field.values) {
          out += fmt::format("{}{}{}- {}", I, I, I, name);
          // An entry without a version shows its name alone, without a colon.
          if (!version.empty()) out += fmt::format(": {}", version);
          out += "\n";
        }
      }
    }
    out += fmt::format("{}registry:\n", I);
    // Prints one registry line two levels deep and skips unset values. The registry heading itself
    // appears whenever there is a package, even with no lines below it.
    auto line = [&](std::string_view key, const std::optional<std::string>& v) {
      if (v) out += fmt::format("{}{}{}: {}\n", I, I, key, *v);
    };
    line("authors", p.authors);
    line("description", p.description);
    line("licenses", p.licenses);
    line("source", p.source);
    line("homepage", p.homepage);
    line("revision", p.revision);
  }
  // The headings for triggers, environment, secrets and files are printed even when their lists
  // are empty, while scaling and capabilities appear only when set.
  out += "Triggers:\n";
  for (const auto& t : m.triggers) trigger_lines(out, t);
  out += "Environment:\n";
  std::string nested = std::string(I) + std::string(I);
  for (const auto& [name, env] : m.env) {
    out += fmt::format("{}{}\n", I, name);
    out += format_env_input(env, nested);
  }
  out += "Secrets:\n";
  for (const auto& [name, secret] : m.secrets) {
    out += fmt::format("{}{}\n", I, name);
    out += format_secret_input(secret, nested);
  }
  out += "Files:\n";
  for (const auto& [name, file] : m.files) {
    out += fmt::format("{}{}\n", I, name);
    out += fmt::format("{}output_path: {}\n", nested, file.output_path);
  }
  if (m.scaling) {
    const Scaling& s = *m.scaling;
    out += "Scaling:\n";
    if (s.max_cpu) out += fmt::format("{}max_cpu: {}\n", I, *s.max_cpu);
    if (s.max_memory) out += fmt::format("{}max_memory: {}\n", I, *s.max_memory);
    if (s.max_parallel) out += fmt::format("{}max_parallel: {}\n", I, *s.max_parallel);
    if (s.timeout) out += fmt::format("{}timeout: {}\n", I, *s.timeout);
    out += "regions:\n";
    for (const auto& r : s.region) out += fmt::format("{}- {}\n", I, r);
    out += "region_overrides:\n";
    for (const auto& [region, o] : s.region_overrides) {
      out += fmt::format("{}{}: \n", I, region);
      // Shows just the limits that the region overrides; the others are left out and not filled in
      // from the general values.
      if (o.max_cpu) out += fmt::format("{}max_cpu: {}\n", nested, *o.max_cpu);
      if (o.max_memory) out += fmt::format("{}max_memory: {}\n", nested, *o.max_memory);
      if (o.max_parallel) out += fmt::format("{}max_parallel: {}\n", nested, *o.max_parallel);
      if (o.timeout) out += fmt::format("{}timeout: {}\n", nested, *o.timeout);
    }
  }
  if (m.capabilities) {
    out += "Capabilities: \n";
    if (!m.capabilities->allowed_outgoing_url.empty()) {
      out += fmt::format("{}allowed outgoing urls: \n", I);
      for (const auto& url : m.capabilities->allowed_outgoing_url) out += fmt::format("{}- {}\n", nested, url);
    }
  }
  return out;
}

void print_component_metadata(const ComponentMetadata& metadata) {
  std::string text = format_component_metadata(metadata);
  // Writes by length, so a zero byte inside a metadata string does not cut the listing short as
  // fputs would.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelv::config
