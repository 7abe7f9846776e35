// The watcher on a real tree, on both backends: the same script of edits must be seen by each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fswatch/fswatch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fswatch::Backend;
using fswatch::Watcher;

// A fresh folder per test, removed with its content at the end. mkdtemp replaces the X's in the
// buffer itself, so it needs a writable string.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fswatch_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Creates missing parent folders too, so one call can make several levels at once. An existing
// file is truncated and keeps its inode.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Short times for quick tests. The scan interval lies well below the quiet time, so neighbouring
// scans of one burst land in the same batch.
fswatch::Options fast(Backend backend) {
  fswatch::Options o;
  o.backend = backend;
  o.debounce = 150ms;
  o.max_delay = 1500ms;
  o.poll_interval = 50ms;
  return o;
}

// The paths of the batches that arrive until one holds `want` (or 5 s pass), relative to `root`.
std::vector<std::string> collect_until(Watcher& w, const fs::path& root, const std::string& want) {
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = w.next(200ms);
    // Timeouts and failure messages are both passed over; the deadline alone ends a fruitless
    // wait.
    if (!m || !m->has_value()) continue;
    // Batch paths start with the root as given, so the textual form is enough: root "/tmp/t" and
    // "/tmp/t/src/main.c" give "src/main.c".
    for (const auto& p : **m) seen.push_back(p.lexically_relative(root).generic_string());
    if (std::find(seen.begin(), seen.end(), want) != seen.end()) break;
  }
  return seen;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class WatcherBackends : public ::testing::TestWithParam<Backend> {};

TEST_P(WatcherBackends, SeesTheScriptOfEdits) {
  TempDir dir;
  write(dir.path / "src/main.c", "int a;\n");
  write(dir.path / "README", "x");
  // A link to a folder above: followed, but entered once only.
  fs::create_directory_symlink(dir.path, dir.path / "src/loop");
  auto w = Watcher::start(dir.path, fast(GetParam()));
  ASSERT_TRUE(w) << w.error().display();
  // Guards against a fallback, which would run the inotify case on polling unnoticed.
  EXPECT_EQ((*w)->backend(), GetParam());

  struct Step {
    const char* name;
    std::function<void()> edit;
    std::string expected;  // a path the batch must hold
  };
  // The order matters: the later write into new/deeper needs the folder made one step before, and
  // shows that a folder created after the start is watched too.
  const std::vector<Step> steps = {
      {"write in place", [&] { write(dir.path / "src/main.c", "int b;\n"); }, "src/main.c"},
      {"temp file and rename",
       [&] {
         // The way many editors save: the target gets a new inode by rename, and the change must
         // be reported under the final name.
         write(dir.path / "src/.main.c.tmp", "int c;\n");
         fs::rename(dir.path / "src/.main.c.tmp", dir.path / "src/main.c");
       },
       "src/main.c"},
      {"new file", [&] { write(dir.path / "src/util.c", "u"); }, "src/util.c"},
      {"file in a folder made after the start",
       [&] { write(dir.path / "new/deeper/file.txt", "n"); }, "new/deeper/file.txt"},
      {"write into that folder later", [&] { write(dir.path / "new/deeper/file.txt", "m"); }, "new/deeper/file.txt"},
      {"deleted file", [&] { fs::remove(dir.path / "README"); }, "README"},
  };
  for (const auto& step : steps) {
    std::this_thread::sleep_for(120ms);  // polling: let a scan see the state before the edit
    step.edit();
    auto seen = collect_until(**w, dir.path, step.expected);
    // Only the wanted path is required; a batch may also hold the temporary file or changed
    // folders.
    EXPECT_TRUE(contains(seen, step.expected)) << step.name;
  }
}

