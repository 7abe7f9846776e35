// `kelv update` against the S3 emulator and a stand-in GitLab releases API, with a copy of the
// built tool that the update replaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "cli_harness.h"
#include "objstore/objstore.h"
#include "objstore/testing/emulator.h"

namespace {

using namespace kelv_test;
using objstore::testing::Emulator;

// One member of an archive built by `make_zip`. With `link` set, `content` is the link's target
// rather than file data: {"kelv", "/bin/sh", true} is stored as a symbolic link to /bin/sh.
struct Entry {
  std::string name;
  std::string content;
  bool link = false;
};

// Writes the archive to `path` and returns its bytes read back from disk, so the caller uploads
// exactly what `sign` will read. An archive already at `path` is replaced, which lets one test
// reuse a file name under several prefixes.
std::string make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& e : entries) {
    // The final 0 leaves the buffer owned by `entries`: libzip doesn't copy it and reads it only
    // in `zip_close`, so the entries must stay alive and unmodified until then.
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0) << e.name;
    // For Unix entries the upper 16 bits of the external attributes hold the file mode. S_IFLNK |
    // 0777 is 0xA1FF, giving 0xA1FF0000 after the shift, and it is this file type that marks the
    // entry as a link.
    if (e.link) zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
  }
  // The archive reaches the disk only here, so the read below must come after it.
  EXPECT_EQ(zip_close(z), 0);
  return read_file(path);
}

std::string sign(const fs::path& file) {
  fs::path sig = file.string() + ".sig";
  auto status = support::process::run({.program = "openssl",
                                       .args = {"pkeyutl", "-sign", "-inkey", KELV_UPDATE_TEST_KEY, "-rawin", "-in",
                                                file.string(), "-out", sig.string()}});
  EXPECT_TRUE(status && status->success());
  return read_file(sig);
}

// `archive_version` goes into VERSION and `version` into what the two scripts print. The programs
// are shell scripts so that a test can run the installed tool and see which release it came from.
std::vector<Entry> release(const std::string& version, const std::string& archive_version) {
  return {{"VERSION", archive_version + "\n"},
          {"kelv", "#!/bin/sh\necho kelv-cli " + version + "\n"},
          {"kelv-runtime", "#!/bin/sh\necho runtime " + version + "\n"},
          {"README.md", "not extracted"}};
}

// Gives each test its own home folder, emulator and tool copy, so an update in one test can't
// affect another. `put` publishes releases, `update` runs the copied tool against them, and
// `expect_unchanged` compares the result with what `SetUp` installed.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(objstore::testing::wait_for_port(s3rver.port));
    fs::create_directories(home.path / "bin");
    // The update overwrites the program it runs from, so it gets a copy; the built binary stays
    // intact as the reference for `expect_unchanged`.
    fs::copy_file(KELV_CLI_BIN, tool(), fs::copy_options::overwrite_existing);
    write_file(runtime(), "old runtime");
  }
  fs::path tool() const { return home.path / "bin" / "kelv"; }
  fs::path runtime() const { return home.path / "kelv" / "bin" / "kelv-runtime"; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(s3rver.port); }

  // Uploads a release archive (and its signature, signed or taken from `signature_of`).
  void put(const std::string& prefix, const std::string& name, const std::vector<Entry>& entries,
           const std::string& signature_of = "") {
    fs::path zip = home.path / "work" / name;
    fs::create_directories(zip.parent_path());
    std::string bytes = make_zip(zip, entries);
    std::string sig = sign(zip);
    // The archive named by `signature_of` must have been put earlier in the same test, since its
    // signature is taken from the work folder.
    if (!signature_of.empty()) sig = read_file(home.path / "work" / (signature_of + ".sig"));
    objstore::S3 s3(client.http, {.region = "us-east-1",
                                  .bucket = "kelv-bucket",
                                  .endpoint = endpoint(),
                                  .access_key = "S3RVER",
                                  .secret_key = "S3RVER"});
    ASSERT_TRUE(client.wait(s3.put_object(prefix + "/" + name, bytes)));
    ASSERT_TRUE(client.wait(s3.put_object(prefix + "/" + name + ".sig", sig)));
  }

  // Runs the tool with the prefix as its update source. Pass {} as `extra` to drop `--verbose`
  // when the short output is under test.
  RunResult update(const std::string& prefix, std::vector<std::string> extra = {"--verbose"}) {
    std::vector<std::string> args = {"update", "--auth-key", "S3RVER:S3RVER"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string source = "s3://kelv-bucket/" + prefix + "?endpoint=" + endpoint() + "&region=us-east-1";
    RunResult r;
    support::process::SpawnOptions o{.program = tool(), .args = args};
    o.env_add = base_env(home.path);
    o.env_add.push_back({"KELV_UPDATE_SOURCE", source});
    fs::path out = home.path / "update.out";
    o.out = support::process::Stream::to_file(out, false);
    o.err_to_out = true;
    auto status = support::process::run(o);
    // -1 stands for a tool that didn't start or ended without an exit code, so it can't be
    // mistaken for a real status.
    r.status = status && status->code() ? *status->code() : -1;
    r.out = read_file(out);
    return r;
  }

  void expect_unchanged() const {
    EXPECT_EQ(read_file(tool()), read_file(KELV_CLI_BIN));
    EXPECT_EQ(read_file(runtime()), "old runtime");
  }

  TempDir home;
  // {0} stands where the port goes and {1} where the data folder goes. The bucket has to be
  // configured here because `put` uploads into it without creating it.
  Emulator s3rver{"s3rver", "-d {1} -a 127.0.0.1 -p {0} -s --configure-bucket kelv-bucket"};
  objstore::testing::Client client;
};

