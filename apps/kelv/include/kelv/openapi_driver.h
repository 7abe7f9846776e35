// The driver `kelv new --spec` uses: the OpenAPI reader and the generators behind the template
// command's driver interface.
#pragma once

#include "kelv-command-template/generator.h"

namespace kelv::cli {

const tpl::GeneratorDriver& openapi_driver();

}  // namespace kelv::cli
