/*
 * Pins the exact strings of cache keys, of the package keys cut from them, and of the module
 * host's error texts. A cache key joins version, target, a third segment, organisation, project,
 * name and hash with slashes, and the package key is what is left after the first two segments. No
 * engine or storage is involved.
 */
#include "kelv-module-host/keys.h"

#include <gtest/gtest.h>

#include "kelv-file/error.h"
#include "kelv-module-host/error.h"
#include "kelv-package/storage.h"

namespace {

using namespace kelv::module_host;

TEST(CacheKeys, ExtensionAndEmptySegments) {
  EXPECT_EQ(*module_cache_key("app", "abc", "org", "proj", "1.2.3", "x86_64-unknown-linux-gnu", "wasm32-wasip2-wasm"),
            "1.2.3/x86_64-unknown-linux-gnu/wasm32-wasip2-wasm/org/proj/app/abc.kelvapplication");
  EXPECT_EQ(*module_cache_key("app", "abc.kelvapplication", "o", "p", "v", "t", "9"),
            "v/t/9/o/p/app/abc.kelvapplication");
  // The ending is compared without its dot: abckelvapplication, and even the bare word, count as
  // having the extension and get nothing appended.
  EXPECT_EQ(*module_cache_key("app", "abckelvapplication", "o", "p", "v", "t", "9"),
            "v/t/9/o/p/app/abckelvapplication");
  EXPECT_EQ(*module_cache_key("app", "kelvapplication", "o", "p", "v", "t", "9"), "v/t/9/o/p/app/kelvapplication");
  // An empty segment keeps its slash, so the later segments do not move up and the package key
  // starts with a slash.
  auto key = module_cache_key("app", "h", "o", "p", "v", "t", "");
  EXPECT_EQ(*key, "v/t//o/p/app/h.kelvapplication");
  EXPECT_EQ(*package_key(key), "/o/p/app/h.kelvapplication");
}

TEST(CacheKeys, PackageKeys) {
  struct {
    // Two segments are dropped, empty ones included: a//b/c loses a and the empty one and gives
    // b/c. With fewer than three segments nothing is left and the result is empty.
    const char* key;
    const char* package;
  } cases[] = {{"", ""}, {"a/b", ""}, {"a/b/c", "c"}, {"a//b/c", "b/c"}, {"v/t/9/o/p/n/h", "9/o/p/n/h"}, {"abc", ""}};
  for (const auto& c : cases) EXPECT_EQ(package_key(c.key), c.package) << c.key;
}

TEST(Errors, TextsAndCauses) {
  EXPECT_EQ(cache_layer_is_missing(kelv::runtime_conf::Layer::Azure).display(),
            "The layer Some(\n    Azure,\n) is missing from the cache");
  EXPECT_EQ(cache_layer_is_missing(std::nullopt).display(), "The layer None is missing from the cache");
  EXPECT_EQ(cache_miss("k").display(), "k does not exists in cache");
  // The storage code shows the wrapped error's own text, while the file code shows a fixed text
  // and keeps the wrapped one in the cause chain.
  auto storage = wrap(ModuleHostErrorCode::KelvStorageError, kelv::package::s3_key_dont_exists("a/b"));
  EXPECT_EQ(storage.display(), "Key a/b doesn't exists in S3 storage");
  EXPECT_EQ(storage.debug(), "KelvStorageError");
  auto file = wrap(ModuleHostErrorCode::KelvFileError, kelv::file::record_decode_error("bad field"));
  EXPECT_EQ(file.display(), "Failed to convert downloaded bytes to a kelv application");
  EXPECT_EQ(file.cause_chain(), std::vector<std::string>{"bad field"});
}

}  // namespace
