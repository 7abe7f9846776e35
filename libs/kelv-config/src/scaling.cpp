/*
 * Turns parsed configuration values into scaling and capability structs, checks their text fields,
 * and writes capabilities back out as JSON. Reading and checking are separate stages: the readers
 * stop at the first error and return it, while the validate methods pass the caller's message list
 * to every check and carry on. Scaling is read in two passes, because its table mixes fixed keys
 * with region names whose values are tables of overrides. The record descriptions are
 * function-local statics, so they are built on the first call and shared by later ones.
 */
#include "kelv-config/scaling.h"

namespace kelv::config {

using reader::FieldSpec;
using reader::FieldStatus;
using reader::ReadResult;
using reader::RecordSpec;
using reader::Value;

namespace {

// Working target for read_scaling. The pointers borrow entries of the value being read, so a draft
// must not outlive that value.
struct ScalingDraft {
  Scaling scaling;
  std::vector<const reader::Entry*> others;
};

// Builds a field description whose setter runs the reader and stores the result through an
// accessor function. An accessor is needed because the targets sit one level down, in
// draft.scaling, where a plain member pointer of the draft cannot reach.
template <class T, class M, class F>
FieldSpec<T> field(std::string_view key, bool required, M member, F reader) {
  return FieldSpec<T>{key, required, [member, reader](const Value& v, T& t) -> FieldStatus {
                        auto r = reader(v);
                        // Returning before the assignment leaves the target field as it was; an
                        // empty status means success.
                        if (!r) return std::move(r.error());
                        member(t) = std::move(*r);
                        return std::nullopt;
                      }};
}

}  // namespace

// No field is required here, so a region may override a single limit and leave the rest unset.
ReadResult<OverrideScaling> read_override_scaling(const Value& value) {
  static const RecordSpec<OverrideScaling> spec{
      "OverrideScaling",
      {FieldSpec<OverrideScaling>{
           "max-parallel", false,
           reader::into<OverrideScaling>(&OverrideScaling::max_parallel, reader::read_integer<std::int64_t>)},
       FieldSpec<OverrideScaling>{"max-memory", false,
                                  reader::into<OverrideScaling>(&OverrideScaling::max_memory, reader::read_string)},
       FieldSpec<OverrideScaling>{
           "max-cpu", false,
           reader::into<OverrideScaling>(&OverrideScaling::max_cpu, reader::read_integer<std::int64_t>)},
       FieldSpec<OverrideScaling>{"timeout", false,
                                  reader::into<OverrideScaling>(&OverrideScaling::timeout, reader::read_string)}},
      reader::ArrayForm::LeadingValues};
  return reader::read_record(value, spec);
}

// Only "region" is required. For example, region ["a"], max-cpu 2 and a table "eu" with max-cpu 4
// give max_cpu 2 at the top and max_cpu 4 in region_overrides under "eu".
ReadResult<Scaling> read_scaling(const Value& value) {
  using D = ScalingDraft;
  static const RecordSpec<D> spec{
      "Scaling",
      {field<D>(
           "region", true, [](D & d) -> auto& { return d.scaling.region; }, reader::read_string_list),
       field<D>(
           "max-parallel", false, [](D & d) -> auto& { return d.scaling.max_parallel; },
           reader::read_integer<std::int64_t>),
       field<D>(
           "max-memory", false, [](D & d) -> auto& { return d.scaling.max_memory; }, reader::read_string),
       field<D>(
           "max-cpu", false, [](D & d) -> auto& { return d.scaling.max_cpu; }, reader::read_integer<std::int64_t>),
       field<D>(
           "timeout", false, [](D & d) -> auto& { return d.scaling.timeout; }, reader::read_string)},
      reader::ArrayForm::None,
      [](const reader::Entry& entry, D& d) -> FieldStatus {
        // A key outside the five fixed ones is taken as a region name and is not refused here. Its
        // value is judged later, when it is read as an override.
        d.others.push_back(&entry);
        return std::nullopt;
      }};
  auto draft = reader::read_record(value, spec);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // The other keys are region overrides, read only once the fixed keys are complete.
  for (const reader::Entry* entry : draft->others) {
    auto one = read_override_scaling(entry->value);
    // One bad override fails the whole read, and the draft with its earlier overrides is dropped.
    if (!one) return std::unexpected(std::move(one.error()));
    // If a region key occurs twice, the later entry replaces the earlier one.
    draft->scaling.region_overrides.insert_or_assign(entry->key, std::move(*one));
  }
  return std::move(draft->scaling);
}

ReadResult<Capabilities> read_capabilities(const Value& value) {
  static const RecordSpec<Capabilities> spec{
      "Capabilities",
      {FieldSpec<Capabilities>{
          "allowed-outgoing-url", false,
          reader::into<Capabilities>(&Capabilities::allowed_outgoing_url, reader::read_string_list)}},
      reader::ArrayForm::LeadingValues};
  // An array such as [["a"], 5] is cut to [["a"]] before the record reader sees it, so the 5
  // cannot cause an error. Arrays of zero or one element need no cut and take the normal path.
  if (value.kind == reader::Kind::Array && value.from_toml && value.items.size() > 1) {
    // The TOML form reads the list from the first element and ignores the rest.
    Value first = value;
    first.items.resize(1);
    return reader::read_record(first, spec);
  }
  return reader::read_record(value, spec);
}

nlohmann::ordered_json capabilities_to_json(const Capabilities& capabilities) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The key is written without a condition, so an empty list still appears in the output.
  out["allowed-outgoing-url"] = capabilities.allowed_outgoing_url;
  return out;
}

// Absent fields are skipped, and the two integer limits get no check here. Messages use the name
// max_memory, although the configuration key is max-memory.
void OverrideScaling::validate(std::string_view prefix, Messages& messages) const {
  if (max_memory) check_text_field(*max_memory, rules::kMax100, child_name(prefix, "max_memory"), messages);
  if (timeout) check_text_field(*timeout, rules::kMax100, child_name(prefix, "timeout"), messages);
}

void Scaling::validate(std::string_view prefix, Messages& messages) const {
  // Built once outside the loop, then extended with the index so that a message points at the
  // exact list element.
  std::string region_name = child_name(prefix, "region");
  for (std::size_t i = 0; i < region.size(); ++i) {
    check_text_field(region[i], rules::kMax1024, indexed_name(region_name, i), messages);
  }
  if (max_memory) check_text_field(*max_memory, rules::kMax100, child_name(prefix, "max_memory"), messages);
  if (timeout) check_text_field(*timeout, rules::kMax100, child_name(prefix, "timeout"), messages);
  // The region key becomes part of the prefix, which keeps messages about different regions apart.
  for (const auto& [name, override_scaling] : region_overrides) {
    override_scaling.validate(child_name(prefix, name), messages);
  }
}

void Capabilities::validate(std::string_view prefix, Messages& messages) const {
  std::string name = child_name(prefix, "allowed-outgoing-url");
  for (std::size_t i = 0; i < allowed_outgoing_url.size(); ++i) {
    // Applies a text rule only; the entry is not parsed as a URL at this point.
    check_text_field(allowed_outgoing_url[i], rules::kMax1024, indexed_name(name, i), messages);
  }
}

}  // namespace kelv::config
