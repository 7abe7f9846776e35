// The back ends behind docdb::kv::open_store.
#pragma once

#include <memory>
#include <string>

#include "docdb/kv.h"

namespace docdb::kv {

std::shared_ptr<Store> open_memory_store();
// `path` is absolute and canonical; the caller keeps the one-store-per-path registry.
std::expected<std::shared_ptr<Store>, KvError> open_rocksdb_store(const std::string& path);

}  // namespace docdb::kv
