// Target triples (architecture, vendor, operating system, environment, binary format), parsed
// from and printed as their canonical hyphen-joined text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kelv-file/error.h"

namespace kelv::file {

class TargetTriple {
 public:
  // The three WASI generations this system builds: "wasm32-wasi", "wasm32-wasip1-wasm",
  // "wasm32-wasip2-wasm".
  static TargetTriple wasi();
  static TargetTriple wasip1();
  static TargetTriple wasip2();
  // The triple of the machine this program was built for (e.g. "x86_64-unknown-linux-gnu").
  static TargetTriple host();

  // Parses `arch[-vendor][-os][-env][-format]`. Every part must be one this parser knows; a
  // missing binary format takes the default of the architecture and system, so "wasm32-wasip2"
  // and "wasm32-wasip2-wasm" are the same triple. Fails with InvalidTargetTriple, its sentence
  // naming the bad part.
  static std::expected<TargetTriple, KelvFileError> parse(std::string_view text);

  // The canonical text; `parse(to_string())` gives the triple back.
  std::string to_string() const;

  const std::string& architecture() const noexcept { return architecture_; }
  const std::string& vendor() const noexcept { return vendor_; }
  const std::string& operating_system() const noexcept { return operating_system_; }
  const std::string& environment() const noexcept { return environment_; }
  const std::string& binary_format() const noexcept { return binary_format_; }

  bool operator==(const TargetTriple&) const = default;

 private:
  TargetTriple(std::string arch, std::string vendor, std::string os, std::string env, std::string format)
      : architecture_(std::move(arch)),
        vendor_(std::move(vendor)),
        operating_system_(std::move(os)),
        environment_(std::move(env)),
        binary_format_(std::move(format)) {}
  std::string architecture_;
  std::string vendor_;
  std::string operating_system_;
  std::string environment_;
  std::string binary_format_;
};

}  // namespace kelv::file
