// The deploy request against a capture peer: headers, the body as the package library writes
// it, the hash recomputed here, groups, answers, refusals before anything is sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <mutex>

#include "fixtures.h"
#include "kelv-file/json.h"
#include "net/cancel.h"
#include "net/pool.h"
#include "net/server.h"
#include "support/sha256.h"

namespace pipeline_test {
namespace {

struct Captured {
  std::string method, target;
  net::http::Fields headers;
  std::string body;
};

class CapturePeer final : public net::http::Handler {
 public:
  boost::asio::awaitable<net::http::Response> handle(net::http::Request& request) override {
    {
      std::lock_guard lock(mutex);
      seen.push_back({request.method, request.target, request.headers, request.body});
    }
    net::http::Response answer = net::http::Response::text(status, reply);
    co_return answer;
  }
  std::mutex mutex;
  std::vector<Captured> seen;
  unsigned status = 201;
  std::string reply;
};

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::move(net::WorkerPool::create("capture", 1).value());
    peer_ = std::make_shared<CapturePeer>();
    server_ = net::http::Server::create(*pool_, peer_, {});
    auto bound = server_->bind(pool_->executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(bound);
    port_ = bound->port();
    boost::asio::co_spawn(pool_->executor(), server_->run(stop_), boost::asio::detached);
    component_ = read_fixture("minimal.wasm");
    ASSERT_FALSE(component_.empty()) << "the jco-built test component is missing (scripts/setup installs jco)";
  }
  void TearDown() override {
    stop_.cancel();
    server_->close_listener();
    pool_->shutdown();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/kelv/deployandcache/application", port_); }

  // A pipeline without optimisation to the capture peer, regions eu, us and ap.
  Pipeline pipeline(std::optional<cfg::Scaling> scaling) {
    DeployPipelineInput in;
    in.app_definition.name = "hello";
    in.app_definition.component_target = "hello:1.0.0";
    in.app_definition.triggers = {http_trigger()};
    in.app_definition.scaling = std::move(scaling);
    in.component_sections.exports = {"wasi:http/incoming-handler@0.2.0"};
    in.organization_id = "org-1";
    in.project_id = "proj-1";
    in.component = component_;
    in.regions = {"eu", "us", "ap"};
    in.skip_optimization = true;
    in.deploy_url = url();
    in.deployment_token = "secret-token";
    return std::move(build_deploy_pipeline(std::move(in))->second);
  }

  std::unique_ptr<net::WorkerPool> pool_;
  std::shared_ptr<CapturePeer> peer_;
  std::shared_ptr<net::http::Server> server_;
  net::CancelToken stop_;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> component_;
};

cfg::Scaling three_regions() {
  cfg::Scaling s;
  s.region = {"eu", "us", "ap"};
  return s;
}

TEST_F(Notify, OneRequestWithTheHeadersAndTheBodyOfEveryGroup) {
  Pipeline p = pipeline(three_regions());
  const std::string id = p.pipeline_id.to_string();
  auto result = run_pipeline_blocking(p, false);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(peer_->seen.size(), 1u);
  const Captured& got = peer_->seen.front();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/kelv/deployandcache/application");
  EXPECT_EQ(got.headers["Authorization"], "Bearer secret-token");
  EXPECT_EQ(got.headers["Kelv-Organization-Id"], "org-1");
  EXPECT_EQ(got.headers["Kelv-Project-Id"], "proj-1");
  EXPECT_EQ(got.headers["Kelv-Application-Name"], "hello");
  EXPECT_EQ(got.headers["user-agent"], "Kelv runner-lib v1.3.2");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_EQ(got.headers["Cli-Version"], "1.3.2");

  auto body = file::Json::parse(got.body);
  ASSERT_EQ(body.size(), 1u);  // three equal regions: one package
  EXPECT_EQ(file::to_json_text(body), got.body);
  const auto& meta = body[0]["appplication_metadata"];
  auto app = body[0]["application"];
  EXPECT_EQ(app["correlation_id"], id);
  EXPECT_EQ(meta["pipeline_id"], id);
  EXPECT_EQ(app["regions"].size(), 3u);
  EXPECT_EQ(app["compiled_application"].get<std::vector<std::uint8_t>>(), component_);
  EXPECT_EQ(app["target_wasi_version"], file::TargetTriple::wasip2().to_string());
  app["correlation_id"] = std::string(kNilUuidText);
  EXPECT_EQ(meta["hash"], support::sha256_hex(file::to_json_text(app)));
  EXPECT_EQ(p.context.region_groups.begin()->second.state.application_hash, meta["hash"]);

  // The same content in another run gives the same hash.
  Pipeline again = pipeline(three_regions());
  ASSERT_TRUE(run_pipeline_blocking(again, false));
  auto second = file::Json::parse(peer_->seen.back().body);
  EXPECT_EQ(second[0]["appplication_metadata"]["hash"], meta["hash"]);
  EXPECT_NE(second[0]["application"]["correlation_id"], id);
}

TEST_F(Notify, TwoStatesGiveTwoPackages) {
  cfg::Scaling s = three_regions();
  s.region_overrides["ap"].max_parallel = 2;
  Pipeline p = pipeline(s);
  ASSERT_TRUE(run_pipeline_blocking(p, false));
  ASSERT_EQ(peer_->seen.size(), 1u);
  auto body = file::Json::parse(peer_->seen.front().body);
  ASSERT_EQ(body.size(), 2u);
  std::size_t regions = 0;
  for (const auto& e : body) regions += e["application"]["regions"].size();
  EXPECT_EQ(regions, 3u);
}

TEST_F(Notify, ARefusalFailsWithItsBody) {
  struct Case {
    std::string reply;
    std::string shown;
  };
  const Case cases[] = {
      {"Application hello has an invalid trigger", "Application hello has an invalid trigger"},
      {"line one\nline \x1b[31mtwo", "line one\\nline \\u{1b}[31mtwo"},
      // Quotes and backslashes are the runtime's own text.
      {"Maximum-number of applications reached `{65535}`. \"x\" \\y",
       "Maximum-number of applications reached `{65535}`. \"x\" \\y"},
      {std::string(70 * 1024, 'x'), std::string(64 * 1024, 'x') + "... (6144 more bytes)"},
  };
  for (const auto& c : cases) {
    peer_->status = 400;
    peer_->reply = c.reply;
    Pipeline p = pipeline(std::nullopt);
    p.context.allowed_regions = {"eu"};
    auto r = run_pipeline_blocking(p, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "UnableToDeploy");
    EXPECT_EQ(r.error().display(), "Unable to deploy application 'hello' for region 'eu' with error: '" + c.shown + "'");
  }
}

// The checks before the request refuse with their own texts, and the peer hears nothing.
TEST_F(Notify, RefusedApplicationsSendNothing) {
  struct Case {
    std::string what;
    std::vector<cfg::Trigger> triggers;
    std::vector<std::string> exports;
    std::string target;
    std::string error;
  };
  const cfg::Trigger cron{cfg::CronJob{"0 * * * * *", 30}};
  const std::vector<Case> cases = {
      {"mixed trigger kinds", {http_trigger(), cron}, {"wasi:http/incoming-handler@0.2.0", "wasi:cli/run@0.2.0"},
       "hello:1.0.0",
       "Multiple trigger-types ([[trigger]].ty) are defined in app definition. You can only support one trigger-type "
       "per app definition."},
      // The missing export is named in the step's log line (ValidateExports' tests).
      {"an HTTP trigger on a command component", {http_trigger()}, {"wasi:cli/run@0.2.0"}, "hello:1.0.0",
       "Some required WASI-exports are not implemented by the application"},
      {"a component_target without \":\"", {http_trigger()}, {"wasi:http/incoming-handler@0.2.0"}, "hello",
       "Field component_target in app definition is missing version. Expected format is [component_name]:[version]"},
  };
  for (const auto& c : cases) {
    Pipeline p = pipeline(std::nullopt);
    p.context.allowed_regions = {"eu"};
    p.context.app_definition.triggers = c.triggers;
    p.context.app_definition.component_target = c.target;
    p.context.component_metadata.exports = c.exports;
    auto r = run_pipeline_blocking(p, false);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }
  EXPECT_TRUE(peer_->seen.empty());
}

TEST_F(Notify, NothingIsSentWhenTheRequestCannotBeMadeOrGoesNowhere) {
  // No listener: the connection fails at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  {
    Pipeline p = pipeline(std::nullopt);
    p.context.allowed_regions = {"eu"};
    p.context.deploy_url = fmt::format("http://127.0.0.1:{}/kelv/deployandcache/application", closed_port);
    auto r = run_pipeline_blocking(p, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Unable to deploy application 'hello' for region 'eu' with error: 'Connection/Timeout error, default "
              "timeout is 600 seconds, the request failed after `0` seconds.'");
  }
  // A header value with a line break cannot be sent.
  {
    Pipeline p = pipeline(std::nullopt);
    p.context.allowed_regions = {"eu"};
    p.context.project_id = "proj\r\nX-Injected: 1";
    auto r = run_pipeline_blocking(p, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "UnableToDeploy");
  }
  // The token never goes over plain HTTP to a host that is not this machine, unless written so.
  {
    Pipeline p = pipeline(std::nullopt);
    p.context.allowed_regions = {"eu"};
    p.context.deploy_url = "http://user:pw@192.0.2.1:3000/kelv/deployandcache/application";
    auto r = run_pipeline_blocking(p, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Unable to connect to authorization-server, url: "
              "`http://user:********@192.0.2.1:3000/kelv/deployandcache/application`");
    EXPECT_EQ(r.error().display().find("secret-token"), std::string::npos);
  }
  EXPECT_TRUE(peer_->seen.empty());
}

TEST(ResponseText, CharsetsAndByteOrderMarks) {
  EXPECT_EQ(decode_response_text("caf\xc3\xa9", ""), "caf\xc3\xa9");
  EXPECT_EQ(decode_response_text("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
  EXPECT_EQ(decode_response_text("a\xff", "text/plain"), "a\xef\xbf\xbd");
  EXPECT_EQ(decode_response_text("\xEF\xBB\xBFok", "text/plain; charset=iso-8859-1"), "ok");
  EXPECT_EQ(decode_response_text(std::string("\xFF\xFEo\0k\0", 6), ""), "ok");
  EXPECT_EQ(decode_response_text("x", "text/plain; charset=koi8-r"), "x");
}

}  // namespace
}  // namespace pipeline_test
