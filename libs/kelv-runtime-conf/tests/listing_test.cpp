// The start-up listing's exact texts, with styling off and on, the masking of every secret, and
// the stored node record.
#include "kelv-runtime-conf/listing.h"

#include <gtest/gtest.h>

#include "kelv-runtime-conf/load.h"
#include "support/term.h"

namespace kelv::runtime_conf {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TrackedRuntimeConfig loaded(std::vector<std::string> args, Vars vars = {}) {
  vars.emplace("KELV_CUSTOM_USER_HOME", "/h");
  MapEnvironment env(vars);
  auto cfg = load_runtime_config(args, env);
  EXPECT_TRUE(cfg) << cfg.error().err;
  return cfg ? *cfg : TrackedRuntimeConfig{};
}

struct StylingOff {
  StylingOff() { support::term::set_styling(false); }
};

TEST(Listing, DefaultsExactly) {
  StylingOff off;
  auto cfg = loaded({"--node-id", "0190a6f2-1c2b-7d3e-8f40-123456789abc"});
  const std::string expected =
      "\n"
      "\u2699\ufe0f   No configuration file found [Default]\n"
      "\n"
      "§ Server Settings\n"
      "  • host: 127.0.0.1 (Default)\n"
      "  • port: 3000 (Default)\n"
      "  • node-id: 0190a6f2-1c2b-7d3e-8f40-123456789abc (Argument/Environment)\n"
      "  • region: kelv-localhost (Default)\n"
      "  • architecture: x86_64-linux-unix (Default)\n"
      "  • runtime-pool-size: 10 (Default)\n"
      "  • deploy-layer: Filesystem (Default)\n"
      "  • target-triple: x86_64-unknown-linux-gnu (Default)\n"
      "  • domain: 127.0.0.1 (Default)\n"
      "  • request-timeout: 30 seconds (Default)\n"
      "  • max-active-cronjobs: 3 (Default)\n"
      "  • max-active-long-running: 3 (Default)\n"
      "  • load-background-work-every-x-second: 10 seconds (Default)\n"
      "  • clean-up-background-work-every-x-second: 60 seconds (Default)\n"
      "  • runtime-version: 1.3.2 (Default)\n"
      "  • trigger-refresh-every-x-seconds 2 seconds (Default)\n"
      "  • remove-deleted-applications-every-x-seconds 60 seconds (Default)\n"
      "  • allow-wasi-sockets false (Default)\n"
      "  • server-domains [] (Default)\n"
      "  • max-active-jobs: 3 (Default)\n"
      "\n"
      "§ Telemetry Settings\n"
      "  • metrics-endpoint: http://127.0.0.1:50051 (Default)\n"
      "  • traces-endpoint: http://127.0.0.1:50051 (Default)\n"
      "  • logs-endpoint: http://127.0.0.1:50051 (Default)\n"
      "  • api-key: None (Default)\n"
      "  • api-secret: None (Default)\n"
      "  • timeout: 4 (Default)\n"
      "  • protocol: grpc (Default)\n"
      "  • metrics-reader-duration: 10 (Default)\n"
      "\n"
      "§ Database Settings\n"
      "  • app-db-conn: rocksdb:///h/.kelv/db-v2 (Default)\n"
      "  • app-db-capacity: 20 (Default)\n"
      "  • app-db-namespace: vesk (Default)\n"
      "  • app-db-name: kelv (Default)\n"
      "  • app-db-user:  (Default)\n"
      "  • app-db-password:  (Default)\n"
      "  • app-db-migration: true (Default)\n"
      "  • app-db-clear: false (Default)\n"
      "  • app-db-maximum-number-of-applications-for-org: 5 (Default)\n"
      "  • node-db-conn: rocksdb:///h/.kelv/db-v2 (Default)\n"
      "  • node-db-capacity: 20 (Default)\n"
      "  • node-db-namespace: vesk (Default)\n"
      "  • node-db-name: kelv (Default)\n"
      "  • node-db-user:  (Default)\n"
      "  • node-db-password:  (Default)\n"
      "  • node-db-migration: true (Default)\n"
      "  • node-db-clear: false (Default)\n"
      "  • node-db-delete-logs-older-than: 30d (Default)\n"
      "  • db-tikv-gc-schedule-in-sec: 1200 (Default)\n"
      "\n"
      "§ Cache Settings\n"
      "  • cache-size: 100 (Default)\n"
      "  • cache-time-to-idle-minutes: 5 minute(s) (Default)\n"
      "  • wasm-max-deploy-size: 500Mb (Default)\n"
      "\n";
  EXPECT_EQ(format_configuration(cfg), expected);
}

TEST(Listing, OptionalLinesStorageSectionsAndLists) {
  StylingOff off;
  auto ok = loaded({"--node-exporter-metrics-folder", "/m", "--private-network-starts-with", "10.", "--server-domains",
                    "a.example", "b\"x.example", "--db-tikv-gc-host", "a,b", "--request-timeout", "45"});
  std::string server = format_server_options(ok.server);
  EXPECT_NE(server.find("  • node-id: "), std::string::npos);
  EXPECT_NE(server.find(" (Default)\n  • node-exporter-metrics-folder: /m (Argument/Environment)\n  • region:"),
            std::string::npos)
      << server;
  EXPECT_NE(
      server.find("  • private-network-starts-with: 10. (Argument/Environment)\n  • max-active-jobs: 3 (Default)\n"),
      std::string::npos);
  EXPECT_NE(server.find("  • server-domains [\"a.example\", \"b\\\"x.example\"] (Argument/Environment)\n"),
            std::string::npos)
      << server;
  EXPECT_NE(server.find("  • request-timeout: 45 seconds (Argument/Environment)\n"), std::string::npos);
  EXPECT_EQ(server.find("target-wasi-version"), std::string::npos);
  EXPECT_NE(format_database_options(ok.database).find("  • db-tikv-gc-host: a,b [(Argument/Environment)]\n"),
            std::string::npos);

  auto storage = loaded({"--s3-region", "r", "--s3-bucket", "b", "--s3-endpoint", "e", "--s3-api-key", "k",
                         "--s3-api-secret", "s", "--azore-blob-storage-account", "acc", "--azore-blob-storage-key",
                         "key", "--azore-blob-storage-container", "c"});
  std::string all = format_configuration(storage);
  EXPECT_NE(all.find("§ S3 Settings\n  • region: r (Argument/Environment)\n  • bucket: b (Argument/Environment)\n"
                     "  • endpoint: e (Argument/Environment)\n  • api-key: ******** (Argument/Environment)\n"
                     "  • api-secret: ******** (Argument/Environment)\n\n§ Azure blob storage Settings\n"
                     "  • account: acc (Argument/Environment)\n  • access-key: ******** (Argument/Environment)\n"
                     "  • container: c (Argument/Environment)\n\n§ Database Settings\n"),
            std::string::npos)
      << all;
}

TEST(Listing, StylingOnWrapsTheFragments) {
  support::term::set_styling(true);
  auto cfg = loaded({"--config", "/dev/null"});
  std::string text = format_configuration(cfg);
  support::term::set_styling(false);
  EXPECT_TRUE(
      text.starts_with("\n\x1b[1;32m\u2699\ufe0f \x1b[0m \x1b[1;32m Configuration file:\x1b[0m /dev/null "
                       "[\x1b[1mArgument/Environment\x1b[0m]\n\n\x1b[1;34m§\x1b[0m \x1b[1;37mServer Settings\x1b[0m\n"))
      << text;
  EXPECT_NE(text.find("  \x1b[1;32m•\x1b[0m \x1b[1;36mhost:\x1b[0m 127.0.0.1 \x1b[3m(Default)\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(text.find("\x1b[1;36mrequest-timeout:\x1b[0m 30 seconds \x1b[3m(Default)\x1b[0m\n"), std::string::npos);
}

TEST(Listing, EverySecretIsMaskedInListingAndNodeRecord) {
  StylingOff off;
  const std::vector<std::string> secrets = {"pw-app-1",        "pw-node-2",          "s3-key-3",      "s3-secret-4",
                                            "az-key-5",        "otel-key-6",         "otel-secret-7", "conn-pass-8",
                                            "endpoint-pass-9", "s3-endpoint-pass-10"};
  auto cfg = loaded({"--app-db-password",
                     secrets[0],
                     "--s3-region",
                     "r",
                     "--s3-bucket",
                     "b",
                     "--s3-endpoint",
                     "https://u:" + secrets[9] + "@s3.example",
                     "--s3-api-key",
                     secrets[2],
                     "--s3-api-secret",
                     secrets[3],
                     "--azore-blob-storage-account",
                     "a",
                     "--azore-blob-storage-key",
                     secrets[4],
                     "--azore-blob-storage-container",
                     "c",
                     "--app-db-conn",
                     "ws://root:" + secrets[7] + "@db.example:8000/rpc",
                     "--metrics-endpoint",
                     "http://otel:" + secrets[8] + "@collector:4317"},
                    {{"KELV_RUNTIME_DB_NODE_PASSWORD", secrets[1]},
                     {"KELV_RUNTIME_TELEMETRY_API_KEY", secrets[5]},
                     {"KELV_RUNTIME_TELEMETRY_API_SECRET", secrets[6]}});
  std::string listing = format_configuration(cfg);
  std::string record = node_configuration_record(cfg).dump();
  for (const auto& s : secrets) {
    EXPECT_EQ(listing.find(s), std::string::npos) << s;
    EXPECT_EQ(record.find(s), std::string::npos) << s;
  }
  EXPECT_NE(listing.find("  • app-db-password: ******** (Argument/Environment)\n"), std::string::npos);
  EXPECT_NE(listing.find("  • node-db-password: ******** (Argument/Environment)\n"), std::string::npos);
  EXPECT_NE(listing.find("  • app-db-conn: ws://root:********@db.example:8000/rpc (Argument/Environment)\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  • metrics-endpoint: http://otel:********@collector:4317 (Argument/Environment)\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  • api-key: ******** (Argument/Environment)\n"), std::string::npos);

  // Help never shows them either.
  MapEnvironment env(Vars{{"KELV_RUNTIME_DB_APP_PASSWORD", secrets[0]}, {"KELV_RUNTIME_S3_API_SECRET", secrets[3]}});
  std::string help = help_text(env);
  for (const auto& s : secrets) EXPECT_EQ(help.find(s), std::string::npos) << s;
}

TEST(Listing, MaskCredentials) {
  EXPECT_EQ(mask_credentials("rocksdb:///home/u/.kelv/db-v2"), "rocksdb:///home/u/.kelv/db-v2");
  EXPECT_EQ(mask_credentials("memory"), "memory");
  EXPECT_EQ(mask_credentials("http://user:pw@h:1/p?q=a:b@c"), "http://user:********@h:1/p?q=a:b@c");
  EXPECT_EQ(mask_credentials("http://user@h"), "http://user@h");
  EXPECT_EQ(mask_credentials("u:p@pd1:2379,u:q@pd2:2379"), "u:********@pd1:2379,u:********@pd2:2379");
}

TEST(NodeRecord, StoredForm) {
  auto cfg = loaded({"--deploy-layer", "Memory", "--app-db-password", "x"});
  auto doc = node_configuration_record(cfg);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "verbose", "server", "open_telemetry", "s3", "azure_blob_storage",
                                            "database", "cache"}));
  EXPECT_TRUE(doc["config"]["value"].is_null());
  EXPECT_EQ(doc["config"]["source"], "Default");
  EXPECT_TRUE(doc["s3"].is_null());
  EXPECT_EQ(doc["open_telemetry"]["protocol"]["value"], "Grpc");
  EXPECT_EQ(doc["server"]["deploy_layer"]["value"], "Memory");
  EXPECT_EQ(doc["server"]["deploy_layer"]["source"], "Args");
  EXPECT_EQ(doc["database"]["app_db_password"]["value"], "********");
  EXPECT_EQ(doc["database"]["node_db_password"]["value"], "");
  EXPECT_TRUE(doc["server"]["node_id"]["value"].is_binary());
  EXPECT_EQ(doc["server"]["node_id"]["value"].get_binary().size(), 16u);
  EXPECT_TRUE(doc["server"]["server_domains"]["value"].is_array());
  EXPECT_EQ(doc["server"].size(), 23u);
  EXPECT_EQ(doc["database"].size(), 22u);
  EXPECT_EQ(doc["open_telemetry"]["api_key"]["value"], nullptr);
}

}  // namespace
}  // namespace kelv::runtime_conf

namespace kelv::runtime_conf {
namespace {

TEST(NodeRecord, NonUtf8PathsAreStoredWithReplacementCharacters) {
  MapEnvironment env(std::map<std::string, std::string, std::less<>>{{"KELV_CUSTOM_USER_HOME", "/h"}, {"HOME", "/h"}});
  auto cfg = load_runtime_config(std::vector<std::string>{}, env);
  ASSERT_TRUE(cfg);
  cfg->config.value = std::string("/tmp/\xff.toml");
  cfg->database.app_db_conn.value = std::string("rocksdb:///\xfe/db-v2");
  std::string dumped = node_configuration_record(*cfg).dump();  // would throw on invalid UTF-8
  EXPECT_NE(dumped.find("/tmp/\xEF\xBF\xBD.toml"), std::string::npos);
  EXPECT_EQ(to_valid_utf8("a\xc3\xa9z"), "a\xc3\xa9z");
  EXPECT_EQ(to_valid_utf8("a\xc3"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelv::runtime_conf
