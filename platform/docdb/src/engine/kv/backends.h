// The back ends behind docdb::kv::open_store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// "etcd://host:port[,host:port...][/root]" taken apart.
struct EtcdAddress {
  std::vector<std::string> endpoints;  // "host:port", in the order given
  std::string root;                    // "" or "<root>/": where the store's keys live in the cluster
};
std::expected<EtcdAddress, KvError> parse_etcd_address(std::string_view address);
// Connects to the cluster (failing when no member answers within seconds).
std::expected<std::shared_ptr<Store>, KvError> open_etcd_store(std::string_view address);

}  // namespace docdb::kv
