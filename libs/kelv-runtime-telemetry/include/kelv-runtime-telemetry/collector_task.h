// The task of the local telemetry collector: serves it on the host and port of `traces-endpoint`,
// in the protocol the exporters are set to (`grpc`; `http`: OTLP/HTTP; `debug` sends nothing, so
// gRPC is served), until the token is cancelled, then stops accepting and finishes the calls in
// progress.
//
// The credentials every export must carry are those of the kept telemetry configuration
// (`telemetry_config`, set right after this task starts; calls that come before are refused). A
// collector reachable beyond this host without credentials is a WARN at its start.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kelv-db/pool.h"
#include "kelv-runtime-local-telemetry/collector.h"
#include "net/cancel.h"

namespace kelv::runtime::otel {

boost::asio::awaitable<std::expected<void, kelv::local_telemetry::CollectorError>> run_telemetry_collector(
    std::string traces_endpoint, kelv::runtime_conf::OpenTelemetryEndpoint protocol, net::CancelToken token, std::shared_ptr<kelv::db::pool::runtime::RuntimePool> pool,
    bool verbose);

}  // namespace kelv::runtime::otel
