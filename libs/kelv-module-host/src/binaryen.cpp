#include "kelv-module-host/binaryen.h"
#include "wasm/text/printer.h"
#include "wasm/text/reader.h"

#include <binaryen-c.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kelv::module_host {

namespace {

// Outcome codes of the child, written as the first byte of its answer.
enum class Step : std::uint8_t { Ok = 0, Read = 1, ValidateInput = 2, ValidateOutput = 3, Write = 4 };

ModuleHostError optimisation_error(std::string_view text) {
  return ModuleHostError(ModuleHostErrorCode::WasmOptimizationError, std::string(text));
}

bool write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void child_run(std::span<const std::uint8_t> bytes, int out) {
  auto answer = [&](Step step, const void* data = nullptr, std::size_t size = 0) {
    const auto code = static_cast<std::uint8_t>(step);
    write_all(out, &code, 1);
    if (size > 0) write_all(out, data, size);
    ::close(out);
    ::_exit(0);
  };
  // Binaryen reports parse failures on standard error before it ends the process; keep the
  // caller's terminal clean.
  std::freopen("/dev/null", "w", stderr);
  BinaryenSetOptimizeLevel(2);
  BinaryenSetShrinkLevel(2);
  BinaryenSetDebugInfo(false);
  BinaryenSetLowMemoryUnused(false);
  BinaryenSetZeroFilledMemory(false);
  BinaryenSetFastMath(false);
  BinaryenSetAlwaysInlineMaxSize(2);
  BinaryenSetOneCallerInlineMaxSize(0xffffffffu);
  BinaryenSetFlexibleInlineMaxSize(20);
  BinaryenSetAllowInliningFunctionsWithLoops(false);
  std::vector<char> input(bytes.begin(), bytes.end());
  BinaryenModuleRef module = BinaryenModuleRead(input.data(), input.size());
  if (module == nullptr) answer(Step::Read);
  BinaryenModuleSetFeatures(module,
                            BinaryenFeatureMutableGlobals() | BinaryenFeatureSignExt() | BinaryenFeatureBulkMemory());
  if (!BinaryenModuleValidate(module)) answer(Step::ValidateInput);
  BinaryenModuleOptimize(module);
  if (!BinaryenModuleValidate(module)) answer(Step::ValidateOutput);
  BinaryenModuleAllocateAndWriteResult result = BinaryenModuleAllocateAndWrite(module, nullptr);
  if (result.binary == nullptr) answer(Step::Write);
  answer(Step::Ok, result.binary, result.binaryBytes);
  ::_exit(0);
}

}  // namespace

Result<std::vector<std::uint8_t>> optimize_module_bytes(const EngineHandle&, std::span<const std::uint8_t> input) {
  // The optimiser reads binaries only: a text module goes through the engine's text reader first.
  std::vector<std::uint8_t> converted;
  std::span<const std::uint8_t> bytes = input;
  static constexpr std::uint8_t kMagic[] = {0, 'a', 's', 'm'};
  if (input.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), input.begin())) {
    auto binary =
        wasm::text::read_module(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    if (!binary)
      return std::unexpected(
          ModuleHostError(ModuleHostErrorCode::WasmOptimizationError, "Failed to read module", binary.error()));
    converted = std::move(*binary);
    bytes = converted;
  }
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(io_error(std::error_code(err, std::generic_category())));
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_run(bytes, fds[1]);
  }
  ::close(fds[1]);
  std::vector<std::uint8_t> answer;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.insert(answer.end(), buf, buf + n);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that ended without an answer is Binaryen giving up on the input.
  if (answer.empty()) return std::unexpected(optimisation_error("Failed to read module"));
  switch (static_cast<Step>(answer[0])) {
    case Step::Ok:
      return std::vector<std::uint8_t>(answer.begin() + 1, answer.end());
    case Step::Read:
      return std::unexpected(optimisation_error("Failed to read module"));
    case Step::ValidateInput:
      return std::unexpected(optimisation_error("Failed to validate wasm: error validating input"));
    case Step::ValidateOutput:
      return std::unexpected(optimisation_error("Failed to validate wasm: error after opts"));
    case Step::Write:
      return std::unexpected(optimisation_error("Failed to write module"));
  }
  return std::unexpected(optimisation_error("Failed to read module"));
}

Result<std::vector<std::uint8_t>> optimize_and_report_size(const EngineHandle& engine,
                                                           std::span<const std::uint8_t> bytes) {
  auto out = optimize_module_bytes(engine, bytes);
  if (out) std::fputs(fmt::format("Optimized size (bytes): {}\n", out->size()).c_str(), stdout);
  return out;
}

Result<std::string> module_to_wat(const EngineHandle&, std::span<const std::uint8_t> bytes) {
  auto text = wasm::text::to_text(bytes);
  if (!text) return std::unexpected(unknown_error(text.error().full_display()));
  return std::move(*text);
}

Result<std::string> optimized_module_to_wat(const EngineHandle& engine, std::span<const std::uint8_t> bytes) {
  auto optimised = optimize_and_report_size(engine, bytes);
  if (!optimised) return std::unexpected(optimised.error());
  return module_to_wat(engine, *optimised);
}

Result<void> write_optimized_wat(const EngineHandle& engine, std::span<const std::uint8_t> bytes,
                                 const std::filesystem::path& output) {
  auto text = optimized_module_to_wat(engine, bytes);
  if (!text) return std::unexpected(text.error());
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
  out << *text;
  if (!out.flush()) return std::unexpected(io_error(std::error_code(EIO, std::generic_category())));
  return {};
}

}  // namespace kelv::module_host
