// Table tests over every option of the runtime: command line, environment key, file key,
// default and refusals, all driven by the one option table.
#include "kelv-runtime-conf/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kelv-runtime-conf/arguments.h"
#include "kelv-runtime-conf/file.h"
#include "kelv-runtime-conf/load.h"

namespace kelv::runtime_conf {
namespace {

// An environment with a fixed home and nothing else, so no configuration file is found.
using Vars = std::map<std::string, std::string, std::less<>>;
MapEnvironment base_env() {
  return MapEnvironment(Vars{{"KELV_CUSTOM_USER_HOME", "/nonexistent-home-for-tests"}});
}

std::expected<TrackedRuntimeConfig, CommandLineExit> load(std::vector<std::string> args, const Environment& env) {
  return load_runtime_config(args, env);
}

struct Sample {
  std::string cli;   // text on the command line / in the environment
  std::string toml;  // TOML literal in the file
  Value value;       // the value both give
};

// A value of each kind that differs from every default.
Sample sample_for(const OptionSpec& o) {
  switch (o.kind) {
    case ValueKind::Text:
      return {"sample-text", "\"sample-text\"", Value(std::in_place_type<Text>, "sample-text")};
    case ValueKind::OptionalText:
      return {"opt-text", "\"opt-text\"", Value(std::in_place_type<OptionalText>, "opt-text")};
    case ValueKind::OptionalPath:
      return {"/tmp/out.sql", "\"/tmp/out.sql\"", Value(std::in_place_type<OptionalText>, "/tmp/out.sql")};
    case ValueKind::TextList:
      return {"a.example", "[\"a.example\"]", Value(std::in_place_type<TextList>, TextList{"a.example"})};
    case ValueKind::U16:
      return {"4321", "4321", Value(std::in_place_type<std::uint16_t>, std::uint16_t{4321})};
    case ValueKind::Size:
    case ValueKind::U64:
      return {"77", "77", Value(std::in_place_type<std::uint64_t>, std::uint64_t{77})};
    case ValueKind::UuidText: {
      auto u = *Uuid::parse("0190a6f2-1c2b-7d3e-8f40-123456789abc");
      return {"0190a6f2-1c2b-7d3e-8f40-123456789abc", "\"0190A6F21C2B7D3E8F40123456789ABC\"",
              Value(std::in_place_type<Uuid>, u)};
    }
    case ValueKind::LayerName:
      return {"S3", "\"S3\"", Value(std::in_place_type<Layer>, Layer::S3)};
    case ValueKind::ProtocolName:
      return {"http", "\"Http\"", Value(std::in_place_type<OpenTelemetryEndpoint>, OpenTelemetryEndpoint::Http)};
    case ValueKind::Flag: {
      // The opposite of the default.
      bool def = o.default_text(MapEnvironment{}) == "true";
      return {def ? "false" : "true", def ? "false" : "true", Value(std::in_place_type<bool>, !def)};
    }
  }
  return {};
}

// A text the option's reader refuses, if there is one.
std::optional<std::string> bad_text(const OptionSpec& o) {
  switch (o.kind) {
    case ValueKind::U16:
      return "65536";
    case ValueKind::Size:
    case ValueKind::U64:
      return "2.5";
    case ValueKind::UuidText:
      return "not-a-uuid";
    case ValueKind::LayerName:
      return "FileSystem";
    case ValueKind::ProtocolName:
      return "Grpc";
    case ValueKind::Flag:
      return "yes";
    default:
      return std::nullopt;
  }
}

bool in_plain_section(const OptionSpec& o) {
  return o.section == Section::Server || o.section == Section::OpenTelemetry || o.section == Section::Database ||
         o.section == Section::Cache;
}

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("kelv-rc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(OptionTable, EveryOptionDefaultsToItsDefaultWithSourceDefault) {
  auto env = base_env();
  auto cfg = load({}, env);
  ASSERT_TRUE(cfg) << cfg.error().err;
  RuntimeConfig defaults = default_runtime_config(env);
  for (const auto& o : option_table()) {
    if (!in_plain_section(o)) continue;
    ConfigSource src{};
    Value v = o.get_tracked(*cfg, &src);
    EXPECT_EQ(v, o.get(defaults)) << o.id;
    EXPECT_EQ(src, ConfigSource::Default) << o.id;
  }
  EXPECT_FALSE(cfg->s3.has_value());
  EXPECT_FALSE(cfg->azure_blob_storage.has_value());
  EXPECT_EQ(cfg->config.value, std::nullopt);
  EXPECT_EQ(cfg->database.app_db_conn.value, "rocksdb:///nonexistent-home-for-tests/.kelv/db-v2");
}

TEST(OptionTable, EveryOptionReadsItsCommandLineFlag) {
  auto env = base_env();
  for (const auto& o : option_table()) {
    if (!in_plain_section(o)) continue;
    Sample s = sample_for(o);
    std::vector<std::string> args;
    if (o.kind == ValueKind::Flag) {
      if (s.cli == "false") continue;  // a flag can only say true on the command line; see the environment test
      args = {"--" + std::string(o.long_name)};
    } else {
      args = {"--" + std::string(o.long_name), s.cli};
    }
    auto cfg = load(args, env);
    ASSERT_TRUE(cfg) << o.id << ": " << cfg.error().err;
    ConfigSource src{};
    EXPECT_EQ(o.get_tracked(*cfg, &src), s.value) << o.id;
    EXPECT_EQ(src, ConfigSource::Args) << o.id;
  }
}

TEST(OptionTable, EveryEnvironmentKeyIsReadExactlyAsSpelled) {
  int with_env = 0;
  for (const auto& o : option_table()) {
    if (!in_plain_section(o) || o.env.empty()) continue;
    ++with_env;
    Sample s = sample_for(o);
    auto env = base_env();
    env.set(std::string(o.env), s.cli);
    auto cfg = load({}, env);
    ASSERT_TRUE(cfg) << o.id << ": " << cfg.error().err;
    ConfigSource src{};
    EXPECT_EQ(o.get_tracked(*cfg, &src), s.value) << o.env;
    EXPECT_EQ(src, ConfigSource::Args) << o.env;
  }
  EXPECT_EQ(with_env, 17 + 20 + 8 + 3);
  // Keys spelled after the long flag have no effect where the table says otherwise.
  auto env = base_env();
  env.set("KELV_RUNTIME_ARCHITECTURE", "other");
  env.set("KELV_RUNTIME_RUNTIME_POOL_SIZE", "99");
  env.set("KELV_RUNTIME_DB_TIKV_GC_SCHEDULE_IN_SEC", "5");
  env.set("KELV_RUNTIME_CACHE_WASM_MAX_DEPLOY_SIZE", "5");
  auto cfg = load({}, env);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server.architecture.source, ConfigSource::Default);
  EXPECT_EQ(cfg->server.runtime_pool_size.value, 10u);
  EXPECT_EQ(cfg->database.db_tikv_gc_schedule_in_sec.value, 1200u);
  EXPECT_EQ(cfg->cache.wasm_max_deploy_size.value, 500u);
}

TEST(OptionTable, EveryFileKeyIsReadFromItsSectionTable) {
  TempDir dir;
  for (const auto& o : option_table()) {
    if (!in_plain_section(o)) continue;
    Sample s = sample_for(o);
    std::string path = dir.write("c.toml", "[" + std::string(file_section_key(o.section)) + "]\n\"" +
                                               std::string(o.file_key) + "\" = " + s.toml + "\n");
    auto env = base_env();
    auto cfg = load({"--config", path}, env);
    ASSERT_TRUE(cfg) << o.id << ": " << cfg.error().err;
    ConfigSource src{};
    EXPECT_EQ(o.get_tracked(*cfg, &src), s.value) << o.file_key;
    EXPECT_EQ(src, ConfigSource::Toml) << o.file_key;
  }
}

TEST(OptionTable, EveryReaderRefusesBadTextsWithStatus2) {
  auto env = base_env();
  for (const auto& o : option_table()) {
    auto bad = bad_text(o);
    if (!bad || o.section == Section::Top) continue;
    if (o.kind == ValueKind::Flag) {
      auto e = base_env();
      e.set(std::string(o.env), *bad);
      auto cfg = load({}, e);
      ASSERT_FALSE(cfg) << o.id;
      EXPECT_EQ(cfg.error().status, 2);
      EXPECT_NE(cfg.error().err.find("invalid value 'yes' for '--" + std::string(o.long_name) + "'"), std::string::npos)
          << cfg.error().err;
      continue;
    }
    std::vector<std::string> args = {"--" + std::string(o.long_name), *bad};
    auto cfg = load(args, env);
    ASSERT_FALSE(cfg) << o.id;
    EXPECT_EQ(cfg.error().status, 2) << o.id;
    EXPECT_NE(cfg.error().err.find("error: invalid value '" + *bad + "' for '--" + std::string(o.long_name)),
              std::string::npos)
        << cfg.error().err;
    EXPECT_NE(cfg.error().err.find("Usage: kelv-runtime [OPTIONS]"), std::string::npos);
  }
}

TEST(CommandLine, IntegerReadersSayWhyAValueIsRefused) {
  auto env = base_env();
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--request-timeout", ""}, "cannot parse integer from empty string"},
      {{"--request-timeout", "-1"}, "invalid digit found in string"},
      {{"--request-timeout", "30s"}, "invalid digit found in string"},
      {{"--app-db-capacity", "20 "}, "invalid digit found in string"},
      {{"--cache-size", "18446744073709551616"}, "number too large to fit in target type"},
      {{"--port", "-1"}, "-1 must be between 0 and 65535"},
      {{"--port", "65536"}, "65536 must be between 0 and 65535"},
      {{"--app-db-maximum-number-of-applications-for-org", "65536"}, "65536 must be between 0 and 65535"},
      {{"--deploy-layer", "filesystem"}, "[possible values: Filesystem, Memory, S3, Azure]"},
      {{"--protocol", "Debug"}, "[possible values: debug, grpc, http]"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.args, env);
    ASSERT_FALSE(cfg) << c.args[0];
    EXPECT_EQ(cfg.error().status, 2);
    EXPECT_NE(cfg.error().err.find(c.reason), std::string::npos) << cfg.error().err;
  }
  auto ok = load({"--request-timeout", "+25", "--port", "65535", "--cache-size", "0", "--deploy-layer", "S3"}, env);
  ASSERT_TRUE(ok) << ok.error().err;
  EXPECT_EQ(ok->server.request_timeout.value, 25u);
  EXPECT_EQ(ok->server.port.value, 65535);
  EXPECT_EQ(ok->cache.cache_size.value, 0u);
  EXPECT_EQ(ok->server.deploy_layer.value, Layer::S3);
}

