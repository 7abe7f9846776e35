/*
 * Converts configuration enums to fixed spellings and back, and turns a size in MiB into bytes.
 * The reverse lookups hold no strings of their own: they run the forward function over a list of
 * candidates and compare, so a spelling is changed in one place. The returned views point at
 * string literals and never expire.
 */
#include "kelv-runtime-conf/values.h"

#include <limits>

#include "kelv-runtime-conf/config.h"

namespace kelv::runtime_conf {

std::string_view display_text(Layer layer) noexcept {
  switch (layer) {
    case Layer::Memory:
      return "Memory";
    case Layer::FileSystem:
      return "Filesystem";
    case Layer::S3:
      return "S3";
    case Layer::Azure:
      return "Azure";
  }
  // Reached only when the value matches no case above, for instance after a cast from an integer.
  return "";
}

// FileSystem alone differs between the two spellings: "FileSystem" here, "Filesystem" in
// display_text.
std::string_view file_text(Layer layer) noexcept {
  return layer == Layer::FileSystem ? std::string_view("FileSystem") : display_text(layer);
}

std::optional<Layer> layer_from_display_text(std::string_view text) noexcept {
  // A layer left out of this list can't be parsed, even if display_text knows it. The match is
  // exact, so "memory" gives nullopt.
  for (Layer l : {Layer::FileSystem, Layer::Memory, Layer::S3, Layer::Azure}) {
    if (display_text(l) == text) return l;
  }
  return std::nullopt;
}

std::optional<Layer> layer_from_file_text(std::string_view text) noexcept {
  for (Layer l : {Layer::Memory, Layer::FileSystem, Layer::S3, Layer::Azure}) {
    if (file_text(l) == text) return l;
  }
  return std::nullopt;
}

std::string_view display_text(OpenTelemetryEndpoint p) noexcept {
  switch (p) {
    case OpenTelemetryEndpoint::Grpc:
      return "grpc";
    case OpenTelemetryEndpoint::Http:
      return "http";
    case OpenTelemetryEndpoint::Debug:
      return "debug";
  }
  return "";
}

std::string_view file_text(OpenTelemetryEndpoint p) noexcept {
  switch (p) {
    case OpenTelemetryEndpoint::Grpc:
      return "Grpc";
    case OpenTelemetryEndpoint::Http:
      return "Http";
    case OpenTelemetryEndpoint::Debug:
      return "Debug";
  }
  return "";
}

std::optional<OpenTelemetryEndpoint> protocol_from_display_text(std::string_view text) noexcept {
  for (auto p : {OpenTelemetryEndpoint::Debug, OpenTelemetryEndpoint::Grpc, OpenTelemetryEndpoint::Http}) {
    if (display_text(p) == text) return p;
  }
  return std::nullopt;
}

std::optional<OpenTelemetryEndpoint> protocol_from_file_text(std::string_view text) noexcept {
  for (auto p : {OpenTelemetryEndpoint::Grpc, OpenTelemetryEndpoint::Http, OpenTelemetryEndpoint::Debug}) {
    if (file_text(p) == text) return p;
  }
  return std::nullopt;
}

std::string_view display_text(ConfigSource source) noexcept {
  switch (source) {
    case ConfigSource::Default:
      return "Default";
    case ConfigSource::Toml:
      return "Configuration-file";
    case ConfigSource::Args:
      return "Argument/Environment";
  }
  return "";
}

std::string_view variant_name(ConfigSource source) noexcept {
  switch (source) {
    case ConfigSource::Default:
      return "Default";
    case ConfigSource::Toml:
      return "Toml";
    case ConfigSource::Args:
      return "Args";
  }
  return "";
}

// Saturates instead of wrapping. The largest input that is multiplied is 17592186044415 (2^44 -
// 1); 17592186044416 would overflow, so it yields the uint64 maximum.
std::uint64_t max_deploy_size_bytes(std::uint64_t mib) noexcept {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return mib > kMax / kMiB ? kMax : mib * kMiB;
}

}  // namespace kelv::runtime_conf
