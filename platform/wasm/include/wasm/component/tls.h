// The draft TLS client interface `wasi:tls/types@0.2.0-draft` for components: a guest hands
// the host the two wasi:io streams of a connection it opened and gets back a client connection
// and a plaintext input and output stream over it.
//
//   wasm::component::Linker linker;
//   wasm::component::add_wasi(linker);
//   if (auto tls = wasm::component::add_wasi_tls(linker); !tls) ...   // system trust store
//
// The server's certificate is always verified, against the trust store and the server name the
// guest gives (SNI and host-name check); a failed handshake reaches the guest as the interface's
// error (a wasi:io error whose debug string says why), never as a trap.
#pragma once

#include <expected>
#include <string>

#include "wasm/component/runtime.h"

namespace wasm::component {

struct TlsOptions {
  // A PEM file of certificate authorities to trust instead of the system's (a private CA, tests).
  std::string ca_file;
};

// The interface's name as guests import it.
inline constexpr const char* kWasiTlsInterface = "wasi:tls/types@0.2.0-draft";

// Adds `wasi:tls/types@0.2.0-draft` to `linker`. Without a CA file every linker shares one
// client context of the process (system trust store). Fails when the CA file cannot be loaded.
std::expected<void, ComponentError> add_wasi_tls(Linker& linker, const TlsOptions& options = {});

}  // namespace wasm::component