TEST(CommandLine, UsageErrors) {
  auto env = base_env();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "unexpected argument '--nope' found"},
      {{"--azure-blob-storage-account", "x"}, "unexpected argument '--azure-blob-storage-account' found"},
      {{"positional"}, "unexpected argument 'positional' found"},
      {{"--port", "1", "--port", "2"}, "cannot be used multiple times"},
      {{"--allow-wasi-sockets=true"}, "unexpected value 'true' for '--allow-wasi-sockets' found"},
      {{"--host"}, "a value is required for '--host <HOST>' but none was supplied"},
      {{"--s3-region", "r"},
       "the following required arguments were not provided:\n  --s3-bucket <s3-bucket>\n  --s3-api-key <s3-api-key>\n  "
       "--s3-api-secret <s3-api-secret>"},
      {{"--s3-bucket", "b", "--s3-endpoint", "e", "--s3-api-key", "k", "--s3-api-secret", "s"},
       "the following required argument was not provided: s3-region"},
      {{"--s3-region", "r", "--s3-bucket", "b", "--s3-api-key", "k", "--s3-api-secret", "s"},
       "the following required argument was not provided: s3-endpoint"},
      {{"--azore-blob-storage-container", "c"},
       "the following required arguments were not provided:\n  --azore-blob-storage-account "
       "<azore-blob-storage-account>\n  --azore-blob-storage-key <azore-blob-storage-key>"},
  };
  for (const auto& [args, message] : cases) {
    auto cfg = load(args, env);
    ASSERT_FALSE(cfg) << args[0];
    EXPECT_EQ(cfg.error().status, 2);
    EXPECT_NE(cfg.error().err.find(message), std::string::npos) << cfg.error().err;
  }
}

