// The target-folder job: the package and kelv.json, what stays, and the refusals that leave the
// folder untouched.
#include <filesystem>

#include "fixtures.h"
#include "kelv-config/kelv_json.h"
#include "kelv-pipeline/json_text.h"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;

class TargetFolder : public ::testing::Test {
 protected:
  // The folder name holds the process number and the test name, so parallel processes and the
  // tests of this class stay apart. "out" is not created, which lets tests see whether the job
  // makes it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelv-pipeline-target-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes one region group per inner list, with keys "g0", "g1" and so on, and a small valid
  // component as the built bytes. An empty argument gives a context without groups.
  DeployContext context(std::vector<std::vector<std::string>> groups) {
    DeployContext c = basic_context();
    c.component_bytes = component_of({wat("(module)")});
    c.target_folder = (root_ / "out").string();
    int i = 0;
    for (auto& regions : groups) {
      RegionState s{"hello", "1.0", {}, std::nullopt, std::nullopt, {file::Http{"/a", "GET", {}}}, ""};
      // Uses i before the next line raises it, so group "g0" has version "0" and "g1" has version
      // "1".
      s.application_version = std::to_string(i);
      c.region_groups["g" + std::to_string(i++)] = RegionGroup{std::move(regions), s};
    }
    return c;
  }
  fs::path root_;
};

TEST_F(TargetFolder, WritesThePackageAndTheHashIntoANewFolder) {
  DeployContext c = context({{"a", "b"}});
  RecordingLogger log;
  ASSERT_TRUE(run_job(CreateAndStoreApplicationInTarget{}, c, log));
  const fs::path out = root_ / "out";
  auto app = file::KelvApplication::from_file(out / "wasm" / "hello.kelvapplication");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->regions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app->compiled_application, c.component_bytes);
  EXPECT_EQ(app->correlation_id, c.pipeline_id.to_string());
  // The job writes the hash back into the group's state in the context, so it is read after the
  // run.
  const std::string hash = c.region_groups.begin()->second.state.application_hash;
  EXPECT_EQ(hash.size(), 64u);
  // The stored package carries the pipeline's id, but the hash is that of the same package with
  // the nil id. It therefore depends on the content and not on which pipeline wrote it.
  file::KelvApplication nil = *app;
  nil.correlation_id = std::string(kNilUuidText);
  EXPECT_EQ(*application_content_hash(nil), hash);
  EXPECT_EQ(support::testing::read_text((out / "kelv.json").string()),
            "{\n  \"bin\": {},\n  \"templates\": {},\n  \"wasm\": {\n    \"hello\": {\n      \"hash\": \"" + hash +
                "\"\n    }\n  }\n}");
  // One opening line, then two for each group: before building, and after it with the hash.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Creating and caching application(s)",
                                                      "Creating and caching application(s) for region(s) a, b",
                                                      "Created application with hash " + hash + " for region(s) a, b"}));
  EXPECT_EQ(log.lines[1].region, "a, b");

  // Another run: the same hash, other entries and an existing entry's values kept.
  kelv::config::KelvJson record = *kelv::config::read_kelv_json(out);
  record.wasm["other"].hash = "x";
  record.wasm["hello"].capabilities = kelv::config::Capabilities{{"https://a.example"}};
  ASSERT_TRUE(kelv::config::write_kelv_json(out, record));
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // job runs.
  std::ofstream(out / "wasm" / "keep.txt") << "keep";
  DeployContext again = context({{"a", "b"}});
  ASSERT_TRUE(run_job(CreateAndStoreApplicationInTarget{}, again, log));
  auto after = kelv::config::read_kelv_json(out);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->wasm.at("hello").hash, hash);
  // Only the hash of an existing entry is replaced; the capabilities set by hand above must
  // survive the second run.
  EXPECT_EQ(after->wasm.at("hello").capabilities, record.wasm["hello"].capabilities);
  EXPECT_EQ(after->wasm.at("other").hash, "x");
  EXPECT_TRUE(fs::exists(out / "wasm" / "keep.txt"));
}

TEST_F(TargetFolder, RefusalsLeaveTheFolderAlone) {
  {  // two groups
    DeployContext c = context({{"a"}, {"b"}});
    RecordingLogger log;
    auto r = run_job(CreateAndStoreApplicationInTarget{}, c, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "No deployment regions are defined");
    // One opening line and two for each of the two groups make five, so the refusal comes after
    // building but before anything is written.
    EXPECT_EQ(log.lines.size(), 5u);  // both groups were built and logged
    EXPECT_FALSE(fs::exists(root_ / "out"));
  }
  {  // no groups
    // Without groups the job succeeds and does nothing, not even create the folder.
    DeployContext c = context({});
    RecordingLogger log;
    ASSERT_TRUE(run_job(CreateAndStoreApplicationInTarget{}, c, log));
    EXPECT_FALSE(fs::exists(root_ / "out"));
  }
  for (const std::string name : {"..", ".", "a/b", ""}) {  // names that would leave the wasm folder
    DeployContext c = context({{"a"}});
    // The region groups still say "hello", so it is the name in the app definition that is
    // refused.
    c.app_definition.name = name;
    RecordingLogger log;
    EXPECT_FALSE(run_job(CreateAndStoreApplicationInTarget{}, c, log)) << name;
    EXPECT_FALSE(fs::exists(root_ / "out")) << name;
  }
  {  // a kelv.json that does not read: no package is written
    // From here on "out" exists. The blocks above expect it to be missing, so they have to run
    // first.
    fs::create_directories(root_ / "out");
    std::ofstream(root_ / "out" / "kelv.json") << "{ not json";
    DeployContext c = context({{"a"}});
    RecordingLogger log;
    auto r = run_job(CreateAndStoreApplicationInTarget{}, c, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "KelvConfigError");
    // kelv.json is read before the package is written, so a record that cannot be updated leaves
    // no new package beside it.
    EXPECT_FALSE(fs::exists(root_ / "out" / "wasm" / "hello.kelvapplication"));
  }
  {  // no bytes at all
    // The unreadable kelv.json of the previous block is still in place, yet the missing bytes are
    // what gets reported: that check comes first.
    DeployContext c = context({{"a"}});
    c.component_bytes.clear();
    RecordingLogger log;
    auto r = run_job(CreateAndStoreApplicationInTarget{}, c, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "No Kelv-application could be loaded in the pipeline, this is an error in the kelv-pipeline.");
  }
}

// Two byte vectors have separate roles: the package carries optimized_module when it is filled,
// while the WASI target is read from component_bytes.
TEST_F(TargetFolder, OptimisedBytesArePackagedTheTargetComesFromTheBuiltOnes) {
  DeployContext c = context({{"a"}});
  c.optimized_module = {0, 1, 2};  // not readable: were it used for the target, the job would fail
  RecordingLogger log;
  ASSERT_TRUE(run_job(CreateAndStoreApplicationInTarget{}, c, log));
  auto app = file::KelvApplication::from_file(root_ / "out" / "wasm" / "hello.kelvapplication");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->compiled_application, c.optimized_module);
  EXPECT_EQ(app->target_wasi_version, file::TargetTriple::wasi());

  DeployContext unreadable = context({{"a"}});
  // Now the built bytes are the unreadable ones, and the job ends with the missing-target error
  // instead of packaging without a target.
  unreadable.component_bytes = {1, 2, 3};
  auto r = run_job(CreateAndStoreApplicationInTarget{}, unreadable, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "No wasi-target was identified in the Kelv-application");
}

}  // namespace
}  // namespace pipeline_test
