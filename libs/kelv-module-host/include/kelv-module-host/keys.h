// Cache keys: «runtime version»/«target triple»/«part 9»/«organisation»/«project»/«name»/«file
// hash».kelvapplication names a compiled build; the package key (the same without its first two
// segments) names the package every runtime version and target compiles from. Segments are used
// unchanged (nothing escaped or trimmed); storage layers guard their own paths.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelv::module_host {

using SharedText = std::shared_ptr<const std::string>;

SharedText module_cache_key(std::string_view name, std::string_view file_hash, std::string_view organization_id,
                            std::string_view project_id, std::string_view runtime_version,
                            std::string_view target_triple, std::string_view part9);
// Empty when the key has at most two segments.
SharedText package_key(const SharedText& key);
std::string package_key(std::string_view key);

}  // namespace kelv::module_host
