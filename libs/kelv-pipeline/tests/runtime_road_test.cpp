// The deploy road end to end: a real kelv-runtime on a free port with its own KELV_HOME receives
// the pipeline's request with a locally signed token, and then serves the component's route.
// Once more with OptimizeModule in the pipeline: the rebuilt component still answers.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <thread>

#include "fixtures.h"
#include "kelv-oauth2/token.h"
#include "net/client.h"
#include "support/process.h"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 0 lets the system choose a free port. The acceptor closes on return, which releases the
// number so that the runtime can bind it.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Builds the deployment token for one local organisation with one project. Both ids are the nil
// UUID and the region is "kelv-localhost", the same values that pipeline() puts into its input, so
// claims and request agree.
std::string local_token(std::uint16_t port) {
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  kelv::oauth2::Project project;
  project.project_id = std::string(kNilUuidText);
  project.name = "Localhost";
  project.regions = {"kelv-localhost"};
  kelv::oauth2::Organization organization;
  organization.host = kelv::oauth2::Host{"127.0.0.1", port};
  organization.organization_id = std::string(kNilUuidText);
  organization.name = "Kelv Developer";
  organization.projects = {project};
  kelv::oauth2::Claims claims;
  claims.aud = "deployment";
  claims.iat = now;
  // The times are whole seconds since the epoch, as JWT expects, and the token lasts one minute.
  // pipeline() therefore signs a new one for every pipeline it builds.
  claims.exp = now + 60;
  claims.session_id = kelv::oauth2::Uuid::now_v7();
  claims.organizations = {organization};
  // Signed with the default key. SetUp removes JWT_DECODING_KEY from the runtime's environment, so
  // a key set in the developer's shell is not passed on to it.
  return kelv::oauth2::encode_token(claims, kelv::oauth2::kDefaultJwtDecodingKey).value();
}

class RuntimeRoad : public ::testing::Test {
 protected:
  // Starts the runtime and returns once it answers. The port has to be chosen first, because the
  // environment, get() and the token use it.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("kelv-pipeline-runtime-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    port_ = free_port();
    support::process::SpawnOptions o;
    o.program = KELV_RUNTIME_BIN;
    o.env_add = {{"KELV_HOME", home_.string()},
                 {"KELV_RUNTIME_PORT", std::to_string(port_)},
                 {"KELV_RUNTIME_HOST", "127.0.0.1"},
                 // Its own databases: nothing from another run or runtime.
                 {"KELV_CUSTOM_USER_HOME", home_.string()},
                 {"KELV_RUNTIME_DB_APP_CONN", "memory"},
                 {"KELV_RUNTIME_DB_NODE_CONN", "memory"}};
    o.env_remove = {"JWT_DECODING_KEY"};
    // The log lies inside home_, which TearDown deletes, so assertions print its text while it
    // still exists.
    o.out = support::process::Stream::to_file(home_ / "runtime.log");
    o.err_to_out = true;
    o.grouping = support::process::Grouping::ProcessGroup;
    auto child = support::process::spawn(o);
    ASSERT_TRUE(child) << "kelv-runtime did not start";
    runtime_ = std::move(*child);
    // Up once it answers anything.
    for (int i = 0; i < 600 && !get("/").has_value(); ++i) std::this_thread::sleep_for(100ms);
    // By now up to 600 tries with pauses of 100 ms have passed, a minute plus the time of the
    // requests. An error status also counts as an answer.
    ASSERT_TRUE(get("/").has_value()) << support::testing::read_text((home_ / "runtime.log").string());
  }
  // Runs even when an assertion in SetUp failed; the pid check covers a runtime that was never
  // started. The process is stopped before its folder is removed, since it writes its log there.
  void TearDown() override {
    if (runtime_.pid() > 0) (void)runtime_.terminate(10s, true);
    fs::remove_all(home_);
  }

  // Empty means that no HTTP answer came, such as a refused connection; an answer with an error
  // status is returned like any other. Both waiting loops rely on this difference.
  std::optional<net::http::ClientResponse> get(const std::string& path) {
    net::http::ClientRequest r;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    r.timeouts = net::http::Timeouts{2s, 5s, 5s, 5s};
    auto answer = net::http::fetch(std::move(r));
    if (!answer) return std::nullopt;
    return std::move(*answer);
  }

  // Builds the deploy pipeline for the running runtime. Name and route depend on the flag, so the
  // second deployment has a route of its own and cannot be mistaken for the first component still
  // answering.
  Pipeline pipeline(bool optimise) {
    DeployPipelineInput in;
    in.app_definition.name = optimise ? "hello-optimised" : "hello";
    in.app_definition.component_target = "hello:1.0.0";
    in.app_definition.triggers = {http_trigger(optimise ? "/optimised" : "/hello")};
    in.component_sections.exports = {"wasi:http/incoming-handler@0.2.3"};
    in.organization_id = std::string(kNilUuidText);
    in.project_id = std::string(kNilUuidText);
    in.component = read_fixture("minimal.wasm");
    in.regions = {"kelv-localhost"};
    in.use_local_region = true;
    in.skip_optimization = !optimise;
    in.deploy_url = fmt::format("http://127.0.0.1:{}/kelv/deployandcache/application", port_);
    in.deployment_token = local_token(port_);
    return std::move(build_deploy_pipeline(std::move(in))->second);
  }

  // The route answers once the runtime has picked it up.
  std::optional<net::http::ClientResponse> served(const std::string& path) {
    // Up to 300 tries with pauses of 100 ms, about 30 seconds plus the requests. If none gives
    // 200, the final request returns what the route says then, so the caller's status check shows
    // the real code.
    for (int i = 0; i < 300; ++i) {
      auto answer = get(path);
      if (answer && answer->status == 200) return answer;
      std::this_thread::sleep_for(100ms);
    }
    return get(path);
  }

  fs::path home_;
  std::uint16_t port_ = 0;
  support::process::Child runtime_;
};

TEST_F(RuntimeRoad, DeployedComponentAnswers) {
  Pipeline plain = pipeline(false);
  auto deployed = run_pipeline_blocking(plain, false);
  ASSERT_TRUE(deployed) << deployed.error().display() << "\n"
                        << support::testing::read_text((home_ / "runtime.log").string());
  auto answer = served("/hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "Hello, world!\n");

  Pipeline optimised = pipeline(true);
  // 13 steps means that OptimizeModule is in the list; a skipped optimisation would leave 12.
  ASSERT_EQ(optimised.steps.size(), 13u);
  auto again = run_pipeline_blocking(optimised, false);
  ASSERT_TRUE(again) << again.error().display() << "\n"
                     << support::testing::read_text((home_ / "runtime.log").string());
  // Checked before the route: the step must have stored rebuilt bytes, and validate_binary must
  // have nothing to report about them.
  EXPECT_FALSE(optimised.context.optimized_module.empty());
  EXPECT_FALSE(validate_binary(optimised.context.optimized_module));
  auto optimised_answer = served("/optimised");
  ASSERT_TRUE(optimised_answer) << support::testing::read_text((home_ / "runtime.log").string());
  EXPECT_EQ(optimised_answer->status, 200u);
  EXPECT_EQ(optimised_answer->body, "Hello, world!\n");
}

}  // namespace
}  // namespace pipeline_test
