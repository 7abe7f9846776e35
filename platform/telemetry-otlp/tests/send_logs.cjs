// Sends two log records to an OTLP/gRPC receiver with the npm exporter, then exits.
// Usage: node send_logs.cjs PORT   (NODE_PATH must point at tests/tools/node_modules)
const { LoggerProvider, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { OTLPLogExporter } = require('@opentelemetry/exporter-logs-otlp-grpc');
const { SeverityNumber } = require('@opentelemetry/api-logs');

async function main() {
  const exporter = new OTLPLogExporter({ url: `http://127.0.0.1:${process.argv[2]}` });
  const provider = new LoggerProvider({ processors: [new SimpleLogRecordProcessor(exporter)] });
  const logger = provider.getLogger('npm-peer', '1.0.0');
  logger.emit({ severityNumber: SeverityNumber.WARN, severityText: 'WARN', body: 'hello from node',
                attributes: { app_id: 'a1', count: 3 } });
  logger.emit({ severityNumber: SeverityNumber.ERROR, severityText: 'ERROR', body: 'second record' });
  await provider.forceFlush();
  await provider.shutdown();
}
main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
