/*
 * Turns the text of application.toml into an AppDefinition and holds that record's field checks.
 * read_app_definition finds the file, loads it and parses it, and gives each failing step its own
 * KelvConfigError, so callers handle one error type. The record reader is a table that pairs keys
 * with members and value readers, and the generic record reader runs it.
 */
#include "kelv-config/app_definition.h"

#include <filesystem>

#include "file_io.h"
#include "kelv-config/dirs.h"

namespace kelv::config {

using reader::FieldSpec;
using reader::ReadResult;
using reader::RecordSpec;
using reader::Value;

ReadResult<AppDefinition> read_app_definition_record(const Value& value) {
  using A = AppDefinition;
  // Built on the first call and shared by later ones, so it must hold nothing that depends on the
  // value being read.
  static const RecordSpec<A> spec{
      "AppDefinition",
      {FieldSpec<A>{"name", true, reader::into<A>(&A::name, reader::read_string)},
       FieldSpec<A>{"component_target", true, reader::into<A>(&A::component_target, reader::read_string)},
       FieldSpec<A>{"trigger", true, reader::into<A>(&A::triggers, read_trigger_list)},
       FieldSpec<A>{"env", false, reader::into<A>(&A::env, read_app_env)},
       FieldSpec<A>{"secrets", false, reader::into<A>(&A::secrets, read_app_secrets)},
       FieldSpec<A>{"files", false, reader::into<A>(&A::files, read_app_files)},
       FieldSpec<A>{"scaling", false, reader::into<A>(&A::scaling, read_scaling)},
       FieldSpec<A>{"capabilities", false, reader::into<A>(&A::capabilities, read_capabilities)}},
      reader::ArrayForm::AllValues};
  return reader::read_record(value, spec);
}

ReadResult<AppDefinition> parse_app_definition(std::string_view text) {
  return reader::read_checked_document<AppDefinition>(reader::Format::Toml, text, read_app_definition_record);
}

// Triggers share the prefix "triggers" without an index, so two http triggers with a bad path both
// report "triggers.http.path".
void AppDefinition::validate(Messages& messages) const {
  check_text_field(name, rules::kMax1024, "name", messages);
  check_text_field(component_target, rules::kMax1024, "component_target", messages);
  for (const Trigger& trigger : triggers) trigger.validate("triggers", messages);
  if (env) validate_app_env(*env, "env", messages);
  if (scaling) scaling->validate("scaling", messages);
  if (capabilities) capabilities->validate("capabilities", messages);
}

Result<AppDefinition> read_app_definition(std::string_view label, std::string_view folder) {
  auto candidate = find_in_folder(std::filesystem::path(folder), "application.toml");
  if (!candidate) return std::unexpected(KelvConfigError::dir(candidate.error()));
  // The lookup has two layers: an error means the folder could not be examined, an empty optional
  // means the file is absent. Only the second names the label.
  if (!*candidate) return std::unexpected(KelvConfigError::failed_to_locate_application_toml(std::string(label)));
  auto text = detail::read_text_file(**candidate);
  if (!text) return std::unexpected(std::move(text.error()));
  auto definition = parse_app_definition(*text);
  if (!definition) return std::unexpected(KelvConfigError::application_toml(definition.error().display()));
  return std::move(*definition);
}

}  // namespace kelv::config
