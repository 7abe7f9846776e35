/*
 * Parses target triples from text and prints them back in a normal form. Parsing splits the text
 * at dashes and matches the parts against fixed lists in a set order, with everything after the
 * architecture optional. Parts left out become "unknown", except the binary format, which is
 * derived from the architecture and system. Printing leaves out what parsing would fill in again,
 * so the default rules of the two sides have to agree.
 */
#include "kelv-file/target_triple.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kelv::file {
namespace {

// The lists are matched exactly, including case. A name may stand in two of them, as "unknown" and
// "android" do; parse then gives it to the earlier position that is still open.
constexpr std::array kArchitectures = {
    "x86_64",   "i386",          "i586",        "i686",        "aarch64",     "aarch64_be", "arm",      "armeb",
    "armv5te",  "armv6",         "armv7",       "armv7a",      "armv7r",      "armv7s",     "thumbv6m", "thumbv7em",
    "thumbv7m", "thumbv8m.main", "riscv32",     "riscv32i",    "riscv32imac", "riscv32imc", "riscv64",  "riscv64gc",
    "powerpc",  "powerpc64",     "powerpc64le", "s390x",       "mips",        "mipsel",     "mips64",   "mips64el",
    "sparc",    "sparc64",       "sparcv9",     "loongarch64", "wasm32",      "wasm64",     "nvptx64",  "bpfel",
    "bpfeb",    "avr",           "msp430",      "hexagon",     "m68k"};
constexpr std::array kVendors = {"unknown",   "pc",  "apple",    "fortanix", "nvidia", "sun",      "uwp", "wrs",
                                 "espressif", "kmc", "nintendo", "sony",     "win7",   "unikraft", "esp"};
constexpr std::array kSystems = {"unknown", "none",    "linux",   "windows",    "darwin",  "macos",     "ios",
                                 "tvos",    "watchos", "freebsd", "netbsd",     "openbsd", "dragonfly", "android",
                                 "fuchsia", "illumos", "solaris", "redox",      "hermit",  "haiku",     "l4re",
                                 "aix",     "uefi",    "cuda",    "emscripten", "wasi",    "wasip1",    "wasip2",
                                 "vxworks", "nto",     "espidf",  "horizon",    "psp",     "vita",      "hurd"};
constexpr std::array kEnvironments = {"gnu",  "gnueabi",  "gnueabihf",  "gnux32", "gnuabi64", "gnullvm",
                                      "musl", "musleabi", "musleabihf", "msvc",   "android",  "androideabi",
                                      "eabi", "eabihf",   "sgx",        "uclibc", "macabi",   "sim",
                                      "ohos", "threads",  "newlib"};
constexpr std::array kFormats = {"elf", "coff", "macho", "wasm", "xcoff"};

template <std::size_t N>
bool known(const std::array<const char*, N>& list, std::string_view part) {
  return std::any_of(list.begin(), list.end(), [&](const char* k) { return part == k; });
}

bool is_wasm(std::string_view arch) {
  return arch == "wasm32" || arch == "wasm64";
}

// The binary format a system uses unless the triple says otherwise.
std::string_view system_format(std::string_view os) {
  if (os == "windows" || os == "uefi") return "coff";
  if (os == "darwin" || os == "macos" || os == "ios" || os == "tvos" || os == "watchos") return "macho";
  if (os == "aix") return "xcoff";
  return "elf";
}

// Filled in when a text leaves the format out.
std::string_view parse_default_format(std::string_view arch, std::string_view os) {
  return is_wasm(arch) ? "wasm" : system_format(os);
}

// Left out when printing: only where it is the long-established default, so that the newer WASI
// generations keep their explicit "-wasm" suffix.
std::string_view print_default_format(std::string_view arch, std::string_view os) {
  if (is_wasm(arch))
    return (os == "wasi" || os == "unknown" || os == "none" || os == "emscripten") ? "wasm" : "unknown";
  return system_format(os);
}

}  // namespace

// Prints as "wasm32-wasi": the unknown vendor and environment are dropped, and wasm is the default
// format for this system.
TargetTriple TargetTriple::wasi() {
  return TargetTriple("wasm32", "unknown", "wasi", "unknown", "wasm");
}
// Prints as "wasm32-wasip1-wasm", because the format of this system is always spelled out.
TargetTriple TargetTriple::wasip1() {
  return TargetTriple("wasm32", "unknown", "wasip1", "unknown", "wasm");
}
TargetTriple TargetTriple::wasip2() {
  return TargetTriple("wasm32", "unknown", "wasip2", "unknown", "wasm");
}

// The architecture is settled when the code is compiled; the other parts are fixed and do not
// depend on the running system.
TargetTriple TargetTriple::host() {
#if defined(__x86_64__)
  std::string arch = "x86_64";
#elif defined(__aarch64__)
  std::string arch = "aarch64";
#else
  std::string arch = "unknown";
#endif
  return TargetTriple(arch, "unknown", "linux", "gnu", "elf");
}

std::expected<TargetTriple, KelvFileError> TargetTriple::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Yields at least one part even for an empty text, so parts[0] below is valid. Doubled or
  // trailing dashes yield empty parts, which match no list and are refused.
  while (true) {
    std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (!known(kArchitectures, parts[0]))
    return std::unexpected(
        invalid_target_triple(fmt::format("Unrecognized architecture: `{}` in target triple `{}`", parts[0], text)));
  std::string arch(parts[0]), vendor = "unknown", os = "unknown", env = "unknown", format;
  // Each list gets one chance at the current part, and `i` advances only on a match. In
  // "x86_64-linux-gnu", "linux" is no vendor, so the vendor stays "unknown", "linux" becomes the
  // system and "gnu" the environment.
  std::size_t i = 1;
  if (i < parts.size() && known(kVendors, parts[i])) vendor = parts[i++];
  if (i < parts.size() && known(kSystems, parts[i])) os = parts[i++];
  if (i < parts.size() && known(kEnvironments, parts[i])) env = parts[i++];
  if (i < parts.size() && known(kFormats, parts[i])) format = parts[i++];
  // A part is left over if it is unknown or out of order: in "x86_64-gnu-linux", "gnu" is taken as
  // the environment, and "linux" then fits nothing.
  if (i < parts.size())
    return std::unexpected(
        invalid_target_triple(fmt::format("Unrecognized part: `{}` in target triple `{}`", parts[i], text)));
  // Has to wait until the system is known, since the default depends on it.
  if (format.empty()) format = parse_default_format(arch, os);
  return TargetTriple(std::move(arch), std::move(vendor), std::move(os), std::move(env), std::move(format));
}

std::string TargetTriple::to_string() const {
  std::string out = architecture_;
  // An unknown vendor is dropped for wasm only. Elsewhere it is printed, so "x86_64-linux-gnu"
  // comes back as "x86_64-unknown-linux-gnu".
  if (!(vendor_ == "unknown" && is_wasm(architecture_))) out += "-" + vendor_;
  // The system is printed even when unknown, so "wasm32" alone becomes "wasm32-unknown". Parsing
  // that takes "unknown" as the vendor and still gives the same triple.
  out += "-" + operating_system_;
  if (environment_ != "unknown") out += "-" + environment_;
  if (binary_format_ != print_default_format(architecture_, operating_system_)) out += "-" + binary_format_;
  return out;
}

}  // namespace kelv::file
