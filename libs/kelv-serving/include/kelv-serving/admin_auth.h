// Who may list the active routes: an access token of the platform's reserved organisation.
// Every refusal is audited (status Failure, severity Warning, a "login" entry; an expired token
// also an "expired" entry) before it is answered; a failed audit write is logged and changes
// nothing.
#pragma once

#include <optional>

#include "kelv-audit/request_audit.h"
#include "kelv-audit/store.h"
#include "net/http.h"

namespace kelv::runtime {

// None when accepted, else the refusal's answer.
std::optional<net::http::Response> authorize_admin_access(const kelv::audit::RequestHead& head,
                                                          kelv::audit::AuditStore& store);

}  // namespace kelv::runtime
