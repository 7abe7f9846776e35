// The two deploy endpoints.
//
// POST /kelv/deployandcache/application (the command-line tool's deploy pipeline): a JSON array
// of applications, each its metadata and its package with the WebAssembly binary. The road:
// authorisation, content type, declared length, `Kelv-Application-Name`, the body read frame by
// frame against the size limit, parsing, the organisation's limits and application count and
// the trigger limits for every application, deployment numbers, admission of every application
// (regions, identifier, version already active, trigger paths), the compile pass (trigger-kind
// switches, compilation off the request workers, the package as sent and the compiled package
// into the module cache), the recording in one transaction, the removal of the module the new
// build replaces, the success audit and "Ok".
//
// POST /kelv/deploy/application: the same road for metadata only (packages already in storage),
// without the compile pass and without a success audit.
//
// Every refusal after the authorisation is audited ("Deployment Denied" entry) before it is
// answered; an audit store that cannot keep the record only adds an ERROR event. The caller's
// organisation and project come only from the authorisation, never from the body.
//
// Thread safety: each call serves one request; the services decide what runs concurrently.
#pragma once

#include "kelv-deploy-road/services.h"
#include "net/http.h"

namespace kelv::runtime::deploy {

inline constexpr std::string_view kDeployAndCachePath = "/kelv/deployandcache/application";
inline constexpr std::string_view kDeployPath = "/kelv/deploy/application";

Task<net::http::Response> deploy_and_cache_application(net::http::Request& request, DeployServices& services);
Task<net::http::Response> deploy_application(net::http::Request& request, DeployServices& services);

// The request head as the audit records see it (header values copied in order).
kelv::audit::RequestHead request_head(const net::http::Request& request);

// A header's first value when it holds only tab and 0x20..0x7E; otherwise (or absent) none.
std::optional<std::string> visible_header(const net::http::Fields& headers, std::string_view name);
// An unsigned 64-bit decimal with at most one leading "+"; anything else (empty, overflow) none.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace kelv::runtime::deploy