TEST(CommandLine, HelpAndVersion) {
  auto env = base_env();
  env.set("KELV_RUNTIME_S3_API_SECRET", "very-secret-value");
  env.set("KELV_RUNTIME_DB_APP_PASSWORD", "db-secret-value");
  auto help = load({"--help"}, env);
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().status, 0);
  const std::string& h = help.error().out;
  EXPECT_EQ(h.find("very-secret-value"), std::string::npos);
  EXPECT_EQ(h.find("db-secret-value"), std::string::npos);
  EXPECT_NE(h.find("[env: KELV_RUNTIME_S3_API_SECRET]"), std::string::npos);
  EXPECT_EQ(h.find("--runtime-version"), std::string::npos);
  EXPECT_EQ(h.find("--target-wasi-version"), std::string::npos);
  EXPECT_EQ(h.find("--api-key"), std::string::npos);
  EXPECT_NE(h.find("      --host <HOST>\n"), std::string::npos) << h;
  EXPECT_NE(
      h.find("Runtime host address to bind to, default to 127.0.0.1 [env: KELV_RUNTIME_HOST] [default: 127.0.0.1]\n"),
      std::string::npos)
      << h;
  // Headings in order.
  std::size_t last = 0;
  for (std::string_view heading :
       {"Options:", "Configuration:", "Server configuration:", "Telemetry configuration:", "S3 configuration:",
        "Azure-blob-storage configuration:", "Database configuration:", "Cache configuration:"}) {
    std::size_t at = h.find(std::string("\n") + std::string(heading) + "\n");
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last);
    last = at;
  }
  // 21 visible server options.
  std::size_t server = h.find("Server configuration:"), telemetry = h.find("Telemetry configuration:");
  std::string block = h.substr(server, telemetry - server);
  int count = 0;
  for (std::size_t p = block.find("\n      --"); p != std::string::npos; p = block.find("\n      --", p + 1)) ++count;
  EXPECT_EQ(count, 21);

  auto version = load({"-V"}, env);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().status, 0);
  EXPECT_EQ(version.error().out, "kelv-runtime-conf 1.3.2\n");
}

