// Sends logs and metrics to an OTLP receiver with the npm exporters, then exits.
// Usage: node otlp-send.cjs [--http [--gzip]] PORT [API_KEY API_SECRET]
//   (NODE_PATH: tests/tools/node_modules). Without --http: OTLP/gRPC; with it: OTLP/HTTP (JSON
//   bodies, gzip-compressed with --gzip), credentials as request headers.
// Exit status 0 when both exports were accepted, 2 when the receiver refused them.
'use strict';
const grpc = require('@grpc/grpc-js');
const { LoggerProvider, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { MeterProvider, PeriodicExportingMetricReader } = require('@opentelemetry/sdk-metrics');
const { SeverityNumber } = require('@opentelemetry/api-logs');
const { ExportResultCode } = require('@opentelemetry/core');

async function main() {
  const flags = process.argv.slice(2).filter((a) => a.startsWith('--'));
  const [port, key, secret] = process.argv.slice(2).filter((a) => !a.startsWith('--'));
  const http = flags.includes('--http');
  let OTLPLogExporter, OTLPMetricExporter, logOptions, metricOptions;
  if (http) {
    ({ OTLPLogExporter } = require('@opentelemetry/exporter-logs-otlp-http'));
    ({ OTLPMetricExporter } = require('@opentelemetry/exporter-metrics-otlp-http'));
    const headers = {};
    if (key) headers['x-api-key'] = key;
    if (secret) headers['x-api-secret'] = secret;
    const common = { headers, compression: flags.includes('--gzip') ? 'gzip' : 'none' };
    logOptions = { ...common, url: `http://127.0.0.1:${port}/v1/logs` };
    metricOptions = { ...common, url: `http://127.0.0.1:${port}/v1/metrics` };
  } else {
    ({ OTLPLogExporter } = require('@opentelemetry/exporter-logs-otlp-grpc'));
    ({ OTLPMetricExporter } = require('@opentelemetry/exporter-metrics-otlp-grpc'));
    const metadata = new grpc.Metadata();
    if (key) metadata.set('x-api-key', key);
    if (secret) metadata.set('x-api-secret', secret);
    logOptions = metricOptions = { url: `http://127.0.0.1:${port}`, metadata };
  }

  const logExporter = new OTLPLogExporter(logOptions);
  let logResult;
  const exportLogs = logExporter.export.bind(logExporter);
  logExporter.export = (records, done) => exportLogs(records, (r) => { logResult = r; done(r); });
  const logs = new LoggerProvider({ processors: [new SimpleLogRecordProcessor(logExporter)] });
  const logger = logs.getLogger('npm-peer', '1.0.0');
  logger.emit({ severityNumber: SeverityNumber.WARN, severityText: 'WARN', body: 'hello from node',
                attributes: { app_id: 'org1:proj1:shop:1.0.0:kelv-localhost:pipe:3:hash1::', req_id: 42, n: 3 } });
  await logs.forceFlush();
  await logs.shutdown();

  const metricExporter = new OTLPMetricExporter(metricOptions);
  let metricResult;
  const exportMetrics = metricExporter.export.bind(metricExporter);
  metricExporter.export = (m, done) => exportMetrics(m, (r) => { metricResult = r; done(r); });
  const reader = new PeriodicExportingMetricReader({ exporter: metricExporter, exportIntervalMillis: 60000 });
  const meters = new MeterProvider({ readers: [reader] });
  const counter = meters.getMeter('npm-meter').createCounter('requests', { unit: '1', description: 'requests' });
  counter.add(5, { organization_id: 'org1', project_id: 'proj1', application: 'shop', layer: 'Memory' });
  counter.add(2.6, { organization_id: 'org1', project_id: 'proj1', application: 'shop', layer: 'Memory' });
  await meters.forceFlush();
  await meters.shutdown();
  const ok = (r) => r && r.code === ExportResultCode.SUCCESS;
  process.stdout.write(JSON.stringify({ logs: ok(logResult), metrics: ok(metricResult) }) + '\n');
  process.exit(ok(logResult) && ok(metricResult) ? 0 : 2);
}
main().catch((e) => { console.error(e); process.exit(1); });
