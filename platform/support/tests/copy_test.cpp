/*
 * Copies files and folders in a real tree under /tmp and reads the results back for each option.
 * The steps share that tree and build on one another: dst/app/a.txt must stay "old" through the
 * refused and the skipping copy before the overwriting one changes it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/copy.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
std::string read(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(CopyItems, FolderUnderItsOwnNameFilesAndOverwriteRules) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/copy-items-XXXXXX";
  fs::path base = ::mkdtemp(pattern);
  write(base / "src" / "app" / "a.txt", "new");
  write(base / "src" / "app" / ".hidden" / "b.txt", "b");
  write(base / "src" / "one.txt", "one");

  auto n = support::copy::copy_items(base / "src" / "app", base / "out", {});
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(read(base / "out" / "app" / "a.txt"), "new");
  EXPECT_EQ(read(base / "out" / "app" / ".hidden" / "b.txt"), "b");
  ASSERT_TRUE(support::copy::copy_items(base / "src" / "one.txt", base / "out", {}));
  EXPECT_EQ(read(base / "out" / "one.txt"), "one");

  // One file clashes with the source and one exists only here, which tells replacing a file apart
  // from replacing the folder.
  write(base / "dst" / "app" / "a.txt", "old");
  write(base / "dst" / "app" / "mine.txt", "mine");
  auto refused = support::copy::copy_items(base / "src" / "app", base / "dst", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), support::copy::CopyErrorCode::AlreadyExists);
  EXPECT_EQ(read(base / "dst" / "app" / "a.txt"), "old");
  ASSERT_TRUE(support::copy::copy_items(base / "src" / "app", base / "dst", {.skip_exist = true}));
  EXPECT_EQ(read(base / "dst" / "app" / "a.txt"), "old");
  ASSERT_TRUE(support::copy::copy_items(base / "src" / "app", base / "dst", {.overwrite = true}));
  EXPECT_EQ(read(base / "dst" / "app" / "a.txt"), "new");
  // Overwriting merges into the folder, so a file the source lacks survives.
  EXPECT_EQ(read(base / "dst" / "app" / "mine.txt"), "mine");

  // Without the folder's own level, a.txt lands directly in "flat" rather than in "flat/app".
  ASSERT_TRUE(support::copy::copy_items(base / "src" / "app", base / "flat", {.content_only = true}));
  EXPECT_TRUE(fs::exists(base / "flat" / "a.txt"));

  auto missing = support::copy::copy_items(base / "none", base / "x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), support::copy::CopyErrorCode::Io);
  ::mkfifo((base / "fifo").c_str(), 0600);
  // A fifo is neither a regular file nor a folder. Opening one for reading blocks until a writer
  // appears, so a copy that tried would hang here.
  auto fifo = support::copy::copy_items(base / "fifo", base / "x", {});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().display(), "Path \"" + (base / "fifo").string() + "\" is not a file!");
  fs::remove_all(base);
}

}  // namespace