TEST(Merge, ExplicitCommandLineOrEnvironmentValueWinsEvenWhenEqualToDefault) {
  TempDir dir;
  std::string path = dir.write("c.toml",
                               "[server]\nport = 8080\nallow-wasi-sockets = true\n"
                               "[database]\napp-db-clear = true\napp-db-name = \"other\"\n[cache]\ncache-size = 200\n");
  auto env = base_env();
  env.set("KELV_RUNTIME_DB_APP_CLEAR_DB", "false");
  env.set("KELV_RUNTIME_ALLOW_WASI_SOCKETS", "false");
  auto cfg = load({"--config", path, "--port", "3000", "--app-db-name", "kelv"}, env);
  ASSERT_TRUE(cfg) << cfg.error().err;
  EXPECT_EQ(cfg->server.port, (Tracked<std::uint16_t>{3000, ConfigSource::Args}));
  EXPECT_EQ(cfg->server.allow_wasi_sockets, (Tracked<bool>{false, ConfigSource::Args}));
  EXPECT_EQ(cfg->database.app_db_clear, (Tracked<bool>{false, ConfigSource::Args}));
  EXPECT_EQ(cfg->database.app_db_name, (Tracked<std::string>{"kelv", ConfigSource::Args}));
  EXPECT_EQ(cfg->cache.cache_size, (Tracked<std::uint64_t>{200, ConfigSource::Toml}));
  EXPECT_EQ(cfg->config, (Tracked<OptionalText>{path, ConfigSource::Args}));

  // Without the explicit values the file's win; a file value equal to the default shows as Default.
  std::string path2 = dir.write("d.toml", "[server]\nport = 8080\n[cache]\ncache-time-to-idle-minutes = 5\n");
  auto cfg2 = load({"--config", path2, "--port", "3001"}, base_env());
  ASSERT_TRUE(cfg2);
  EXPECT_EQ(cfg2->server.port, (Tracked<std::uint16_t>{3001, ConfigSource::Args}));
  EXPECT_EQ(cfg2->cache.cache_time_to_idle_minutes.source, ConfigSource::Default);
  auto cfg3 = load({"--config", path2}, base_env());
  ASSERT_TRUE(cfg3);
  EXPECT_EQ(cfg3->server.port, (Tracked<std::uint16_t>{8080, ConfigSource::Toml}));
}