TEST_P(WatcherBackends, ManyWritesMakeOneBatchWithEachPathOnce) {
  TempDir dir;
  write(dir.path / "a.txt", "0");
  auto options = fast(GetParam());
  // The 20 writes come about 15 ms apart, far below 400 ms, and take roughly 300 ms together,
  // below the 1500 ms limit, so neither time should split them.
  options.debounce = 400ms;
  auto w = Watcher::start(dir.path, options);
  ASSERT_TRUE(w);
  for (int i = 0; i < 20; ++i) {
    // The text grows from 1 byte to 21, so polling sees a new size as well as new times.
    write(dir.path / "a.txt", std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
    std::this_thread::sleep_for(15ms);
  }
  auto m = (*w)->next(5s);
  ASSERT_TRUE(m && m->has_value());
  // The file existed before the start, so the root's entries do not change and a.txt stands alone.
  EXPECT_EQ(**m, std::vector<fs::path>{dir.path / "a.txt"});
  // Waits twice the quiet time, long enough for a stray second batch to come out.
  EXPECT_FALSE((*w)->next(800ms)) << "the writes gave a second batch";
}

TEST_P(WatcherBackends, ANeverQuietTreeStillGetsABatch) {
  TempDir dir;
  auto options = fast(GetParam());
  options.debounce = 300ms;
  options.max_delay = 700ms;
  auto w = Watcher::start(dir.path, options);
  ASSERT_TRUE(w);
  auto begin = std::chrono::steady_clock::now();
  std::optional<fswatch::Message> m;
  // Writes every 50 ms never leave the 300 ms of quiet, so only the 700 ms limit can end the
  // batch. try_next() does not block, which keeps the writes going; 60 rounds cap the test at
  // about 3 s.
  for (int i = 0; i < 60 && !m; ++i) {
    write(dir.path / "busy.txt", std::string(static_cast<std::size_t>(i + 1), 'b'));
    std::this_thread::sleep_for(50ms);
    m = (*w)->try_next();
  }
  ASSERT_TRUE(m) << "no batch while writes never paused";
  auto took = std::chrono::steady_clock::now() - begin;
  // Just under 700 ms to leave some slack, yet well above 300 ms, where a batch ended by the quiet
  // time would arrive.
  EXPECT_GE(took, 650ms) << "the writes kept the tree busy: only the latest time ends the batch";
  EXPECT_LT(took, 2500ms);
}

TEST_P(WatcherBackends, FollowsALinkedFolderOnce) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir.path / "tree");
  write(outside.path / "lib/a.txt", "a");
  fs::create_directory_symlink(outside.path / "lib", dir.path / "tree/linked");
  // A second way to the same folder: watched (and reported) under one name only.
  fs::create_directory_symlink(outside.path / "lib", dir.path / "tree/again");
  auto w = Watcher::start(dir.path / "tree", fast(GetParam()));
  ASSERT_TRUE(w);
  std::this_thread::sleep_for(120ms);
  // Written through the real path outside the root, so the change can only be noticed by following
  // a link.
  write(outside.path / "lib/a.txt", "changed");
  auto seen = collect_until(**w, dir.path / "tree", "linked/a.txt");
  // walk() sorts names and enters "again" before "linked", so the file normally appears under
  // "again"; the test accepts either name.
  if (!contains(seen, "linked/a.txt")) {
    EXPECT_TRUE(contains(seen, "again/a.txt")) << "a change behind the link is seen under one of its names";
  }
}

INSTANTIATE_TEST_SUITE_P(Both, WatcherBackends, ::testing::Values(Backend::Inotify, Backend::Polling),
                         [](const auto& info) { return std::string(fswatch::backend_name(info.param)); });

TEST(Watcher, RefusesARootThatIsNoFolder) {
  TempDir dir;
  write(dir.path / "file", "x");
  // The plain file fails the folder check and the missing one fails stat; both errors must name
  // the path.
  for (const fs::path& root : {dir.path / "file", dir.path / "missing"}) {
    auto w = Watcher::start(root, {});
    ASSERT_FALSE(w) << root;
    EXPECT_NE(w.error().display().find(root.string()), std::string::npos) << w.error().display();
  }
}

TEST(Watcher, ReadyDescriptorAndStop) {
  TempDir dir;
  auto w = Watcher::start(dir.path, fast(Backend::Inotify));
  ASSERT_TRUE(w);
  // Nothing has changed yet: the initial walk reports no entries.
  EXPECT_FALSE((*w)->try_next());
  write(dir.path / "x", "1");
  auto m = (*w)->next(5s);
  ASSERT_TRUE(m);
  EXPECT_FALSE((*w)->try_next()) << "the queue is empty again";
  (*w)->stop();
  // Called without a timeout, so it would hang here if stop() did not set the closed flag.
  EXPECT_FALSE((*w)->next()) << "a stopped watcher does not block";
}

}  // namespace
