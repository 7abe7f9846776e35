/*
 * Makes version 7 UUIDs, a 48-bit millisecond time followed by random bits, and prints them. Ids
 * from new_v7 carry strictly increasing times within the process, kept so by one shared atomic;
 * v7_at takes the given time as it is and leaves that atomic alone.
 */
#include "kelv-pipeline/uuid.h"

#include <sys/random.h>

#include <atomic>
#include <random>

namespace kelv::pipeline {

namespace {

std::atomic<std::uint64_t> g_last_millis{0};

void fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // May deliver fewer bytes than asked for, hence the loop. An error ends it, and the rest comes
    // from std::random_device.
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done < n) {
    // getrandom is always there on the systems this runs on; keep the id unique all the same.
    std::random_device device;
    for (; done < n; ++done) out[done] = static_cast<std::uint8_t>(device());
  }
}

Uuid from_millis(std::uint64_t millis) {
  Uuid id;
  // Big-endian, so that ids sort by time as bytes and as text: i = 0 takes bits 40 to 47, i = 5
  // bits 0 to 7.
  for (int i = 0; i < 6; ++i) id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis >> (40 - 8 * i));
  fill_random(id.bytes.data() + 6, 10);
  // Must follow fill_random, which overwrites these bytes. A random 0xAB here becomes 0x7B, and
  // 0xFF in byte 8 becomes 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (id.bytes[6] & 0x0F));  // version 7
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));  // RFC 9562 variant
  return id;
}

}  // namespace

Uuid Uuid::v7_at(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return from_millis(static_cast<std::uint64_t>(millis < 0 ? 0 : millis));
}

Uuid Uuid::new_v7() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::uint64_t millis = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  std::uint64_t last = g_last_millis.load();
  for (;;) {
    // With last at 1000, a clock reading of 1000 or 990 gives 1001, and 1005 gives 1005. A failed
    // exchange reloads last, so the next round decides against the newer value.
    const std::uint64_t next = millis > last ? millis : last + 1;
    if (g_last_millis.compare_exchange_weak(last, next)) {
      millis = next;
      break;
    }
  }
  return from_millis(millis);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits and 4 dashes, grouped 8-4-4-4-12.
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace kelv::pipeline
