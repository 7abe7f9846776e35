#include "kelv-runtime-conf/host.h"

#include <algorithm>
#include <cctype>

namespace kelv::runtime_conf {

std::string normalize_host(std::string_view host, std::string_view fallback) {
  if (host.empty()) return std::string(fallback);
  if (host.size() == 9) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "localhost") return "127.0.0.1";
  }
  return std::string(host);
}

}  // namespace kelv::runtime_conf