TEST(Merge, CommandLineBeatsEnvironmentAndDomainsCollect) {
  auto env = base_env();
  env.set("KELV_RUNTIME_PORT", "5000");
  env.set("KELV_RUNTIME_TELEMETRY_PROTOCOL", "debug");
  auto cfg = load({"--port", "4000", "--protocol", "http", "--server-domains", "a.example", "--server-domains",
                   "b.example c.example"},
                  env);
  ASSERT_TRUE(cfg) << cfg.error().err;
  EXPECT_EQ(cfg->server.port.value, 4000);
  EXPECT_EQ(cfg->open_telemetry.protocol.value, OpenTelemetryEndpoint::Http);
  EXPECT_EQ(cfg->server.server_domains.value, (TextList{"a.example", "b.example", "c.example"}));
  auto none = load({"--server-domains"}, base_env());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->server.server_domains.value.empty());
}

TEST(Merge, StorageSectionsComeWholeAndEmptyTextsFallBack) {
  TempDir dir;
  std::string path = dir.write(
      "c.toml",
      "[s3]\nregion = \"file-region\"\nbucket = \"fb\"\nendpoint = \"fe\"\napi-key = \"fk\"\n"
      "api-secret = \"fs\"\n[azure-blob-storage]\naccount = \"acc\"\naccess-key = \"k\"\ncontainer = \"c\"\n");
  auto env = base_env();
  env.set("KELV_RUNTIME_S3_REGIOIN", "");
  auto cfg = load(
      {"--config", path, "--s3-bucket", "cb", "--s3-endpoint", "ce", "--s3-api-key", "ck", "--s3-api-secret", "cs"},
      env);
  ASSERT_TRUE(cfg) << cfg.error().err;
  ASSERT_TRUE(cfg->s3);
  EXPECT_EQ(cfg->s3->region, (Tracked<std::string>{"file-region", ConfigSource::Toml}));
  EXPECT_EQ(cfg->s3->bucket, (Tracked<std::string>{"cb", ConfigSource::Args}));
  ASSERT_TRUE(cfg->azure_blob_storage);
  EXPECT_EQ(cfg->azure_blob_storage->account, (Tracked<std::string>{"acc", ConfigSource::Toml}));
  // The region key spelled REGION (not REGIOIN) is not read.
  auto env2 = base_env();
  for (auto [k, v] : {std::pair{"KELV_RUNTIME_S3_REGION", "r"},
                      {"KELV_RUNTIME_S3_BUCKET", "b"},
                      {"KELV_RUNTIME_S3_ENDPOINT", "e"},
                      {"KELV_RUNTIME_S3_API_KEY", "k"},
                      {"KELV_RUNTIME_S3_API_SECRET", "s"}}) {
    env2.set(k, v);
  }
  auto bad = load({}, env2);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().err.find("the following required argument was not provided: s3-region"), std::string::npos);
}

