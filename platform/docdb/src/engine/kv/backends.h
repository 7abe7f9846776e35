// The back ends behind docdb::kv::open_store.
#pragma once

#include <memory>
#include <string>

#include "docdb/kv.h"

namespace rocksdb {
class FileSystem;
}

namespace docdb::kv {

std::shared_ptr<Store> open_memory_store();
// `path` is absolute and canonical; the caller keeps the one-store-per-path registry. `base` is
// the file system under the store (the default one when null); tests pass one that fails.
std::expected<std::shared_ptr<Store>, KvError> open_rocksdb_store(const std::string& path,
                                                                  std::shared_ptr<rocksdb::FileSystem> base = nullptr);

}  // namespace docdb::kv
