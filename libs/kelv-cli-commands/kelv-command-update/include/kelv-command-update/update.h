// `kelv update`: replaces the tool and the local runtime with a newer signed release.
//
// Releases come from the source in KELV_UPDATE_SOURCE:
//   s3://<bucket>/<prefix>?endpoint=<url>&region=<region>   objects kelv-<version>-x86_64-linux.zip
//                                                           and kelv-<version>-x86_64-linux.zip.sig
//   gitlab:<api url>/projects/<id>                          the project's releases, whose asset
//                                                           links carry the same two names
// The highest version above ours is chosen. Nothing downloaded is used before its Ed25519
// signature checks out against the key compiled into this build (no key: no update), the
// archive's VERSION entry names the chosen version, and every entry is a plain file at a safe
// path within the size limit. Only `kelv` and `kelv-runtime` are taken out of it; each replaces
// its target by writing beside it and renaming.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/semver.h"

namespace kelv::update {

enum class UpdateErrorCode : std::uint8_t {
  NoSource,        // no KELV_UPDATE_SOURCE
  InvalidSource,   // a source text of no known form
  NoKey,           // this build carries no update key
  MissingAuthKey,  // "Updating from Gitlab requires a provided auth-key"
  Download,        // the release source could not be read
  BadSignature,
  BadArchive,  // not a readable archive, unsafe entry, missing binary, over the size limit
  VersionMismatch,
  Io,  // replacing a binary failed
};
std::string_view debug_name(UpdateErrorCode code) noexcept;
using UpdateError = support::Error<UpdateErrorCode>;
template <class T = void>
using UpdateResult = std::expected<T, UpdateError>;

inline constexpr std::uint64_t kMaxBinaryBytes = 512ull << 20;

struct UpdateSettings {
  std::string source;
  std::string public_key_hex;  // raw Ed25519 public key, 64 hex digits
  support::semver::Version current;
  std::filesystem::path cli_path;      // the running tool
  std::filesystem::path runtime_path;  // KELV_HOME/bin/kelv-runtime
  std::optional<std::string> auth_key;
  bool verbose = false;
};

// One release a source offers.
struct Release {
  support::semver::Version version;
  std::string name;          // the archive's name
  std::string archive_url;   // shown to people: never holds a credential
  std::string signature_url;
};

// "kelv-<version>-x86_64-linux.zip" -> the version.
std::optional<support::semver::Version> archive_version(std::string_view file_name);
std::string archive_name(const support::semver::Version& version);

// The highest release above `current`, none when we are up to date.
std::optional<Release> choose_release(const std::vector<Release>& releases, const support::semver::Version& current);

// The signature is 64 raw bytes, or their base64 text.
UpdateResult<> verify_signature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                                std::string_view public_key_hex);

struct ReleaseBinaries {
  std::vector<std::uint8_t> kelv;
  std::vector<std::uint8_t> runtime;
};
UpdateResult<ReleaseBinaries> read_release_archive(std::span<const std::uint8_t> zip,
                                                   const support::semver::Version& version);

// The whole command; prints its progress on standard output.
UpdateResult<> update(const UpdateSettings& settings);

}  // namespace kelv::update
