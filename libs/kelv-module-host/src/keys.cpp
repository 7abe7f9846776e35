#include "kelv-module-host/keys.h"

namespace kelv::module_host {

SharedText module_cache_key(std::string_view name, std::string_view file_hash, std::string_view organization_id,
                            std::string_view project_id, std::string_view runtime_version,
                            std::string_view target_triple, std::string_view part9) {
  std::string key;
  key.reserve(runtime_version.size() + target_triple.size() + part9.size() + organization_id.size() +
              project_id.size() + name.size() + file_hash.size() + 32);
  for (std::string_view part : {runtime_version, target_triple, part9, organization_id, project_id, name}) {
    key += part;
    key += '/';
  }
  key += file_hash;
  if (!file_hash.ends_with("kelvapplication")) key += ".kelvapplication";
  return std::make_shared<const std::string>(std::move(key));
}

std::string package_key(std::string_view key) {
  const std::size_t first = key.find('/');
  if (first == std::string_view::npos) return {};
  const std::size_t second = key.find('/', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(key.substr(second + 1));
}

SharedText package_key(const SharedText& key) {
  return std::make_shared<const std::string>(package_key(key ? std::string_view(*key) : std::string_view()));
}

}  // namespace kelv::module_host
