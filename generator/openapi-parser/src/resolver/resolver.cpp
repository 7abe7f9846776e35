/*
 * Turns a `$ref` string into a type definition in the resolver's AST. A reference with a file part
 * loads that file once into loaded_documents and converts the schema its fragment finds; a bare
 * fragment is tried in the current separate file, then in the loaded files, then among the
 * specification's own components. Converting a schema can lead back into resolve_reference, so
 * in_progress and current_document are set before each conversion and restored after it, whether
 * it succeeds or fails. Type names are claimed per place, so two different schemas cannot share
 * one name unnoticed.
 */
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "conversion.h"
#include "input/json_input.h"

namespace kelv::openapi {

namespace {

namespace fs = std::filesystem;
using document::Value;

std::string path_text(const fs::path& path) { return path.string(); }

// A file part names a regular file inside the specification's folder, joined the ordinary way.
// `..` steps out, absolute paths, links that lead out, devices, and any file at all for a
// specification given as text are refused: a document must not make the tool read elsewhere.
std::optional<fs::path> contained_file(const Resolver& resolver, std::string_view file_part) {
  if (!resolver.base_directory) return std::nullopt;
  const fs::path relative(file_part);
  // Root name and root directory are tested besides is_absolute because on Windows `C:x` and `\x`
  // are not absolute, yet joining them would replace part or all of the base folder.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  std::error_code ec;
  // An empty base directory stands for the current folder. Both paths are made canonical the same
  // way, so links and `..` are followed before they are compared.
  const fs::path base = fs::weakly_canonical(resolver.base_directory->empty() ? fs::path(".") : *resolver.base_directory, ec);
  if (ec) return std::nullopt;
  const fs::path joined = (resolver.base_directory->empty() ? fs::path(".") : *resolver.base_directory) / relative;
  const fs::path target = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  // The comparison goes component by component, not by text: with the base `/a/spec`, the target
  // `/a/spec-old/x.json` fails at `spec-old`, although a plain string prefix test would accept it.
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return std::nullopt;
  }
  if (!fs::is_regular_file(target, ec) || ec) return std::nullopt;
  // The joined path is returned rather than the canonical one, so the errors in load_document show
  // the file as reached from the base directory.
  return joined;
}

// `file_part` is the normalized key built by resolve_reference, already relative to the
// specification's folder; its ending selects the JSON or YAML reader. `reference` only serves the
// error message.
Result<Value> load_document(const Resolver& resolver, std::string_view reference, std::string_view file_part) {
  const auto path = contained_file(resolver, file_part);
  if (!path) return std::unexpected(OpenApiParserError::could_not_resolve_ref(std::string(reference)));
  const std::string shown = path_text(*path);
  std::error_code size_error;
  // Checking the size first keeps an oversized file from being read into memory. A failure to get
  // the size is not an error here, since the text is measured again once it has been read.
  const auto size = fs::file_size(*path, size_error);
  if (!size_error && size > input::kMaxTextBytes) {
    return std::unexpected(OpenApiParserError::input_over_limit(
        shown, "", "it is " + std::to_string(size) + " bytes long, over the limit of 33554432 bytes"));
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(OpenApiParserError::could_not_read_file(shown));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(OpenApiParserError::could_not_read_file(shown));
  const std::string text = std::move(buffer).str();
  // This also catches a file that grew after the first check, or one whose size could not be told.
  if (text.size() > input::kMaxTextBytes) {
    return std::unexpected(OpenApiParserError::input_over_limit(
        shown, "", "it is " + std::to_string(text.size()) + " bytes long, over the limit of 33554432 bytes"));
  }
  // nlohmann::json keeps object members sorted by key, which gives the order described further
  // down.
  nlohmann::json value;
  const std::string_view name = file_part;
  if (name.ends_with(".json")) {
    auto parsed = input::read_json(text);
    if (auto* error = std::get_if<JsonError>(&parsed))
      return std::unexpected(OpenApiParserError::unable_to_deserialize_json(shown, *error));
    if (auto* over = std::get_if<input::LimitViolation>(&parsed))
      return std::unexpected(OpenApiParserError::input_over_limit(shown, over->location.empty() ? "" : "`" + over->location + "`", over->what));
    value = std::move(std::get<nlohmann::json>(parsed));
  } else if (name.ends_with("yaml") || name.ends_with("yml")) {
    auto parsed = input::read_yaml(text);
    if (auto* error = std::get_if<FacilityError>(&parsed))
      return std::unexpected(OpenApiParserError::unable_to_deserialize_yaml(*error));
    if (auto* over = std::get_if<input::LimitViolation>(&parsed))
      return std::unexpected(OpenApiParserError::input_over_limit(shown, over->location.empty() ? "" : "`" + over->location + "`", over->what));
    value = std::move(std::get<nlohmann::json>(parsed));
  } else {
    return std::unexpected(OpenApiParserError::unsupported_reference_format(shown));
  }
  // Separate files are held with their members in ascending order of their names.
  auto written = input::write_json(value);
  if (!written) return std::unexpected(OpenApiParserError::unable_to_deserialize_json(shown, written.error()));
  return Value::parse(*written);
}

// Steps 2.5 to 2.10 on the value a fragment found.
Result<void> convert_found(Resolver& resolver, std::string_view reference, const Value& found,
                           const std::string& document_key, const std::string& place) {
  resolver.external_documents_used = true;
  auto decoded = document::decode_schema(found, "");
  if (!decoded) return std::unexpected(OpenApiParserError::could_not_deserialize_input(decoded.error().message));
  auto id = extract_type_id(reference);
  if (!id) return std::unexpected(id.error());
  // The claim has to come before the find_type test: a type of this name from another place would
  // otherwise be taken for this one, and the clash would go unreported.
  if (auto claimed = claim_type_name(resolver, *id, place); !claimed) return claimed;
  // The same schema was converted through an earlier reference, so there is nothing left to do.
  if (resolver.ast->find_type(*id)) return {};
  const PointerGuard component(resolver, PointerGuard::Whole{place});
  if (decoded->kind != document::SchemaKind::Type)
    return std::unexpected(placed(
        resolver, OpenApiParserError::unsupported_schema_kind_to_resolve(std::string(document::kind_text(decoded->kind)))));
  // in_progress lists the types being converted, outermost first. Meeting one of them again means
  // a cycle, reported from its first occurrence and closed with the repeated name: `A, B, C` in
  // progress and a reference to `B` give `B, C, B`.
  for (std::size_t i = 0; i < resolver.in_progress.size(); ++i) {
    if (resolver.in_progress[i] == *id) {
      std::vector<std::string> cycle(resolver.in_progress.begin() + static_cast<std::ptrdiff_t>(i), resolver.in_progress.end());
      cycle.push_back(*id);
      return std::unexpected(OpenApiParserError::reference_cycle(std::move(cycle)));
    }
  }
  const NestingGuard guard(resolver);
  if (auto deep = guard.exceeded()) return std::unexpected(std::move(*deep));
  resolver.in_progress.push_back(*id);
  // While this schema is converted, its own relative references and bare fragments must resolve
  // against the file it came from. The previous document is put back before the error check below,
  // so a failure leaves the resolver's state as it was.
  std::string referring = std::exchange(resolver.current_document, document_key);
  auto definition = parse_component_schema(resolver, *decoded, *id);
  resolver.current_document = std::move(referring);
  resolver.in_progress.pop_back();
  if (!definition) return std::unexpected(definition.error());
  // Only a finished definition enters the AST; after a failure just the claim on the name remains.
  resolver.ast->insert_type(*id, std::move(*definition));
  return {};
}

}  // namespace

// The first place to use a name owns it. Claiming again from the same place succeeds, which lets a
// schema be referenced many times, while `Pet` from `#/components/schemas/Pet` and then from
// `pets.yaml#/Pet` is an error naming both places.
Result<void> claim_type_name(Resolver& resolver, std::string_view name, const std::string& place) {
  const auto it = resolver.type_places.find(name);
  if (it == resolver.type_places.end()) {
    resolver.type_places.emplace(std::string(name), place);
    return {};
  }
  if (it->second == place) return {};
  return std::unexpected(OpenApiParserError::type_name_clash(std::string(name), it->second, place));
}

// Claiming comes first, so a clash leaves the AST unchanged.
Result<void> register_type(Resolver& resolver, std::string_view name, ast::TypeDefinition definition,
                           const std::string& place) {
  if (auto claimed = claim_type_name(resolver, name, place); !claimed) return claimed;
  resolver.ast->register_type(name, std::move(definition));
  return {};
}

// Success does not promise that a type was registered: a fragment outside the component schemas, a
// missing component and a component that is itself a `$ref` all return without an error.
Result<void> resolve_reference(Resolver& resolver, std::string_view reference) {
  // `pets.yaml#/Pet` splits into the file part `pets.yaml` and the fragment `/Pet`. Without a `#`
  // the whole text is the file part and the fragment is empty; a second `#` ends the fragment.
  const std::size_t hash = reference.find('#');
  const std::string_view file_part = reference.substr(0, hash);
  std::string_view fragment;
  if (hash != std::string_view::npos) {
    fragment = reference.substr(hash + 1);
    fragment = fragment.substr(0, fragment.find('#'));
  }

  if (!file_part.empty()) {
    // Relative to the referring document's folder, as OpenAPI resolves it: a file beside a
    // separate file is its sibling, not the specification's.
    const fs::path relative(file_part);
    // The key is normalized so that different spellings of one path share one loaded document:
    // `../common.yaml` inside `schemas/pet.yaml` becomes `common.yaml`. For the specification
    // itself current_document is empty, so the path stays relative to its folder. Rooted paths are
    // kept as written and refused later by contained_file.
    const std::string key =
        relative.is_absolute() || relative.has_root_name()
            ? std::string(file_part)
            : (fs::path(resolver.current_document).parent_path() / relative).lexically_normal().generic_string();
    const Value* loaded = nullptr;
    for (const auto& [loaded_key, value] : resolver.loaded_documents) {
      if (loaded_key == key) loaded = &value;
    }
    if (loaded == nullptr) {
      auto value = load_document(resolver, reference, key);
      if (!value) return std::unexpected(value.error());
      resolver.loaded_documents.emplace_back(key, std::move(*value));
      loaded = &resolver.loaded_documents.back().second;
    }
    // From now on bare fragments are looked up in the loaded files as well.
    resolver.external_documents_used = true;
    const Value* found = document::lookup(*loaded, fragment);
    if (found == nullptr) return std::unexpected(OpenApiParserError::could_not_resolve_ref(std::string(reference)));
    // The conversion may load further files; work on a copy so that growing the list cannot move it.
    const Value copy = *found;
    // The key and fragment together form the place that claims the type name, so reaching the same
    // schema by another relative path counts as the same place.
    return convert_found(resolver, reference, copy, key, key + "#" + std::string(fragment));
  }

  // A fragment alone inside a separate file names a place in that file.
  if (!resolver.current_document.empty()) {
    for (const auto& [key, value] : resolver.loaded_documents) {
      if (key != resolver.current_document) continue;
      if (const Value* found = document::lookup(value, fragment)) {
        const Value copy = *found;
        // The conversion may load files and so grow the list being iterated, which is why the loop
        // is left at once. convert_found reads the key only before it starts converting.
        return convert_found(resolver, reference, copy, key, key + "#" + std::string(fragment));
      }
    }
  }

  // These files are tried before the specification's own components, and the first one that has
  // the fragment wins.
  if (resolver.external_documents_used) {
    // Loaded files are searched in the order they were loaded.
    for (const auto& [key, value] : resolver.loaded_documents) {
      if (const Value* found = document::lookup(value, fragment)) {
        const Value copy = *found;
        return convert_found(resolver, reference, copy, key, key + "#" + std::string(fragment));
      }
    }
  }
  auto id = extract_type_id(reference);
  if (!id) return std::unexpected(id.error());
  // Only component schemas are schemas: a parameter or request body reference registers nothing
  // here, and the model check reports the type id it leaves unresolved.
  if (!fragment.starts_with("/components/schemas/")) return {};
  const Value* schemas = document::member(document::member(resolver.document, "components"), "schemas");
  const Value* entry = document::member(schemas, *id);
  if (entry == nullptr) return {};
  if (auto claimed = claim_type_name(resolver, *id, "#" + std::string(fragment)); !claimed) return claimed;
  if (resolver.ast->find_type(*id)) return {};
  // A component that only points to another one keeps its claimed name but gets no definition
  // here.
  if (document::member(entry, "$ref") != nullptr) return {};
  auto decoded = document::decode_schema(*entry, document::pointer_append("/components/schemas", *id));
  if (!decoded) return std::unexpected(OpenApiParserError::could_not_deserialize_input(decoded.error().message));
  const PointerGuard component(resolver, PointerGuard::Whole{"#" + document::pointer_append("/components/schemas", *id)});
  if (decoded->kind != document::SchemaKind::Type)
    return std::unexpected(placed(
        resolver, OpenApiParserError::unsupported_schema_kind_to_resolve(std::string(document::kind_text(decoded->kind)))));
  // The same cycle test as in convert_found; both push to the one in_progress list, so a cycle
  // running through the specification and separate files is found too.
  for (std::size_t i = 0; i < resolver.in_progress.size(); ++i) {
    if (resolver.in_progress[i] == *id) {
      std::vector<std::string> cycle(resolver.in_progress.begin() + static_cast<std::ptrdiff_t>(i), resolver.in_progress.end());
      cycle.push_back(*id);
      return std::unexpected(OpenApiParserError::reference_cycle(std::move(cycle)));
    }
  }
  const NestingGuard guard(resolver);
  if (auto deep = guard.exceeded()) return std::unexpected(std::move(*deep));
  // The push, the conversion and the pop must stay paired, with the pop ahead of the error check;
  // a name left behind would make a later reference to it look like a cycle.
  resolver.in_progress.push_back(*id);
  // A component of the specification itself refers relative to the specification.
  std::string referring = std::exchange(resolver.current_document, std::string());
  auto definition = parse_component_schema(resolver, *decoded, *id);
  resolver.current_document = std::move(referring);
  resolver.in_progress.pop_back();
  if (!definition) return std::unexpected(definition.error());
  resolver.ast->insert_type(*id, std::move(*definition));
  return {};
}

}  // namespace kelv::openapi
