// The JSON forms of the package records, as the deploy pipeline sends them to a runtime and as
// the runtime fingerprints them. Keys are written in the records' field order; absent optional
// values are null (except `Http.cors` and `KelvApplicationMetadata.target_triple`, which are left
// out); non-finite floats are null. Writing cannot fail.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelv-file/records.h"

namespace kelv::file {

using Json = nlohmann::ordered_json;

Json to_json(const ApplicationEnvValue& value);
Json to_json(const ApplicationEnvTable& table);
Json to_json(const V1CorsTrigger& cors);
Json to_json(const V1Trigger& trigger);
Json to_json(const Trigger& trigger);
Json to_json(const std::vector<Trigger>& triggers);
Json to_json(const V1Scaling& scaling);
Json to_json(const V1Capabilities& capabilities);
Json to_json(const std::optional<V1Capabilities>& capabilities);
Json to_json(const KelvApplication& application);
Json to_json(const KelvApplicationMetadata& metadata);
Json to_json(const KelvNonCompiledApplicationData& data);
Json to_json(const std::vector<KelvNonCompiledApplicationData>& list);

// Compact text (no white space); invalid UTF-8 in texts is replaced, never thrown on.
std::string to_json_text(const Json& json);
template <class T>
std::string to_json_text(const T& record) {
  return to_json_text(to_json(record));
}

}  // namespace kelv::file
