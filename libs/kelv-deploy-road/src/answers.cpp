/*
 * Builds the deploy endpoints' text/plain responses; the 415 answer is made through the general
 * one, so both carry the same content type.
 */
#include "answers.h"

#include <boost/beast/http/field.hpp>

namespace kelv::runtime::deploy {

net::http::Response plain_answer(unsigned status, std::string body) {
  net::http::Response r;
  r.status = status;
  r.headers.set(boost::beast::http::field::content_type, "text/plain");
  r.body = std::move(body);
  return r;
}

net::http::Response unsupported_media_type_answer(std::string_view accepted) {
  return plain_answer(415, "Unsupported content-type, path requires " + std::string(accepted));
}

}  // namespace kelv::runtime::deploy
