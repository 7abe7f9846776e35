// The domain a request's host or a configured domain stands for, as the route table, the deploy
// road and start-up compare them.
#pragma once

#include <string>
#include <string_view>

namespace kelv::runtime_conf {

// Empty gives the fallback, "localhost" in any letter case gives "127.0.0.1", anything else is
// kept as it is.
std::string normalize_host(std::string_view host, std::string_view fallback);
// The same as a view: of `host` or `fallback`, or of a text of static storage.
std::string_view normalized_host(std::string_view host, std::string_view fallback) noexcept;

}  // namespace kelv::runtime_conf
