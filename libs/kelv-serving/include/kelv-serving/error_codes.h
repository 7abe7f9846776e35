// What the client gets when a component answers with a wasi:http error-code instead of a
// response: a status and a plain text per case.
#pragma once

#include <string>
#include <utility>

#include "wasm/component/http.h"

namespace kelv::runtime {

std::pair<unsigned, std::string> error_code_response(const wasm::component::HttpErrorCode& code);

}  // namespace kelv::runtime
