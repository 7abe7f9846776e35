// The claims of a platform token (access, deployment and refresh tokens), read strictly from the
// JSON payload: exact keys, unknown keys skipped, a key given twice refused, every required field
// present, integers without fraction or exponent, UUIDs in one of their text forms. A record may
// also be given as a JSON array of its field values in declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelv-oauth2/error.h"
#include "kelv-oauth2/uuid.h"

namespace kelv::oauth2 {

struct Host {
  std::string domain;
  std::uint16_t port = 0;
  friend bool operator==(const Host&, const Host&) = default;
};

struct Project {
  std::optional<Host> host;
  std::string project_id;  // compared byte for byte, never parsed
  std::string name;
  std::vector<std::string> regions;
  friend bool operator==(const Project&, const Project&) = default;
};

struct Organization {
  Host host;
  std::string organization_id;  // compared byte for byte, never parsed
  std::string name;
  std::vector<Project> projects;
  std::vector<std::string> claims;
  friend bool operator==(const Organization&, const Organization&) = default;
};

struct Claims {
  std::string aud;
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  Uuid sub;
  std::optional<Uuid> session_id;
  std::optional<Uuid> api_key_id;
  std::vector<Organization> organizations;
  friend bool operator==(const Claims&, const Claims&) = default;
};

enum class TokenKind : std::uint8_t { Deployment = 0, Access = 1, Refresh = 2 };

// The audience text of a kind: "deployment", "access", "refresh".
std::string_view token_kind_text(TokenKind kind) noexcept;

// Nesting allowed in a claims payload; a well-formed payload needs 5 levels.
inline constexpr int kMaxClaimsDepth = 16;

// Reads the decoded payload bytes. The error is InvalidClaims with a diagnostic text (never shown
// to clients).
std::expected<Claims, OAuth2Error> read_claims(std::string_view payload_json);

// The JSON object form of the claims (what the command-line tool signs).
nlohmann::ordered_json claims_to_json(const Claims& claims);

}  // namespace kelv::oauth2