TEST(Load, ZeroTimeoutsAndIntervalsAreRefused) {
  auto env = base_env();
  for (std::string flag : {"--request-timeout", "--load-background-work-every-x-second",
                           "--clean-up-background-work-every-x-second", "--trigger-refresh-every-x-seconds",
                           "--remove-deleted-applications-every-x-seconds", "--metrics-reader-duration"}) {
    auto cfg = load({flag, "0"}, env);
    ASSERT_FALSE(cfg) << flag;
    EXPECT_EQ(cfg.error().status, 2);
    EXPECT_NE(cfg.error().err.find("is 0 (Argument/Environment)"), std::string::npos) << cfg.error().err;
  }
  TempDir dir;
  std::string path = dir.write("c.toml", "[server]\nrequest-timeout = 0\n");
  auto cfg = load({"--config", path}, env);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().status, 101);
  EXPECT_NE(cfg.error().err.find("`request-timeout` is 0 (Configuration-file)"), std::string::npos) << cfg.error().err;
}

TEST(Load, DeploySizeSaturates) {
  EXPECT_EQ(max_deploy_size_bytes(500), 500ull * 1024 * 1024);
  EXPECT_EQ(max_deploy_size_bytes(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(max_deploy_size_bytes(UINT64_MAX / (1024 * 1024) + 1), UINT64_MAX);
}

TEST(Load, FileLocationAndFailures) {
  TempDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home / ".kelv");
  std::ofstream(home / ".kelv" / "config.toml") << "[server]\nport = 8081\n";
  MapEnvironment env(Vars{{"KELV_CUSTOM_USER_HOME", home.string()}});
  auto cfg = load({}, env);
  ASSERT_TRUE(cfg) << cfg.error().err;
  EXPECT_EQ(cfg->server.port.value, 8081);
  EXPECT_EQ(cfg->config, (Tracked<OptionalText>{(home / ".kelv" / "config.toml").string(), ConfigSource::Default}));

  auto missing = load({"--config", (dir.path() / "none.toml").string()}, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 101);
  EXPECT_EQ(missing.error().err,
            "The assigned configuration file `" + (dir.path() / "none.toml").string() + "` doesn't exists\n");

  auto folder = load({"--config", dir.path().string()}, env);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().status, 101);

  std::string not_utf8 = dir.write("bad.toml", std::string("[server]\nhost = \"\xff\"\n"));
  auto bad_bytes = load({"--config", not_utf8}, env);
  ASSERT_FALSE(bad_bytes);
  EXPECT_NE(bad_bytes.error().err.find("doesn't exists"), std::string::npos);

  std::string secret_file =
      dir.write("s.toml", "[database]\napp-db-password = \"hunter2\"\nnode-db-capacity = \"x\"\n");
  auto bad = load({"--config", secret_file}, env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 101);
  EXPECT_NE(bad.error().err.find("We couldn't parse the assigned configuration file `" + secret_file +
                                 "`. We received the following error: `invalid type: string \"x\", expected usize"),
            std::string::npos)
      << bad.error().err;
  EXPECT_NE(bad.error().err.find("database.node-db-capacity"), std::string::npos);
  EXPECT_EQ(bad.error().err.find("hunter2"), std::string::npos);
}

