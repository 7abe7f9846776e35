#include "kelv-runtime/startup.h"

#include <cstdio>

#include "kelv-oauth2/token.h"
#include "kelv-runtime-conf/listing.h"
#include "kelv-runtime-conf/load.h"
#include "kelv-runtime-conf/options.h"
#include "support/term.h"
#include "telemetry/log.h"

namespace kelv::runtime {

int run(int argc, char** argv) {
  support::term::set_styling(support::term::detect_styling());
  runtime_conf::TrackedRuntimeConfig config = runtime_conf::load_runtime_config_or_exit(argc, argv);
  if (config.verbose.value) runtime_conf::print_configuration(config, stdout);

  telemetry::info("kelv_runtime", "Kelv runtime is now starting", {{"version", runtime_conf::runtime_version()}});
  if (config.config.value) {
    telemetry::info("kelv_runtime", "Configuration file read", {{"path", *config.config.value}});
  } else {
    telemetry::info("kelv_runtime", "No configuration file found");
  }
  for (const auto& warning : runtime_conf::startup_warnings(config)) telemetry::warn("kelv_runtime", warning);

  // Token checks read the key at every call; a key they would refuse stops the start instead.
  auto key = oauth2::jwt_decoding_key();
  if (!key) {
    std::fprintf(stderr, "Failed to initialize the token key: %s\n", key.error().display().c_str());
    return 1;
  }
  if (key->is_default) {
    telemetry::warn("Kelv::Auth",
                    "JWT_DECODING_KEY is not set: tokens are checked with the built-in default key, which every "
                    "copy of kelv knows; set JWT_DECODING_KEY outside local development");
  }

  std::fputs("error: kelv-runtime cannot serve yet: only its configuration is available in this build\n", stderr);
  return 1;
}

}  // namespace kelv::runtime
