/*
 * Checks the two folder walks, one that lists entries as colon-separated lines and one that
 * removes them. Each test builds a small tree in a temporary folder, runs a walk on it and
 * compares either the sorted lines or what is left on disk. Three rules run through the cases: a
 * filter picks top-level names, a link found on the way is handled as a link and not entered, and
 * failures come back as error values. The last two tests change the tree in the middle of a walk
 * through a shared hook, which has to be cleared again before other walks run.
 */
#include "kelv-command-deploy/folder_walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

#include "../src/walk_hook.h"
#include "test_util.h"

namespace kelv::deploy {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::TempDir;
using testing::write;

// A failed walk is recorded as a non-fatal test failure, so the caller still gets the lines
// gathered up to then. The callback copies each view into a string, so the result does not depend
// on how long the walk keeps its line buffer.
std::vector<std::string> collect(const fs::path& folder, std::optional<std::string_view> filter,
                                 std::string_view prefix = "") {
  std::vector<std::string> lines;
  auto r = collect_folder_entries(folder, filter, prefix, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(r) << r.error().display();
  // Directory iteration has no defined order, so expected lists in the tests must be written in
  // byte order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What is left below `folder`, relative, sorted.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  // The iterator does not descend into linked folders by default. `fs::relative` resolves links,
  // so a remaining link would show up as the path of its target; tests with links therefore just
  // ask whether the result is empty.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A registry laid out as organisation / component / version / module.
void registry(const fs::path& root) {
  write(root / "acme/web/1.0.0/web.wasm", "");
  // Listed as `acme:web::web`: the `prebuilt` folder leaves the version part empty, and both
  // `.wasm` endings are dropped from the module name.
  write(root / "acme/web/prebuilt/web.wasm.wasm", "");
  write(root / "acme/api/0.1.0/api.wasm", "");
  write(root / "other/tool/2.0.0/tool.wasm", "");
  write(root / "notes.txt", "");
}

TEST(CollectFolderEntries, RegistryListing) {
  TempDir tmp;
  registry(tmp.path());
  // In byte order `1` comes before `:`, which puts `acme:web:1.0.0:web` ahead of `acme:web::web`.
  // A top-level file such as `notes.txt` keeps its ending.
  EXPECT_EQ(collect(tmp.path(), std::nullopt),
            (std::vector<std::string>{"acme:api:0.1.0:api", "acme:web:1.0.0:web", "acme:web::web", "notes.txt",
                                      "other:tool:2.0.0:tool"}));
  // The filter looks at the top-level names only; everything below a match is listed.
  EXPECT_EQ(collect(tmp.path(), "cm", "> "),
            (std::vector<std::string>{"> acme:api:0.1.0:api", "> acme:web:1.0.0:web", "> acme:web::web"}));
  // `web` occurs as a component and in file names, but in no top-level name, so nothing matches.
  EXPECT_EQ(collect(tmp.path(), "web"), std::vector<std::string>{});
  EXPECT_EQ(collect(tmp.path(), "").size(), 5u);
}

TEST(CollectFolderEntries, LogsInfoLinesAndFollowsNoLink) {
  TempDir tmp;
  write(tmp.path() / "target/inside.wasm", "");
  fs::create_directories(tmp.path() / "reg/org");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "reg/org/link");
  CapturedLog log;
  // Without a callback the lines go to the log, one record per line.
  ASSERT_TRUE(collect_folder_entries(tmp.path() / "reg", std::nullopt, ""));
  auto records = log.records();
  // A single record also shows that the link was not entered: `inside.wasm` behind it leaves no
  // trace.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, telemetry::Level::Info);
  EXPECT_EQ(records[0].target, "Kelv::Clear");
  EXPECT_EQ(records[0].message, "org:link");
}

TEST(CollectFolderEntries, NonTextNamesAndErrors) {
  TempDir tmp;
  write(tmp.path() / "ok", "");
  // The byte 0xff cannot occur in UTF-8. Such an entry is still listed, but as an empty line,
  // which sorts before `ok`. The filesystem below the temporary folder has to accept the name.
  write(tmp.path() / std::string("bad\xff"), "");
  EXPECT_EQ(collect(tmp.path(), std::nullopt), (std::vector<std::string>{"", "ok"}));
  EXPECT_EQ(collect(tmp.path(), "o"), std::vector<std::string>{"ok"});
  auto missing = collect_folder_entries(tmp.path() / "nowhere", std::nullopt, "", [](std::string_view) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), DeployErrorCode::IoError);
  // The error text is the system's own message for the code, so it is computed here and not
  // spelled out.
  EXPECT_EQ(missing.error().display(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  auto not_a_folder = remove_folder_entries(tmp.path() / "ok", std::nullopt);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().display(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(RemoveFolderEntries, FilterOnTopLevelNames) {
  TempDir tmp;
  registry(tmp.path());
  // `th` is found inside `other`, so a match may sit anywhere in the name. The whole tree below
  // that entry goes, and the other top-level entries stay untouched.
  ASSERT_TRUE(remove_folder_entries(tmp.path(), "th"));
  EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"acme", "acme/api", "acme/api/0.1.0", "acme/api/0.1.0/api.wasm",
                                                       "acme/web", "acme/web/1.0.0", "acme/web/1.0.0/web.wasm",
                                                       "acme/web/prebuilt", "acme/web/prebuilt/web.wasm.wasm",
                                                       "notes.txt"}));
  ASSERT_TRUE(remove_folder_entries(tmp.path(), std::nullopt));
  EXPECT_TRUE(fs::is_directory(tmp.path()));  // the walked folder stays
  EXPECT_TRUE(tree(tmp.path()).empty());
  ASSERT_TRUE(remove_folder_entries(tmp.path(), std::nullopt));  // an empty folder is fine
}

TEST(RemoveFolderEntries, LinksRemovedAsLinksTargetsKept) {
  TempDir tmp;
  write(tmp.path() / "target/keep.txt", "");
  write(tmp.path() / "file.txt", "");
  write(tmp.path() / "cache/org/real.wasm", "");
  // Links are placed both at the top level and one folder down, since a walk may treat the two
  // depths differently. They cover a folder, a file and a missing target.
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "cache/org/dirlink");
  fs::create_symlink(tmp.path() / "file.txt", tmp.path() / "cache/filelink");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "cache/toplink");
  // A check that follows links would report this entry as absent, so its removal has to work on
  // the link itself.
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "cache/dangling");
  ASSERT_TRUE(remove_folder_entries(tmp.path() / "cache", std::nullopt));
  EXPECT_TRUE(tree(tmp.path() / "cache").empty());
  EXPECT_TRUE(fs::exists(tmp.path() / "target/keep.txt"));
  EXPECT_TRUE(fs::exists(tmp.path() / "file.txt"));
}