TEST(ConfigFile, ValueReadersAndSections) {
  auto env = base_env();
  struct Case {
    std::string toml;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"[server]\nport = 65535", ""},
      {"[server]\nport = 65536", "invalid value: integer `65536`, expected u16"},
      {"[server]\nport = -1", "invalid value: integer `-1`, expected u16"},
      {"[server]\nport = \"3000\"", "invalid type: string \"3000\", expected u16"},
      {"[server]\nport = 3000.0", "invalid type: floating point `3000.0`, expected u16"},
      {"[server]\nport = 0xBB8", ""},
      {"[server]\nallow-wasi-sockets = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"[server]\nallow-wasi-sockets = 1", "invalid type: integer `1`, expected a boolean"},
      {"[server]\nregion = 5", "invalid type: integer `5`, expected a string"},
      {"[server]\nregion = 1979-05-27", "invalid type: map, expected a string"},
      {"[server]\nserver-domains = \"a\"", "invalid type: string \"a\", expected a sequence"},
      {"[server]\nserver-domains = [\"a\", 2]", "invalid type: integer `2`, expected a string"},
      {"[server]\nnode_id = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]", "invalid length 15, expected a UUID string"},
      {"[server]\nnode_id = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,256]", "invalid value: integer `256`, expected u8"},
      {"[server]\nnode_id = \"zz\"", "UUID parsing failed: "},
      {"[server]\ndeploy-layer = \"Filesystem\"",
       "unknown variant `Filesystem`, expected one of `Memory`, `FileSystem`, `S3`, `Azure`"},
      {"[server]\ndeploy-layer = { S3 = {} }", ""},
      {"[server]\ndeploy-layer = { S3 = 1 }", "expected table, found integer"},
      {"[server]\ndeploy-layer = {}", "wanted exactly 1 element, found 0 elements"},
      {"[server]\ndeploy-layer = 3", "wanted string or table"},
      {"[open-telemetry]\nprotocol = \"grpc\"", "unknown variant `grpc`, expected one of `Grpc`, `Http`, `Debug`"},
      {"cache = \"x\"", "invalid type: string \"x\", expected struct Cache"},
      {"cache = 5", "invalid type: integer `5`, expected struct Cache"},
      {"server = [\"h\", 1, \"0190a6f2-1c2b-7d3e-8f40-123456789abc\"]",
       "invalid length 3, expected struct Server with 23 elements"},
      {"server = [\"h\", 1, \"0190a6f2-1c2b-7d3e-8f40-123456789abc\", \"/m\"]", ""},
      {"database = [\"c\", 1, \"ns\", \"n\", \"u\", \"p\", true, false, \"/a\", 5, \"c\", 1, \"ns\", \"n\", \"u\", "
       "\"p\", true, false, \"30d\", \"/b\"]",
       "invalid length 20, expected struct Database with 22 elements"},
      {"s3 = [\"r\", \"b\"]", "invalid length 2, expected struct S3 with 5 elements"},
      {"open-telemetry = [\"a\", \"b\", \"c\", \"d\"]",
       "invalid length 4, expected struct OpenTelemetry with 8 elements"},
      {"[s3]\nregion = \"r\"\nbucket = \"b\"\nendpoint = \"e\"\napi-key = \"k\"", "missing field `api-secret`"},
      {"[s3]", "missing field `region`"},
      {"[azure-blob-storage]\naccount = \"a\"\ncontainer = \"c\"", "missing field `access-key`"},
      {"[cache]\ncache-size = -1", "invalid value: integer `-1`, expected u64"},
      {"[cache]\ncache_size = 7\n[Server]\nport = \"x\"\nverbose = true\nconfig = \"/etc/other\"", ""},
      {"[cache]\n[cache]", "redefin"},
  };
  for (const auto& c : cases) {
    auto r = parse_runtime_config(c.toml, env);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.toml << " -> " << (r ? "" : r.error().report());
    } else {
      ASSERT_FALSE(r) << c.toml;
      EXPECT_NE(r.error().report().find(c.message), std::string::npos) << c.toml << " -> " << r.error().report();
    }
  }
  auto forms = parse_runtime_config(
      "cache = [10]\n[server]\nnode_id = \"{0190a6f2-1c2b-7d3e-8f40-123456789abc}\"\n[open-telemetry]\napi-key = "
      "\"k\"\n",
      env);
  ASSERT_TRUE(forms);
  EXPECT_EQ(forms->cache.cache_size, 10u);
  EXPECT_EQ(forms->cache.wasm_max_deploy_size, 500u);
  EXPECT_EQ(forms->server.node_id.to_string(), "0190a6f2-1c2b-7d3e-8f40-123456789abc");
  EXPECT_EQ(forms->open_telemetry.api_key, OptionalText("k"));
  EXPECT_EQ(forms->open_telemetry.api_secret, std::nullopt);
  EXPECT_FALSE(forms->s3);
  auto empty = parse_runtime_config("", env);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->server.node_id, default_node_id());
  EXPECT_FALSE(empty->verbose);
}