TEST_F(UpdateTest, SignedNewerReleaseReplacesBothBinaries) {
  // The highest version is uploaded between the other two, and 1.3.9 is also newer than the
  // running 1.3.2, so taking the first, the last or just any newer release would fail.
  put("rel", "kelv-1.2.0-x86_64-linux.zip", release("1.2.0", "1.2.0"));
  put("rel", "kelv-1.4.0-x86_64-linux.zip", release("1.4.0", "1.4.0"));
  put("rel", "kelv-1.3.9-x86_64-linux.zip", release("1.3.9", "1.3.9"));
  RunResult r = update("rel");
  ASSERT_EQ(r.status, 0) << r.out;
  // 1.3.2 is the version of the built tool; when that changes, the numbers in these tests have to
  // follow.
  EXPECT_EQ(r.out, "Selected release: 1.4.0\nNew release: kelv-1.4.0-x86_64-linux.zip\nDownload address: " + endpoint() +
                       "/kelv-bucket/rel/kelv-1.4.0-x86_64-linux.zip\nUpdating kelv from 1.3.2 to 1.4.0\n"
                       "kelv was updated to 1.4.0\n");
  EXPECT_EQ(r.out.find("S3RVER"), std::string::npos) << "no credential in the output";
  auto version = support::process::SpawnOptions{.program = tool(), .args = {"--version"}};
  version.out = support::process::Stream::to_file(home.path / "v.out", false);
  ASSERT_TRUE(support::process::run(version));
  EXPECT_EQ(read_file(home.path / "v.out"), "kelv-cli 1.4.0\n");
  EXPECT_EQ(read_file(runtime()), "#!/bin/sh\necho runtime 1.4.0\n");
  // `make_zip` sets no mode on regular entries, so the executable bits must come from the update
  // itself.
  EXPECT_EQ(fs::status(runtime()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(home.path / "bin" / "README.md"));
}

TEST_F(UpdateTest, NothingNewerIsUpToDate) {
  put("old", "kelv-1.0.0-x86_64-linux.zip", release("1.0.0", "1.0.0"));
  // A release equal to the running version must not count as newer.
  put("old", "kelv-1.3.2-x86_64-linux.zip", release("1.3.2", "1.3.2"));
  RunResult r = update("old", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kelv is up to date\n");
  expect_unchanged();
}

TEST_F(UpdateTest, RefusedReleasesChangeNothing) {
  // Never used as an update source: it only leaves a genuine signature for the "badsig" release
  // below to borrow, so it has to come first.
  put("other", "kelv-9.0.0-x86_64-linux.zip", release("9.0.0", "9.0.0"));
  put("badsig", "kelv-1.5.0-x86_64-linux.zip", release("1.5.0", "1.5.0"), "kelv-9.0.0-x86_64-linux.zip");
  // Correctly signed, but an old release under a newer file name: only the VERSION entry gives it
  // away.
  put("renamed", "kelv-1.5.0-x86_64-linux.zip", release("1.0.0", "1.0.0"));
  // Both programs are present, so the unsafe path is the only reason left to refuse it.
  put("traversal", "kelv-1.5.0-x86_64-linux.zip",
      {{"VERSION", "1.5.0"}, {"kelv", "x"}, {"kelv-runtime", "y"}, {"../evil", "escaped"}});
  put("link", "kelv-1.5.0-x86_64-linux.zip",
      {{"VERSION", "1.5.0"}, {"kelv", "/bin/sh", true}, {"kelv-runtime", "y"}});
  put("partial", "kelv-1.5.0-x86_64-linux.zip", {{"VERSION", "1.5.0"}, {"kelv", "x"}});
  struct Case {
    std::string prefix;
    std::string text;
  } cases[] = {
      {"badsig", "\tThe release's signature does not match its archive: nothing was changed\n"},
      {"renamed", "\tThe release archive holds version 1.0.0, not the selected 1.5.0: nothing was changed\n"},
      {"traversal", "\tThe release archive holds an entry with an unsafe path: ../evil\n"},
      {"link", "\tThe release archive holds a link: kelv\n"},
      {"partial", "\tThe release archive must hold both kelv and kelv-runtime\n"},
  };
  for (const auto& c : cases) {
    RunResult r = update(c.prefix, {});
    EXPECT_EQ(r.status, 1) << c.prefix;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.prefix << "\n" << r.out;
    expect_unchanged();
  }
  // Where "../evil" would land if unpacked relative to `bin` or to `kelv/bin`.
  EXPECT_FALSE(fs::exists(home.path / "evil"));
  EXPECT_FALSE(fs::exists(home.path / "kelv" / "evil"));
}

TEST_F(UpdateTest, GitlabReleasesNeedTheAuthKey) {
  // A stand-in for the releases API: the release list and the assets, behind a token.
  fs::path assets = home.path / "assets";
  fs::create_directories(assets);
  make_zip(assets / "kelv-1.6.0-x86_64-linux.zip", release("1.6.0", "1.6.0"));
  sign(assets / "kelv-1.6.0-x86_64-linux.zip");
  // The port is chosen before the server starts because the asset links it returns are built from
  // `base`.
  unsigned short port = objstore::testing::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Answers 401 without the token, lists the releases of project 7 and serves the assets by file
  // name. The list also holds an older release and a tag that is no version, which the update has
  // to pass over.
  write_file(home.path / "gitlab.js", R"(
const http = require('http'), fs = require('fs'), path = require('path');
const [port, dir, base] = process.argv.slice(2);
http.createServer((req, res) => {
  if (req.headers['private-token'] !== 'glpat-secret') { res.writeHead(401); return res.end('{}'); }
  if (req.url === '/api/v4/projects/7/releases') {
    const link = (n) => ({ name: n, url: base + '/uploads/' + n, direct_asset_url: base + '/uploads/' + n });
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify([
      { tag_name: 'v1.6.0', assets: { links: [link('kelv-1.6.0-x86_64-linux.zip'), link('kelv-1.6.0-x86_64-linux.zip.sig')] } },
      { tag_name: 'v1.1.0', assets: { links: [] } },
      { tag_name: 'not-a-version', assets: { links: [] } }]));
  }
  const file = path.join(dir, path.basename(req.url));
  if (req.url.startsWith('/uploads/') && fs.existsSync(file)) { res.writeHead(200); return res.end(fs.readFileSync(file)); }
  res.writeHead(404); res.end();
}).listen(port, '127.0.0.1');
)");
  support::process::SpawnOptions server{.program = "node",
                                        .args = {(home.path / "gitlab.js").string(), std::to_string(port), assets.string(), base}};
  server.grouping = support::process::Grouping::ProcessGroup;
  auto child = support::process::spawn(server);
  ASSERT_TRUE(child);
  ASSERT_TRUE(objstore::testing::wait_for_port(port));

  // Unlike `update`, takes the whole argument list, so that the key can be left out.
  auto run = [&](std::vector<std::string> args) {
    support::process::SpawnOptions o{.program = tool(), .args = std::move(args)};
    o.env_add = base_env(home.path);
    o.env_add.push_back({"KELV_UPDATE_SOURCE", "gitlab:" + base + "/api/v4/projects/7"});
    o.out = support::process::Stream::to_file(home.path / "gl.out", false);
    o.err_to_out = true;
    auto status = support::process::run(o);
    return std::pair{status && status->code() ? *status->code() : -1, read_file(home.path / "gl.out")};
  };
  // The refused run must come first: after a successful update `tool()` is the release's script,
  // which exits 0 whatever its arguments.
  auto [no_key_status, no_key] = run({"update"});
  EXPECT_EQ(no_key_status, 1);
  EXPECT_NE(no_key.find("\tUpdating from Gitlab requires a provided auth-key\n"), std::string::npos) << no_key;
  expect_unchanged();

  auto [status, out] = run({"update", "--auth-key", "glpat-secret", "--verbose"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "Selected release: 1.6.0\nNew release: kelv-1.6.0-x86_64-linux.zip\nDownload address: " + base +
                     "/uploads/kelv-1.6.0-x86_64-linux.zip\nUpdating kelv from 1.3.2 to 1.6.0\nkelv was updated to 1.6.0\n");
  EXPECT_EQ(read_file(runtime()), "#!/bin/sh\necho runtime 1.6.0\n");
  (void)child->terminate(std::chrono::seconds(2), true);
}

}  // namespace
