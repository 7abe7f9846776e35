// The small value types of the runtime configuration: storage layers, the telemetry protocol,
// where a value came from, and a value tagged with its origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelv::runtime_conf {

// A storage layer of the module cache and of deployed packages.
// Two text forms: the command-line/display form ("Filesystem") and the file/stored form
// ("FileSystem"); both name the same variant.
enum class Layer : std::uint8_t { Memory = 0, FileSystem = 1, S3 = 2, Azure = 3 };

std::string_view display_text(Layer layer) noexcept;  // "Memory", "Filesystem", "S3", "Azure"
std::string_view file_text(Layer layer) noexcept;     // "Memory", "FileSystem", "S3", "Azure"
std::optional<Layer> layer_from_display_text(std::string_view text) noexcept;
std::optional<Layer> layer_from_file_text(std::string_view text) noexcept;

// Transport of the telemetry export.
enum class OpenTelemetryEndpoint : std::uint8_t { Grpc = 0, Http = 1, Debug = 2 };

std::string_view display_text(OpenTelemetryEndpoint protocol) noexcept;  // "grpc", "http", "debug"
std::string_view file_text(OpenTelemetryEndpoint protocol) noexcept;     // "Grpc", "Http", "Debug"
std::optional<OpenTelemetryEndpoint> protocol_from_display_text(std::string_view text) noexcept;
std::optional<OpenTelemetryEndpoint> protocol_from_file_text(std::string_view text) noexcept;

// Where one effective value came from.
enum class ConfigSource : std::uint8_t { Default = 0, Toml = 1, Args = 2 };

// "Default", "Configuration-file", "Argument/Environment".
std::string_view display_text(ConfigSource source) noexcept;
// "Default", "Toml", "Args" (the stored form).
std::string_view variant_name(ConfigSource source) noexcept;

// One effective configuration value and its origin.
template <class T>
struct Tracked {
  T value{};
  ConfigSource source = ConfigSource::Default;
  friend bool operator==(const Tracked&, const Tracked&) = default;
};

}  // namespace kelv::runtime_conf
