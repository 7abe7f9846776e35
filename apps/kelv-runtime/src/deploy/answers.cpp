/*
 * Builds the plain-text answers of the deploy endpoints; the 415 one names the accepted content
 * type and reuses the general builder.
 */
#include "deploy/answers.h"

namespace kelv::runtime::deploy {

net::http::Response plain_answer(unsigned status, std::string body) {
  return net::http::Response::text(status, std::move(body), "text/plain");
}

net::http::Response unsupported_media_type_answer(std::string_view accepted) {
  return plain_answer(415, "Unsupported content-type, path requires " + std::string(accepted));
}

}  // namespace kelv::runtime::deploy
