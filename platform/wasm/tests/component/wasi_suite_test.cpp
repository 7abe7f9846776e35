// The preview-1 cases of the WASI test suite that need no preopened directory, adapted into
// components by jco's preview-1 command adapter, run under WASI 0.2 through wasi:cli/run with the
// arguments, environment, exit status and standard output their JSON files give.
//
// Some cases cannot pass through this adapter whatever the host does; jco's own runtime fails
// them the same way:
//   - two modules import fd_write twice, which `jco new` refuses (they are skipped);
//   - the adapter traps in its own code for sock_shutdown (no sockets in the command adapter)
//     and asserts in args_get/environ_get for the AssemblyScript modules' calling pattern.
// For those the test checks that the run ends in that trap, with the adapter's message on
// standard error, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "wasm/component/wasi.h"
#include "support/testing/tools.h"

namespace wasm::component {
namespace {

namespace fs = std::filesystem;

nlohmann::json spec_of(const fs::path& wasm) {
  fs::path json = fs::path(wasm).replace_extension(".json");
  if (!fs::exists(json)) return nlohmann::json::object();
  std::ifstream in(json);
  return nlohmann::json::parse(in, nullptr, false);
}

// Case -> what the adapter writes to standard error before it traps.
const std::map<std::string, std::string> kAdapterTraps = {
    {"assemblyscript-args_get-multiple-arguments", "assertion failed at adapter line"},
    {"assemblyscript-environ_get-multiple-variables", "assertion failed at adapter line"},
    {"c-sock_shutdown-invalid_fd", "unreachable executed at adapter line"},
    {"c-sock_shutdown-not_sock", "unreachable executed at adapter line"},
};

// Cases jco's component encoder refuses ("failed to decode world from module ... module was not
// valid"): they cannot run as components at all, whatever the host does.
const std::map<std::string, std::string> kNotAdaptable = {
    {"assemblyscript-fd_write-to-invalid-fd", "jco refuses to adapt the module: module was not valid"},
    {"assemblyscript-fd_write-to-stdout", "jco refuses to adapt the module: module was not valid"},
};

std::vector<fs::path> suite_cases() {
  std::vector<fs::path> out;
  const fs::path root = fs::path(KELV_TESTDATA_DIR) / "wasi-testsuite";
  for (const char* lang : {"assemblyscript", "c", "rust"}) {
    if (!fs::is_directory(root / lang)) continue;
    for (const auto& e : fs::directory_iterator(root / lang))
      if (e.path().extension() == ".wasm" && !spec_of(e.path()).contains("dirs")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class WasiSuiteP2 : public ::testing::TestWithParam<fs::path> {
 protected:
  static void SetUpTestSuite() {
    linker = new Linker;
    add_wasi(*linker);
  }
  static void TearDownTestSuite() {
    delete linker;
    linker = nullptr;
  }
  static inline Linker* linker = nullptr;
};

TEST_P(WasiSuiteP2, Case) {
  const fs::path wasm = GetParam();
  const std::string name = wasm.parent_path().filename().string() + "-" + wasm.stem().string();
  auto bytes = testing::adapted_command(name, wasm.string());
  if (auto it = kNotAdaptable.find(name); bytes.empty() && it != kNotAdaptable.end()) GTEST_SKIP() << it->second;
  if (bytes.empty()) KELV_MISSING_TOOL("jco");
  auto pre = InstancePre::create(*linker, bytes);
  ASSERT_TRUE(pre) << pre.error().full_display();

  const nlohmann::json spec = spec_of(wasm);
  WasiConfig cfg;
  cfg.args.push_back(wasm.filename().string());
  const nlohmann::json args = spec.value("args", nlohmann::json::array());
  for (const auto& a : args) cfg.args.push_back(a.get<std::string>());
  const nlohmann::json env = spec.value("env", nlohmann::json::object());
  for (const auto& [k, v] : env.items()) cfg.env.emplace_back(k, v.get<std::string>());
  std::string out, err;
  cfg.stdout_sink = [&](std::span<const std::uint8_t> b) { out.append(b.begin(), b.end()); };
  cfg.stderr_sink = [&](std::span<const std::uint8_t> b) { err.append(b.begin(), b.end()); };
  Store store(StoreConfig{.fuel = 10'000'000'000ull});
  auto inst = (*pre)->instantiate(store, wasi_host_data(cfg));
  ASSERT_TRUE(inst) << inst.error().full_display();
  const RunOutcome r = run_command(**inst);

  if (auto known = kAdapterTraps.find(name); known != kAdapterTraps.end()) {
    EXPECT_EQ(r.kind, RunOutcome::Kind::Trap) << static_cast<int>(r.kind);
    EXPECT_NE(err.find(known->second), std::string::npos) << "stderr: " << err;
    return;
  }

  // The adapter turns proc_exit into wasi:cli/exit's result: any non-zero status becomes exit
  // code 1 (its `exit(err)`), zero a normal end or exit(ok).
  const int want = spec.value("exit_code", 0);
  if (want == 0) {
    EXPECT_TRUE(r.kind == RunOutcome::Kind::Ok || (r.kind == RunOutcome::Kind::Exit && r.exit_code == 0))
        << static_cast<int>(r.kind) << " " << r.exit_code << " " << r.trap.describe() << "\nstderr: " << err;
  } else {
    EXPECT_EQ(r.kind, RunOutcome::Kind::Exit) << r.trap.describe() << "\nstderr: " << err;
    EXPECT_EQ(r.exit_code, 1) << "stderr: " << err;
  }
  if (spec.contains("stdout")) {
    EXPECT_EQ(out, spec["stdout"].get<std::string>());
  }
}

std::string case_name(const ::testing::TestParamInfo<fs::path>& info) {
  std::string n = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Testsuite, WasiSuiteP2, ::testing::ValuesIn(suite_cases()), case_name);

}  // namespace
}  // namespace wasm::component
