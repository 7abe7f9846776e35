/*
 * Reads a component definition from TOML into a RawComponent and checks the lengths of its texts.
 * The record readers nest: the top one hands metadata, build and input to their own readers, and a
 * failure travels back up as a read error. Validation follows the same tree, with each level
 * passing down a dotted prefix so that a message names the exact key.
 */
#include "kelv-config/component.h"

#include "file_io.h"

namespace kelv::config {

using reader::FieldSpec;
using reader::ReadResult;
using reader::RecordSpec;
using reader::Value;

ReadResult<Metadata> read_metadata(const Value& value) {
  using M = Metadata;
  // Built once, on the first call, then reused. The key texts here are the ones validate passes as
  // field names, so a renamed key must be changed in both places.
  static const RecordSpec<M> spec{
      "Metadata",
      {FieldSpec<M>{"author", false, reader::into<M>(&M::author, reader::read_string)},
       FieldSpec<M>{"description", false, reader::into<M>(&M::description, reader::read_string)},
       FieldSpec<M>{"homepage", false, reader::into<M>(&M::homepage, reader::read_string)},
       FieldSpec<M>{"licenses", false, reader::into<M>(&M::licenses, reader::read_string)},
       FieldSpec<M>{"revision", false, reader::into<M>(&M::revision, reader::read_string)},
       FieldSpec<M>{"source", false, reader::into<M>(&M::source, reader::read_string)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

ReadResult<BuildCommand> read_build_command(const Value& value) {
  using B = BuildCommand;
  static const RecordSpec<B> spec{
      "BuildCommand",
      {FieldSpec<B>{"build", true, reader::into<B>(&B::build, reader::read_string)},
       FieldSpec<B>{"envs", false, reader::into<B>(&B::envs, reader::read_string_map)},
       FieldSpec<B>{"wasm_path", false, reader::into<B>(&B::wasm_path, reader::read_string)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

// Every key of the table is a profile name chosen by the user, so this is read as a map and not as
// a record with fixed keys.
ReadResult<Build> read_build(const Value& value) {
  auto profiles = reader::read_map<BuildCommand>(value, read_build_command);
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  Build build;
  // The generic map is moved into the Build type entry by entry, since Build has its own validate
  // method.
  for (auto& [name, command] : *profiles) build.emplace(name, std::move(command));
  return build;
}

ReadResult<RawComponent> read_raw_component_record(const Value& value) {
  using R = RawComponent;
  static const RecordSpec<R> spec{
      "RawComponent",
      {FieldSpec<R>{"name", true, reader::into<R>(&R::name, reader::read_string)},
       FieldSpec<R>{"version", true, reader::into<R>(&R::version, reader::read_string)},
       FieldSpec<R>{"metadata", false, reader::into<R>(&R::metadata, read_metadata)},
       FieldSpec<R>{"commands", false, reader::into<R>(&R::commands, reader::read_string_map)},
       FieldSpec<R>{"build", true, reader::into<R>(&R::build, read_build)},
       FieldSpec<R>{"input", false, reader::into<R>(&R::input, read_input)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

ReadResult<RawComponent> parse_raw_component(std::string_view text) {
  return reader::read_checked_document<RawComponent>(reader::Format::Toml, text, read_raw_component_record);
}

// A file that cannot be loaded returns the loader's error unchanged. One that loads but does not
// parse becomes a component_toml error carrying the reader's message as text.
Result<RawComponent> read_raw_component_file(const std::filesystem::path& path) {
  auto text = detail::read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto component = parse_raw_component(*text);
  if (!component) return std::unexpected(KelvConfigError::component_toml(component.error().display()));
  return std::move(*component);
}

void Metadata::validate(std::string_view prefix, Messages& messages) const {
  // An absent text is skipped, so only values that were given can produce a message. With the
  // prefix "metadata" an overlong author is reported as "metadata.author".
  auto check = [&](const std::optional<std::string>& v, std::string_view key) {
    if (v) check_text_field(*v, rules::kMax1024, child_name(prefix, key), messages);
  };
  check(author, "author");
  check(description, "description");
  check(homepage, "homepage");
  check(licenses, "licenses");
  check(revision, "revision");
  check(source, "source");
}

void Build::validate(std::string_view prefix, Messages& messages) const {
  for (const auto& [profile, command] : *this) {
    // The profile name is part of the path: for the profile "release" under "build", the command
    // text is "build.release.build" and an environment entry PATH is "build.release.envs.PATH".
    std::string base = child_name(prefix, profile);
    check_text_field(command.build, rules::kMax1024, child_name(base, "build"), messages);
    if (command.envs) check_text_map(*command.envs, rules::kMax1024, child_name(base, "envs"), messages);
    if (command.wasm_path)
      check_text_field(*command.wasm_path, rules::kMax1024, child_name(base, "wasm_path"), messages);
  }
}

// The order here is the order of the messages. Commands need no presence test because the map is
// simply empty when the key is absent, while metadata and input are optional and must be tested
// before use.
void RawComponent::validate(Messages& messages) const {
  check_text_field(name, rules::kMax1024, "name", messages);
  check_text_field(version, rules::kMax1024, "version", messages);
  if (metadata) metadata->validate("metadata", messages);
  check_text_map(commands, rules::kMax1024, "commands", messages);
  build.validate("build", messages);
  if (input) input->validate("input", messages);
}

}  // namespace kelv::config
