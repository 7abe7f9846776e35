#include "kelv-runtime-conf/host.h"

#include "support/ascii.h"

namespace kelv::runtime_conf {

std::string normalize_host(std::string_view host, std::string_view fallback) {
  if (host.empty()) return std::string(fallback);
  if (host.size() == 9) {
    if (support::ascii::lower(host) == "localhost") return "127.0.0.1";
  }
  return std::string(host);
}

}  // namespace kelv::runtime_conf
