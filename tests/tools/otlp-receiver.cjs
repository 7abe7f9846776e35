// A reference OTLP receiver for the tests: OTLP/gRPC (on @grpc/grpc-js) and OTLP/HTTP with
// protobuf bodies, both decoding with the OpenTelemetry JS project's generated message classes
// (@opentelemetry/otlp-transformer). It prints one JSON line when listening:
//   {"grpc": <port>, "http": <port>}
// and then one JSON line per export it receives:
//   {"via": "grpc"|"http", "signal": "logs"|"metrics"|"traces", "metadata": {...}, "request": {...}}
// where `request` is the decoded message (64-bit numbers as decimal texts, bytes as base64).
// Usage: node otlp-receiver.cjs   (NODE_PATH must point at tests/tools/node_modules)
'use strict';
const grpc = require('@grpc/grpc-js');
const http = require('http');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const C = root.opentelemetry.proto.collector;
const signals = {
  logs: { service: 'opentelemetry.proto.collector.logs.v1.LogsService', req: C.logs.v1.ExportLogsServiceRequest,
          res: C.logs.v1.ExportLogsServiceResponse },
  metrics: { service: 'opentelemetry.proto.collector.metrics.v1.MetricsService',
             req: C.metrics.v1.ExportMetricsServiceRequest, res: C.metrics.v1.ExportMetricsServiceResponse },
  traces: { service: 'opentelemetry.proto.collector.trace.v1.TraceService', req: C.trace.v1.ExportTraceServiceRequest,
            res: C.trace.v1.ExportTraceServiceResponse },
};

function report(via, signal, metadata, message) {
  const request = signals[signal].req.toObject(message, { longs: String, bytes: String, enums: Number });
  process.stdout.write(JSON.stringify({ via, signal, metadata, request }) + '\n');
}

const server = new grpc.Server();
for (const [signal, s] of Object.entries(signals)) {
  const definition = {
    Export: {
      path: `/${s.service}/Export`,
      requestStream: false,
      responseStream: false,
      requestSerialize: (m) => Buffer.from(s.req.encode(m).finish()),
      requestDeserialize: (b) => s.req.decode(b),
      responseSerialize: (m) => Buffer.from(s.res.encode(m).finish()),
      responseDeserialize: (b) => s.res.decode(b),
    },
  };
  server.addService(definition, {
    Export: (call, callback) => {
      const metadata = {};
      for (const [k, v] of Object.entries(call.metadata.getMap())) metadata[k] = String(v);
      report('grpc', signal, metadata, call.request);
      callback(null, s.res.create({}));
    },
  });
}

const paths = { '/v1/logs': 'logs', '/v1/metrics': 'metrics', '/v1/traces': 'traces' };
const web = http.createServer((req, res) => {
  const signal = paths[req.url];
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method !== 'POST' || !signal) {
      res.writeHead(404);
      res.end();
      return;
    }
    let message;
    try {
      message = signals[signal].req.decode(Buffer.concat(chunks));
    } catch (e) {
      res.writeHead(400);
      res.end(String(e));
      return;
    }
    const metadata = {};
    for (const [k, v] of Object.entries(req.headers)) metadata[k] = String(v);
    report('http', signal, metadata, message);
    res.writeHead(200, { 'content-type': 'application/x-protobuf' });
    res.end(Buffer.from(signals[signal].res.encode(signals[signal].res.create({})).finish()));
  });
});

server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, grpcPort) => {
  if (err) {
    console.error(err);
    process.exit(1);
  }
  web.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ grpc: grpcPort, http: web.address().port }) + '\n');
  });
});
process.stdin.on('end', () => process.exit(0));  // ends with the test that started it
process.stdin.resume();
