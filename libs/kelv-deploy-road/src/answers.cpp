#include "answers.h"

#include "kelv-serving/responses.h"

namespace kelv::runtime::deploy {

net::http::Response plain_answer(unsigned status, std::string body) {
  return error_response(status, std::move(body), kTextPlain);
}

net::http::Response unsupported_media_type_answer(std::string_view accepted) {
  return unsupported_media_type(accepted);
}

}  // namespace kelv::runtime::deploy
