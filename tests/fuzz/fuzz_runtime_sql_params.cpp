// Parameters a guest hands to runtime-sql `query`/`execute`: any list of named values, arrays and
// objects as arbitrary JSON text, is bound or refused with ValueConversionFailed; nothing crashes.
// The input is read as a little program: each value takes a kind byte, a name and a payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kelv-db/sql_service.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // A length-prefixed text (one byte of length).
  std::string text() {
    std::size_t len = byte();
    if (len > n) len = n;
    std::string out(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return out;
  }
  template <class T>
  T word() {
    T v{};
    std::size_t len = n < sizeof v ? n : sizeof v;
    std::memcpy(&v, p, len);
    p += len;
    n -= len;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelv::db::SqlNumber;
  using kelv::db::SqlValue;
  Reader r{data, size};
  kelv::db::SqlParams params;
  while (!r.empty() && params.size() < 64) {
    const std::uint8_t kind = r.byte();
    std::string name = r.text();
    SqlValue v;
    switch (kind % 8) {
      case 0: v = SqlValue::null(); break;
      case 1: v = SqlValue::of_bool(r.byte() & 1); break;
      case 2: v = SqlValue::of_number(SqlNumber::signed64(r.word<std::int64_t>())); break;
      case 3: v = SqlValue::of_number(SqlNumber::unsigned64(r.word<std::uint64_t>())); break;
      case 4: v = SqlValue::of_number(SqlNumber::float64(r.word<double>())); break;
      case 5: v = SqlValue::str(r.text()); break;
      case 6: v = SqlValue::array(r.text()); break;
      default: v = SqlValue::object(r.text()); break;
    }
    params.emplace_back(std::move(name), std::move(v));
  }
  auto bound = kelv::db::parse_parameters(params);
  if (!bound) (void)bound.error().display();
  return 0;
}
