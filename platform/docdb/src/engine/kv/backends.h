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

// "etcd://host:port[,host:port...][/root]" taken apart, or its TLS form
// "etcds://…[?ca=<file>][&cert=<file>&key=<file>]": the members' certificates are checked against
// the system's trust store (or the CA file `ca`), and `cert`/`key` are the client's certificate
// and key for clusters that ask for one.
struct EtcdAddress {
  std::vector<std::string> endpoints;  // "host:port", in the order given
  std::string root;                    // "" or "<root>/": where the store's keys live in the cluster
  bool tls = false;
  std::string ca_file, cert_file, key_file;  // empty: not given
};
std::expected<EtcdAddress, KvError> parse_etcd_address(std::string_view address);
// Connects to the cluster (failing when no member answers within seconds).
// With `login`, signs in with etcd's authentication and sends its token with every call (a new
// one once etcd refuses it as expired).
std::expected<std::shared_ptr<Store>, KvError> open_etcd_store(std::string_view address, const StoreLogin* login = nullptr);

}  // namespace docdb::kv
