// What the deploy endpoints answer when they refuse a request: the status and body the client
// gets, the "Deployment Denied" entry of the refusal's audit record and the ERROR event logged
// before that record, plus the texts built from values that several checks share.
//
// The texts are part of the runtime's HTTP interface (the command-line tool shows them to users
// and scripts match them), so they are kept exactly as clients know them, spelling included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::runtime::deploy {

// The two deploy endpoints share one road; where they differ, the road asks which one it is.
enum class Endpoint : std::uint8_t {
  DeployAndCache,  // POST /kelv/deployandcache/application: metadata and packages, compiled here
  Deploy,          // POST /kelv/deploy/application: metadata only, packages already in storage
};

inline constexpr std::string_view kDeployAndCacheTarget =
    "kelv_runtime::services::handlers::deploy_and_cache_application_handler";
inline constexpr std::string_view kDeployTarget = "kelv_runtime::services::handlers::deploy_application_handler";

// The log target and the span name of an endpoint.
std::string_view log_target(Endpoint endpoint) noexcept;
std::string_view span_name(Endpoint endpoint) noexcept;

// Which fields the ERROR event before a refusal's audit carries besides `message`.
enum class EventFields : std::uint8_t {
  Full,                // organization_id and application_name
  OrganizationOnly,    // organization_id
  MessageOnly,         // nothing else
};

struct Refusal {
  unsigned status = 500;
  std::string body;
  std::string entry;                  // the "Deployment Denied" value of the audit record
  std::optional<std::string> event;   // logged at ERROR before the audit, when set
  EventFields event_fields = EventFields::Full;
  bool unsupported_media_type = false;  // answered by the content-type refusal helper

  // A refusal whose entry is its body and that logs nothing first.
  static Refusal plain(unsigned status, std::string body);
  // A refusal whose entry is its body and that logs `event` first.
  static Refusal logged(unsigned status, std::string body, std::string event,
                        EventFields fields = EventFields::Full);
  bool operator==(const Refusal&) const = default;
};

// "Application is too large too deploy, max size for application and metadata is: {mib}mb"
std::string too_large_text(std::uint64_t max_deploy_size_mib);
// "Maximum-number of applications reached `{N}`." with the braces kept around the number.
std::string application_count_text(std::uint16_t max_number_of_applications);
// "Invalid triggers configuration: `{text}`."
std::string trigger_text(std::string_view text);
// The region refusal; the two endpoints word it differently ("form" / "from").
std::string region_text(Endpoint endpoint, std::string_view region);
// The 409 answer to a build that is already active; ends with a full stop and a space.
std::string already_deployed_text(std::string_view name, std::string_view version, std::string_view hash);
// "Trigger paths is already in use: " followed by the conflict listing.
std::string path_in_use_text(std::string_view conflicts);

inline constexpr std::string_view kNoApplicationProvided = "No application provided";

}  // namespace kelv::runtime::deploy
