/*
 * Drives new_component along the OpenAPI road without real generators, compilers or outside
 * servers. OpenApiRoad points PATH at a folder of stub scripts, FakeDriver records what reaches
 * the generator and returns two fixed files, and CannedServer answers a request from its own
 * thread. The tests then compare the recorded values, the staged files and the error texts for
 * options given up front, for prompts and for fetched specifications.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "kelv-command-template/new.h"
#include "test_util.h"

namespace kelv::tpl {
namespace {

using namespace testing;

// Stands in for the generators: records what it was given and answers with fixed files.
struct FakeDriver final : GeneratorDriver {
  // The overridden methods are const, so the fields that record their arguments have to be
  // mutable.
  mutable std::optional<SpecificationSource> source;
  mutable std::string name, base_path, version;
  // The prompt test expects this version to be offered as the default answer.
  std::optional<std::string> info_version = "2.3.4";
  std::expected<ApiModel, GeneratorError> parse_openapi(Language, const SpecificationSource& s) const override {
    source = s;
    return ApiModel{.info_version = info_version};
  }
  std::expected<std::map<std::string, std::string>, GeneratorError> generate_project(
      Language, const ApiModel&, std::string_view n, std::string_view b, std::string_view v,
      const std::optional<std::string>&) const override {
    // The views are copied into strings because the text behind them need not outlive the call.
    name = n, base_path = b, version = v;
    // The keys are paths relative to the project folder, so "src/lib.rs" ends up in demo/src below
    // the staging folder.
    return std::map<std::string, std::string>{{"src/lib.rs", "// " + std::string(n)}, {"wit/world.wit", "world w {}"}};
  }
};

// One HTTP answer per connection, for the specification fetch.
class CannedServer {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname reads it back for
  // url(). Listening starts before the thread does, so a client that connects before accept runs
  // waits in the queue and is not refused.
  explicit CannedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      // A negative result also comes when the destructor shuts the socket down before any client
      // has connected. The thread then simply ends.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[1024];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers, or until the client closes or an error occurs.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)::write(c, response_.data(), response_.size());
      ::close(c);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The join comes last: the shutdown above wakes a thread still waiting in accept, and joining
    // before it could block for good. Destroying the thread object without a join would end the
    // program.
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// With no type the Content-Type header is left out altogether, which is a case of its own for the
// format choice. Content-Length tells the client where the body ends.
std::string answer(const std::string& status, const std::optional<std::string>& type, const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (type) out += "Content-Type: " + *type + "\r\n";
  return out + "\r\n" + body;
}

struct OpenApiRoad : ::testing::Test {
  TempDir work;
  TempDir tools;
  // Must stay below tools: members are built in the order of declaration, and this one reads the
  // path of tools.
  EnvGuard path{"PATH", tools.path().string()};
  NewProjectContext context;
  void SetUp() override {
    // The Rust prerequisites, all present.
    auto add = [&](const std::string& n, const std::string& script) {
      // PATH holds nothing but this folder, so the scripts name their shell by its full path and
      // use just the shell's own echo and true. Without the mode bits set next they could not be
      // run.
      write_file(tools.path() / n, "#!/bin/sh\n" + script + "\n");
      ::chmod((tools.path() / n).c_str(), 0755);
    };
    add("rustc", "echo 'rustc 1.92.0 (abc 2025-12-08)'");
    add("cargo", "true");
    add("rustup", "echo 'wasm32-wasip2 (installed)'");
    write_file(work.path() / "api.json", "{}");
    // Same content as api.json. The tests differ by extension alone, which is matched with its
    // case.
    write_file(work.path() / "api.JSON", "{}");
    write_file(work.path() / "api.txt", "{}");
    write_file(work.path() / "noext", "{}");
    context = {.target_folder = work.path() / "out", .staging_folder = work.path() / "stage"};
  }
  // Answers each question of the OpenAPI road, so a run with these options needs no prompt.
  NewOptions all() const {
    return {.name = "demo", .language = "Rust", .version = "1.0.0-beta.1", .base_path = "api"};
  }
};

TEST_F(OpenApiRoad, GivenOptionsProduceTheGeneratedFiles) {
  FakeDriver driver;
  auto r = new_component((work.path() / "api.json").string(), context, all(), driver);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r);
  EXPECT_EQ(driver.source->kind, SpecificationSource::Kind::JsonFile);
  EXPECT_EQ(driver.name, "demo");
  EXPECT_EQ(driver.version, "1.0.0-beta.1");
  EXPECT_EQ(driver.base_path, "api");  // given: used without a check
  EXPECT_EQ(read_file(work.path() / "stage" / "demo" / "src" / "lib.rs"), "// demo");
  // The name is written back to the context, where add_component_to_workspace also reads it.
  EXPECT_EQ(context.name, "demo");
}

TEST_F(OpenApiRoad, RefusalsWithTheirTexts) {
  FakeDriver driver;
  struct Case {
    std::optional<std::string> spec;
    NewOptions options;
    std::string error;
  } cases[] = {
      {"x.json", {}, "Missing parameter `language` or interactive prompt"},
      {std::nullopt, {.language = "rust"}, "Missing parameter `specification` or interactive prompt"},
      {"api.json", {.language = "RUST"}, "Missing parameter `name` or interactive prompt"},
      {"api.json", {.name = "d", .language = "rust"}, "Missing parameter `version` or interactive prompt"},
      {"api.json", {.name = "d", .language = "rust", .version = "1.0.0"},
       "Missing parameter `base-path` or interactive prompt"},
      {"api.json", {.name = "d", .language = "TypeScript"}, "OpenAPI generator doesn't yet support `TypeScript`"},
      {"api.json", {.name = "d", .language = "go"}, "Unsupported language `go`"},
      {"api.json", {.name = "d", .language = "rust", .version = "1.0"},
       "The value needs to follow the Semantic Versioning format."},
      {"HTTP://example.org/api.json", {.language = "rust"}, "Unable to find specification: HTTP://example.org/api.json"},
      {"api.JSON", {.language = "rust"}, "Openapi specification has an unknown format: `JSON`"},
      {"api.txt", {.language = "rust"}, "Openapi specification has an unknown format: `txt`"},
      {"missing.yaml", {.language = "rust"}, "Unable to find specification: missing.yaml"},
  };
  std::error_code ec;
  auto cwd = fs::current_path();
  // The cases use relative names such as "api.json", which resolve against the current folder.
  // That folder belongs to the whole process, so it is set back at the end.
  fs::current_path(work.path());
  for (const auto& c : cases) {
    auto r = new_component(c.spec, context, c.options, driver);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Without an extension the whole path is reported as the unknown format.
  auto noext = new_component((work.path() / "noext").string(), context, {.language = "rust"}, driver);
  EXPECT_EQ(noext.error().display(),
            "Openapi specification has an unknown format: `" + (work.path() / "noext").string() + "`");
  fs::current_path(cwd);
}

TEST_F(OpenApiRoad, PromptsOfferTheSpecificationsVersionAndCheckTheBasePath) {
  FakeDriver driver;
  // The lines answer, in order: the language menu, the specification, the name, the version (an
  // empty line takes the offered 2.3.4) and the base path, where "nope" is turned down and "/api"
  // is accepted.
  Script s("1\n" + (work.path() / "api.json").string() + "\ndemo\n\nnope\n/api\n");
  NewOptions options{.interactive = true, .term = s.term()};
  auto r = new_component(std::nullopt, context, options, driver);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(driver.version, "2.3.4");
  EXPECT_EQ(driver.base_path, "/api");
  const std::string shown = s.written();
  EXPECT_NE(shown.find("Select language:"), std::string::npos);
  EXPECT_NE(shown.find("Rust"), std::string::npos);
  EXPECT_NE(shown.find("CSharp"), std::string::npos);
  // Languages without a generator are not offered, in line with the refusal of TypeScript when it
  // is given as an option.
  EXPECT_EQ(shown.find("TypeScript"), std::string::npos);
  EXPECT_NE(shown.find("[2.3.4]"), std::string::npos);
  EXPECT_NE(shown.find("The value needs to start with `/`"), std::string::npos);
}

TEST_F(OpenApiRoad, FetchedSpecificationsByContentType) {
  // The header alone picks the format: a missing type counts as JSON and the status is not looked
  // at, so the 404 body is used as well. The whole header value is compared, which is why the
  // charset suffix makes the type unknown.
  struct Case {
    std::string status;
    std::optional<std::string> type;
    std::optional<SpecificationSource::Kind> kind;
    std::string error;
  } cases[] = {
      {"200 OK", std::nullopt, SpecificationSource::Kind::Json, ""},
      {"200 OK", "application/json", SpecificationSource::Kind::Json, ""},
      {"404 Not Found", "application/json", SpecificationSource::Kind::Json, ""},
      {"200 OK", "application/yaml", SpecificationSource::Kind::Yaml, ""},
      {"200 OK", "application/json; charset=utf-8", std::nullopt,
       "Openapi specification has an unknown format: `application/json; charset=utf-8`"},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    // A new server for each case, because its thread serves one connection and then ends.
    CannedServer server(answer(c.status, c.type, "{\"openapi\": \"3.0.0\"}"));
    const std::string url = server.url("/spec");
    auto r = new_component(url, context, all(), driver);
    if (c.kind) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(driver.source->kind, *c.kind);
      EXPECT_EQ(driver.source->location, url);
      EXPECT_EQ(driver.source->text, "{\"openapi\": \"3.0.0\"}");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  FakeDriver driver;
  // Relies on nothing listening on port 1 of the local machine. The reason behind the prefix is
  // left open.
  auto refused = new_component("http://127.0.0.1:1/spec", context, all(), driver);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), TemplateErrorCode::UnableToFetchSpecification);
  EXPECT_TRUE(refused.error().display().starts_with("Unable to fetch specification: "));
}

}  // namespace
}  // namespace kelv::tpl