TEST(Uuid, ReadsFourFormsAndRefusesOthers) {
  const char* forms[] = {"0190a6f2-1c2b-7d3e-8f40-123456789abc", "0190A6F21C2B7D3E8F40123456789ABC",
                         "{0190a6f2-1c2b-7d3e-8f40-123456789abc}", "urn:uuid:0190a6f2-1c2b-7d3e-8f40-123456789ABC"};
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), "0190a6f2-1c2b-7d3e-8f40-123456789abc");
  }
  for (const char* bad : {"", "0190a6f2-1c2b-7d3e-8f40-123456789ab", "0190a6f2-1c2b-7d3e-8f40-123456789abg",
                          "0190a6f21-c2b-7d3e-8f40-123456789abc", "{0190a6f2-1c2b-7d3e-8f40-123456789abc"}) {
    auto refused = Uuid::parse(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code(), kelv::oauth2::OAuth2ErrorCode::InvalidUuid) << bad;
  }
  auto a = Uuid::now_v7(), b = Uuid::now_v7();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.version(), 7u);
}

}  // namespace
}  // namespace kelv::runtime_conf

namespace kelv::runtime_conf {
namespace {

TEST(ConfigLocation, CandidatesInOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("kelv-rc-loc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home" / ".kelv");
  std::filesystem::create_directories(dir / "install");
  std::ofstream(dir / "install" / "config.toml") << "[server]\nport = 7001\n";
  MapEnvironment env(std::map<std::string, std::string, std::less<>>{{"KELV_CUSTOM_USER_HOME", (dir / "home").string()},
                                                                     {"KELV_HOME", (dir / "install").string() + "/"}});
  EXPECT_EQ(kelv_config_file_path(env), (dir / "install" / "config.toml").string());
  // The user home's file comes first, even when it is a folder (reading it fails later).
  std::filesystem::create_directories(dir / "home" / ".kelv" / "config.toml");
  EXPECT_EQ(kelv_config_file_path(env), (dir / "home" / ".kelv" / "config.toml").string());
  auto failed = load_runtime_config({}, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 101);
  EXPECT_NE(failed.error().err.find((dir / "home" / ".kelv" / "config.toml").string()), std::string::npos);
  // --config replaces the lookup.
  std::vector<std::string> args = {"--config", (dir / "install" / "config.toml").string()};
  auto given = load_runtime_config(args, env);
  ASSERT_TRUE(given) << given.error().err;
  EXPECT_EQ(given->server.port.value, 7001);
  EXPECT_EQ(join_path_text("", "config.toml"), "config.toml");
  EXPECT_EQ(join_path_text("a/", "config.toml"), "a/config.toml");
  std::filesystem::remove_all(dir);
}

TEST(ConfigFile, IntegersBeyondTheSigned64BitRangeAreRefusedByTheReader) {
  MapEnvironment env;
  auto r = parse_runtime_config("[cache]\ncache-size = 18446744073709551615\n", env);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().line.has_value());
  auto ok = parse_runtime_config("[cache]\ncache-size = 9223372036854775807\n", env);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cache.cache_size, 9223372036854775807ull);
}

}  // namespace
}  // namespace kelv::runtime_conf
