#include "kelv-runtime-conf/host.h"

#include "support/ascii.h"

namespace kelv::runtime_conf {

std::string_view normalized_host(std::string_view host, std::string_view fallback) noexcept {
  if (host.empty()) return fallback;
  // Compared in place: every request's host is checked.
  if (support::ascii::equals_lower(host, "localhost")) return "127.0.0.1";
  return host;
}

std::string normalize_host(std::string_view host, std::string_view fallback) {
  return std::string(normalized_host(host, fallback));
}

}  // namespace kelv::runtime_conf
