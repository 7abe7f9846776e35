// Who may call the deploy endpoints: a deployment token, and the organisation and project the
// request names being the token's organisation (byte for byte) and one of its projects.
//
// Every refusal is audited (status Failure, severity Warning, a "login" entry; an expired token
// also an "expired" entry) before it is answered; a failed audit write is logged and changes
// nothing. An accepted call writes no audit record: the endpoints record their own outcome.
#pragma once

#include <memory>
#include <variant>

#include "kelv-audit/request_audit.h"
#include "kelv-audit/store.h"
#include "kelv-deploy-road/services.h"
#include "net/http.h"

namespace kelv::runtime::deploy {

// The accepted call, or the answer to a refused one (already audited). `store` keeps the refusal
// records; the check itself is synchronous apart from that write.
std::variant<AuthorizedDeployment, net::http::Response> authorize_deployment(const kelv::audit::RequestHead& head,
                                                                             kelv::audit::AuditStore& store);

}  // namespace kelv::runtime::deploy