// The folder given to the walk may itself be a link (a user folder moved elsewhere): its content
// is cleared, the link and the folder stay.
TEST(RemoveFolderEntries, GivenFolderIsOpenedAsNamed) {
  TempDir tmp;
  write(tmp.path() / "real/a/b.wasm", "");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "alias");
  // The starting folder is followed through its link, unlike links met during the walk.
  ASSERT_TRUE(remove_folder_entries(tmp.path() / "alias", std::nullopt));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "alias"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "real"));
  EXPECT_TRUE(tree(tmp.path() / "real").empty());
}

}  // namespace
}  // namespace kelv::deploy

namespace kelv::deploy {
namespace {

// Swaps the folder `name` for a link to `target` right after the walk has typed it as a folder.
class SwapForLink {
 public:
  // There is one hook, so two live instances would overwrite each other. The target should be
  // absolute, because a relative one would be resolved from the folder that holds the link.
  SwapForLink(std::string name, fs::path target) {
    // The lambda owns both strings, so they outlive the constructor's arguments. It must return
    // void, as the fatal ASSERT macros need that.
    detail::g_after_folder_typed = [name = std::move(name), target = std::move(target)](int parent, const std::string& entry) {
      if (entry != name) return;
      std::string aside = entry + ".moved";
      // The rename frees the name first, since `symlinkat` fails on an existing entry. Both calls
      // work relative to the open parent folder: `org` becomes `org.moved` beside it, then a new
      // `org` points to the target.
      ASSERT_EQ(::renameat(parent, entry.c_str(), parent, aside.c_str()), 0);
      ASSERT_EQ(::symlinkat(target.c_str(), parent, entry.c_str()), 0);
    };
  }
  // Runs on an early return from a failed ASSERT as well, so the hook does not leak into later
  // tests.
  ~SwapForLink() { detail::g_after_folder_typed = nullptr; }
};

TEST(RemoveFolderEntries, FolderSwappedForALinkDuringTheWalk) {
  TempDir tmp;
  write(tmp.path() / "target/keep.txt", "");
  write(tmp.path() / "cache/org/web.wasm", "");
  SwapForLink swap("org", tmp.path() / "target");
  ASSERT_TRUE(remove_folder_entries(tmp.path() / "cache", "org"));
  // `symlink_status` looks at the link itself. A plain `exists` on the path would follow it to the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "cache/org")));
  EXPECT_TRUE(fs::exists(tmp.path() / "target/keep.txt"));
  EXPECT_TRUE(fs::exists(tmp.path() / "cache/org.moved/web.wasm"));  // moved aside, not matched any more
}

TEST(CollectFolderEntries, FolderSwappedForALinkIsListedAsALink) {
  TempDir tmp;
  write(tmp.path() / "target/inside.wasm", "");
  write(tmp.path() / "reg/org/web.wasm", "");
  SwapForLink swap("org", tmp.path() / "target");
  // The entry was typed as a folder but is a link when opened, so it becomes a line of its own.
  // Neither `org:web` nor anything from the target appears.
  EXPECT_EQ(collect(tmp.path() / "reg", "org"), std::vector<std::string>{"org"});
}

}  // namespace
}  // namespace kelv::deploy
