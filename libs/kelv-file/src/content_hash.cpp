/*
 * Hashes an application and its separate parts as SHA-256 hex, taken over the JSON text that the
 * package record writer produces. The application hash streams the module bytes into the digest as
 * decimal text, so the byte array is never built whole as JSON. The env, triggers and capabilities
 * functions hash one part each, and combine_fingerprints joins such results with a file hash.
 * Because the JSON text is the input, a change in key order or value format changes the hashes.
 */
#include "kelv-file/content_hash.h"

#include "kelv-file/json.h"
#include "support/sha256.h"

namespace kelv::file {

std::string application_content_hash(const KelvApplication& application) {
  // Everything but the module bytes, written by the one JSON writer of the package records.
  KelvApplication head;
  head.file_version = application.file_version;
  // A fixed id stands in for the real one, so packages that differ only in correlation id hash
  // alike.
  head.correlation_id = std::string(kNilCorrelationId);
  head.name = application.name;
  head.application_version = application.application_version;
  head.application_env_table = application.application_env_table;
  head.capabilities = application.capabilities;
  head.triggers = application.triggers;
  head.scaling = application.scaling;
  head.regions = application.regions;
  head.target_triple = application.target_triple;
  Json json = to_json(head);
  // These are the last two members in field order. They are taken out here and appended by hand
  // below, so the text keeps the writer's member order.
  json.erase("compiled_application");
  json.erase("target_wasi_version");
  std::string prefix = to_json_text(json);
  prefix.pop_back();  // the closing brace: the last two members follow

  support::Sha256 digest;
  digest.update(prefix);
  digest.update(",\"compiled_application\":[");
  std::string chunk;
  chunk.reserve(64 * 1024 + 8);
  bool first = true;
  for (const std::uint8_t byte : application.compiled_application) {
    if (!first) chunk.push_back(',');
    first = false;
    // Decimal digits without leading zeros: 205 gives 2, 0, 5 and 7 gives only 7.
    if (byte >= 100) chunk.push_back(static_cast<char>('0' + byte / 100));
    if (byte >= 10) chunk.push_back(static_cast<char>('0' + byte / 10 % 10));
    chunk.push_back(static_cast<char>('0' + byte % 10));
    // One round adds at most four characters, a comma and three digits, so the 8 spare bytes
    // reserved above prevent a reallocation.
    if (chunk.size() >= 64 * 1024) {
      digest.update(chunk);
      chunk.clear();
    }
  }
  digest.update(chunk);
  digest.update("],\"target_wasi_version\":");
  digest.update(to_json_text(Json(application.target_wasi_version.to_string())));
  digest.update("}");
  return digest.hex();
}

namespace {
std::string json_text(std::string_view text) {
  return to_json_text(Json(std::string(text)));
}
}  // namespace

std::string fingerprint_env(const ApplicationEnvTable& env) {
  return support::sha256_hex(to_json_text(env));
}

std::string fingerprint_triggers(const std::vector<Trigger>& triggers) {
  return support::sha256_hex(to_json_text(triggers));
}

std::string fingerprint_capabilities(const std::optional<V1Capabilities>& capabilities) {
  return support::sha256_hex(to_json_text(capabilities));
}

std::string combine_fingerprints(std::string_view file_hash, std::string_view env, std::string_view triggers,
                                 std::string_view capabilities) {
  // Quoting each part keeps its boundary: "ab" with "c" differs from "a" with "bc".
  return support::sha256_hex(json_text(file_hash) + json_text(env) + json_text(triggers) + json_text(capabilities));
}

}  // namespace kelv::file
