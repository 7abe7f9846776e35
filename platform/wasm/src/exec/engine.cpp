/*
 * Supplies the engine's settings, a fresh default-constructed `EngineSettings` per call.
 */
#include "wasm/engine.h"

namespace wasm {

EngineSettings engine_config() { return EngineSettings{}; }

}  // namespace wasm
