#include "kelv-runtime-conf/host.h"


namespace kelv::runtime_conf {

namespace {

// "localhost" in any letter case (compared in place: every request's host is checked).
bool is_localhost(std::string_view host) noexcept {
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() != kLocalhost.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view normalized_host(std::string_view host, std::string_view fallback) noexcept {
  if (host.empty()) return fallback;
  if (is_localhost(host)) return "127.0.0.1";
  return host;
}

std::string normalize_host(std::string_view host, std::string_view fallback) {
  return std::string(normalized_host(host, fallback));
}

}  // namespace kelv::runtime_conf
