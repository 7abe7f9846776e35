// The per-instance WASI objects (streams, pollables, errors) shared by the host interfaces that
// hand out wasi:io resources: WASI itself, wasi:http bodies and the TLS client's streams.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "wasm/component/wasi.h"

namespace wasm::component {

struct Stream {
  enum class Kind : std::uint8_t { Input, Output, Pollable, Error, Terminal, TcpSocket, ResolveStream, UdpSocket, IncomingDatagrams, OutgoingDatagrams } kind = Kind::Input;
  // Output: which standard stream it is (0: neither, 1: stdout, 2: stderr), so the guest's flush
  // reaches the configuration's flush hook of that stream.
  std::uint8_t cli_output = 0;
  std::vector<std::uint8_t> data;  // Input: unread bytes
  std::size_t pos = 0;
  StreamSource source;             // Input fed by the host (instead of `data`)
  std::function<void(std::span<const std::uint8_t>)> sink;                  // Output
  std::function<void(CallContext&, std::span<const std::uint8_t>)> sink_cx;  // Output that may park the guest
  void put(CallContext& cx, std::span<const std::uint8_t> bytes) const {
    if (sink_cx) sink_cx(cx, bytes);
    else if (sink) sink(bytes);
  }
  StreamWriter writer;             // Output that can end or fail
  // Input/Output fed by the host: whether an operation would make progress now. Pollable: the
  // readiness of the stream it was subscribed from (unset: the deadline decides).
  std::function<bool()> ready;
  std::uint64_t deadline_ns = 0;  // Pollable: monotonic instant (0: ready)
  std::string message;            // Error
  // Output fed by the host that holds bytes back: whether all written bytes went out (the
  // blocking writes and flushes wait for it).
  std::function<bool()> flushed;
  // Output fed by the host with bounded room: what check-write offers (unset: 1 MiB).
  std::function<std::uint64_t()> room;
  std::shared_ptr<void> object;   // sockets, datagram streams, lookups: the host object behind the handle
};

struct WasiState {
  WasiConfig config;
  std::map<std::uint32_t, Stream> objects;
  std::uint32_t next = 1;
  // Made and seeded on first use: seeding fills kilobytes of state, which an instance that never
  // asks for insecure random bytes (most of them) should not pay for; and held apart, so that the
  // state made for every instance stays a small allocation (one of over a kilobyte makes the
  // allocator consolidate its free lists first, once per request).
  std::unique_ptr<std::mt19937_64> insecure_rng;
  std::uint64_t insecure() {
    if (!insecure_rng) insecure_rng = std::make_unique<std::mt19937_64>(0x6b656c76);
    return (*insecure_rng)();
  }

  std::uint32_t add(Stream s) {
    objects[next] = std::move(s);
    return next++;
  }
  Stream* get(std::uint32_t rep) {
    auto it = objects.find(rep);
    return it == objects.end() ? nullptr : &it->second;
  }
};

// The instance's WASI state (created empty for an instance instantiated without it).
WasiState& wasi_state(CallContext& cx);

// One non-blocking read of an input stream / write to an output stream (an empty span asks for
// the stream's state only).
StreamIo stream_read(CallContext& cx, Stream& s, std::uint64_t max);
StreamIo stream_write(CallContext& cx, Stream& s, std::span<const std::uint8_t> bytes);
// Whether a read or write of the stream would make progress without waiting.
bool stream_ready(const Stream& s);

// Waits (parking the guest) until `ready` says yes; false when the store was interrupted.
bool wasi_wait_until(CallContext& cx, std::function<bool()> ready);

// The wasi:sockets interfaces (sockets.cpp).
void add_sockets(Linker& linker, const std::string& version);

// A wasi:io error object carrying `message` (its debug string).
std::uint32_t wasi_new_error(CallContext& cx, std::string message);

// The bytes of a `list<u8>` value, whichever form the lowering gave it (packed text or items).
inline std::vector<std::uint8_t> bytes_of(const Val& list) {
  if (list.items.empty()) return {list.str.begin(), list.str.end()};
  std::vector<std::uint8_t> out;
  out.reserve(list.items.size());
  for (const auto& b : list.items) out.push_back(static_cast<std::uint8_t>(b.bits));
  return out;
}

}  // namespace wasm::component
