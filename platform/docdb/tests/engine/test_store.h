// Fresh, empty stores of every back end for the engine's parameterised suites:
//
//   INSTANTIATE_TEST_SUITE_P(Backends, MySuite, ::testing::ValuesIn(docdb::testing::backends()),
//                            docdb::testing::backend_name);
//   docdb::testing::ScratchStore s(GetParam());   // s.address(): "memory", "rocksdb:///tmp/…", "etcd://…"
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "etcd_cluster.h"

namespace docdb::testing {

inline std::vector<std::string> backends() { return {"memory", "rocksdb", "etcd"}; }
inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// One etcd cluster for every test of this process that needs one, started by the first of them
// and stopped when the process exits.
inline EtcdCluster* shared_etcd_cluster() {
  static auto cluster = EtcdCluster::start();
  if (!cluster) {
    ADD_FAILURE() << cluster.error();
    return nullptr;
  }
  return cluster->get();
}

// The address of a new, empty store of `backend`: a folder of its own for RocksDB (removed
// again), a root of its own in the shared cluster for etcd. Empty (and a test failure) when the
// cluster cannot start.
class ScratchStore {
 public:
  explicit ScratchStore(const std::string& backend) {
    static std::atomic<int> n{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : "store";
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    const std::string unique = fmt::format("{}-{}-{}", name, ::getpid(), n.fetch_add(1));
    if (backend == "memory") {
      address_ = "memory";
    } else if (backend == "rocksdb") {
      dir_ = std::filesystem::temp_directory_path() / ("docdb-" + unique);
      std::filesystem::remove_all(dir_);
      address_ = "rocksdb://" + dir_.string();
    } else if (backend == "etcd") {
      if (auto* cluster = shared_etcd_cluster()) address_ = cluster->address(unique);
    } else {
      ADD_FAILURE() << "no back end " << backend;
    }
  }
  ~ScratchStore() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  const std::string& address() const { return address_; }
  // The folder of a RocksDB store, empty for the others.
  const std::filesystem::path& folder() const { return dir_; }

 private:
  std::string address_;
  std::filesystem::path dir_;
};

}  // namespace docdb::testing
