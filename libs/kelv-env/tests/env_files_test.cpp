/*
 * Runs the file search on real folders and links, then plays the whole path from folder to values.
 * The fixture gives each of its tests a folder of its own under the temporary directory and
 * removes it afterwards. Its last test joins find_env_files, split_lines and parse_dotenv with one
 * map, so its result depends on file order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "kelv-env/env.h"

namespace fs = std::filesystem;

namespace {

class EnvFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelv-env-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The content does not matter to the search, which looks at names and types only.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "A=1\n"; }
  fs::path dir_;
};

TEST_F(EnvFilesTest, KeepsMatchingFilesInFixedOrder) {
  // Refused by name are, among others, a one-character region (`.env.a`), a final `-`, upper case,
  // a second dot (`.env.dev.eu`) and an empty region (`.env.`).
  for (auto name : {".env.us-east-1", ".env.eu", ".env", ".env.a", ".env.eu-", ".env.EU", ".env.dev.eu", ".envrc",
                    "x.env", ".env.", ".env.-x", "notes.txt"})
    touch(name);
  // Its name and that of the link to it fit the pattern, so only the type check can leave them
  // out.
  fs::create_directory(dir_ / ".env.prod");
  fs::create_symlink(dir_ / "missing", dir_ / ".env.zz");    // dangling: not a directory, kept
  fs::create_symlink(dir_ / ".env.prod", dir_ / ".env.pr");  // link to a directory: skipped

  auto found = kelv::env::find_env_files(dir_);
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> names;
  for (const auto& p : *found) {
    EXPECT_EQ(p.parent_path(), dir_);
    names.push_back(p.filename().string());
  }
  // Names compare by byte, which puts `-` ahead of the letters.
  EXPECT_EQ(names, (std::vector<std::string>{".env", ".env.-x", ".env.eu", ".env.us-east-1", ".env.zz"}));
}

TEST_F(EnvFilesTest, MissingDirectoryIsAnIoError) {
  auto found = kelv::env::find_env_files(dir_ / "nope");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code(), kelv::env::EnvFileErrorCode::Io);
  EXPECT_EQ(found.error().io_error(), std::errc::no_such_file_or_directory);
}

TEST(RegionOfEnvFile, FromName) {
  EXPECT_EQ(kelv::env::region_of_env_file("/p/.env"), std::nullopt);
  EXPECT_EQ(kelv::env::region_of_env_file("/p/.env.eu-west"), std::optional<std::string>("eu-west"));
}

}  // namespace

namespace {

// The calling pattern of the deploy command: every file in the returned order, one shared map.
TEST_F(EnvFilesTest, SubstitutionAcrossFilesFollowsTheFixedOrder) {
  // Region files are created first, so a listing in creation order would read them before `.env`.
  std::ofstream(dir_ / ".env.us") << "URL=$HOST/us\r\n";
  // `BAD LINE` fails at `L`, where `=` is expected; the loop below counts it and reads on.
  std::ofstream(dir_ / ".env.eu") << "URL=${HOST}/eu\nBAD LINE\n";
  std::ofstream(dir_ / ".env") << "# shared\nHOST=https://example.com\n";
  auto files = kelv::env::find_env_files(dir_);
  ASSERT_TRUE(files.has_value());
  kelv::env::SubstitutionMap map;
  auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::vector<std::string> seen;
  int failures = 0;
  for (const auto& path : *files) {
    // Binary mode leaves `\r\n` as it is, so split_lines has to drop the `\r`.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (auto line : kelv::env::split_lines(text)) {
      auto r = kelv::env::parse_dotenv(line, map, no_env);
      if (!r) {
        ++failures;
        continue;
      }
      // No line here is an unset one, so the value can be dereferenced.
      if (*r) seen.push_back(kelv::env::region_of_env_file(path).value_or("-") + ":" + (*r)->key + "=" + *(*r)->value);
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"-:HOST=https://example.com", "eu:URL=https://example.com/eu",
                                            "us:URL=https://example.com/us"}));
}

TEST(EnvFileError, IoVariant) {
  auto e = kelv::env::EnvFileError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.code(), kelv::env::EnvFileErrorCode::Io);
  EXPECT_EQ(e.debug(), "Io");
  EXPECT_EQ(e.display(), "Io(Permission denied)");
}

}  // namespace
