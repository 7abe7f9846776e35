// Project-file readers: the first byte picks a reader, the rest is its text. Any input is either
// refused with an error or read into a record; records with JSON writers must read back equal:
// triggers of an application definition (whatever form they were written in: tables, arrays with
// the tag first) and the input tables of a component definition (type names as texts or one-key
// tables, secrets and files as tables or arrays).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelv-config/app_definition.h"
#include "kelv-config/build_command.h"
#include "kelv-config/component.h"
#include "kelv-config/input.h"
#include "kelv-config/trigger.h"
#include "kelv-config/kelv_json.h"
#include "kelv-config/workspace.h"

namespace {

// The JSON form of an input table must read back as the same table.
template <class T, class F>
void round_trip(const kelv::config::Result<kelv::config::Bytes>& json, F read, const T& original) {
  using namespace kelv::config;
  if (!json) std::abort();
  std::string_view written(reinterpret_cast<const char*>(json->data()), json->size());
  auto again = reader::read_document<T>(reader::Format::Json, written, read);
  if (!again || !(*again == original)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelv::config;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto k = parse_kelv_json(text);
      if (!k) {
        (void)k.error().display();
        return 0;
      }
      auto written = kelv_json_text(*k);
      if (!written) std::abort();  // everything read is valid UTF-8
      auto again = parse_kelv_json(*written);
      if (!again || kelv_json_text(*again).value_or("") != *written) std::abort();
      break;
    }
    case 1: {
      auto a = parse_app_definition(text);
      if (!a) {
        (void)a.error().display();
        return 0;
      }
      for (const Trigger& trigger : a->triggers) {
        std::string written = trigger_to_json(trigger).dump();
        auto again = reader::read_document<Trigger>(reader::Format::Json, written, read_trigger);
        if (!again || trigger_to_json(*again).dump() != written) std::abort();
      }
      break;
    }
    case 2: {
      auto c = parse_raw_component(text);
      if (!c) {
        (void)c.error().display();
        return 0;
      }
      if (c->input) {
        round_trip<EnvValues>(env_values_to_json(c->input->env), read_env_values, c->input->env);
        round_trip<Secrets>(secrets_to_json(c->input->secrets), read_secrets, c->input->secrets);
        round_trip<Files>(files_to_json(c->input->files), read_files, c->input->files);
      }
      break;
    }
    case 3: {
      auto w = parse_workspace_file(text);
      if (w) {
        auto again = parse_workspace_file(w->to_toml());
        if (!again || !(*again == *w)) std::abort();
      }
      break;
    }
    case 4:
      (void)split_build_commands(text);
      break;
    case 5: {
      EnvValue v(static_cast<EnvType>(data[0] / 6 % 13));
      if (v.set_from_text(text)) (void)v.display();
      break;
    }
  }
  return 0;
}
