// The plain-text answers of the deploy endpoints.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace kelv::runtime::deploy {

net::http::Response plain_answer(unsigned status, std::string body);
// 415 "Unsupported content-type, path requires <accepted>".
net::http::Response unsupported_media_type_answer(std::string_view accepted);

}  // namespace kelv::runtime::deploy
