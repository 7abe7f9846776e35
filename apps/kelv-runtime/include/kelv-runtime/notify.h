// Readiness notification to a service manager (Type=notify units): "READY=1" once the runtime
// listens, "STOPPING=1" when it begins to shut down. Without $NOTIFY_SOCKET nothing is sent.
#pragma once

#include <string_view>

namespace kelv::runtime {

// Sends `state` as one datagram to $NOTIFY_SOCKET (a path, or "@name" for an abstract socket).
// Returns false when the variable is unset or the datagram could not be sent.
bool notify_service_manager(std::string_view state);

}  // namespace kelv::runtime
