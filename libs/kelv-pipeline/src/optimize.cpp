// OptimizeModule: the component rebuilt with every nested core module optimised by Binaryen, then
// checked; and the Binaryen run itself.
#include <binaryen-c.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelv-pipeline/jobs.h"
#include "wasm/binary_reader.h"
#include "wasm/component.h"
#include "wasm/validator.h"

namespace kelv::pipeline {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// "<message> at offset 0x1f" split into its two parts.
BinaryFault fault_of(const wasm::FrontError& e) {
  // The last marker is used, since the message itself may contain the same words. Base 0 lets
  // strtoull accept the 0x prefix, so "bad section at offset 0x1f" gives "bad section" and 31.
  // Text without a marker is kept whole with offset 0.
  const std::string& text = e.display();
  const std::string marker = " at offset ";
  const std::size_t at = text.rfind(marker);
  if (at == std::string::npos) return {text, 0};
  const std::string number = text.substr(at + marker.size());
  return {text.substr(0, at), static_cast<std::size_t>(std::strtoull(number.c_str(), nullptr, 0))};
}

// Checks the core modules of this level, then goes into nested components, and stops at the first
// fault. No value means all of them passed.
std::optional<BinaryFault> validate_component(const wasm::component::Component& component) {
  for (std::uint32_t i = 0; i < component.core_modules.size(); ++i) {
    auto module = wasm::decode_and_validate(component.core_module_bytes(i));
    if (!module) {
      BinaryFault f = fault_of(module.error());
      // The module was decoded on its own, so its fault counts from its first byte. Adding the
      // module's start turns 0x10 in a module at 0x200 into 0x210.
      f.offset += component.core_modules[i].offset;
      return f;
    }
  }
  for (const auto& nested : component.components)
    if (auto f = validate_component(nested)) return f;
  return std::nullopt;
}

// A file in the temporary folder that is removed when this goes.
class TempFile {
 public:
  // Creates an empty file and keeps only its path, because parent and child each open it by name.
  static PipelineResult<TempFile> create() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "kelv-optimize-XXXXXX").string();
    // mkstemp overwrites the X characters in place, so pattern holds the real path afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
      return std::unexpected(std_io_error(std::error_code(errno, std::generic_category()),
                                          fmt::format("Failed to create a temporary file in {}", dir.string())));
    ::close(fd);
    return TempFile(pattern);
  }
  // The source's path is cleared explicitly, because its destructor would otherwise be able to
  // delete the file the new object now owns.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const noexcept { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Outcome codes of the child process (its exit status).
enum Outcome : int { kOk = 0, kRead = 10, kValidateInput = 11, kValidateOutput = 12, kWrite = 13 };

// Runs in the forked child and leaves only through _exit. That skips the destructors of the
// child's copies of the TempFile objects, which would delete files the parent still needs, and
// also the exit handlers and stdio buffers inherited from the parent.
[[noreturn]] void optimise_in_child(const std::string& input, const std::string& output) {
  // Binaryen reports parse failures on standard error before it ends the process; keep the
  // caller's terminal clean.
  std::freopen("/dev/null", "w", stderr);
  std::ifstream in(input, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has the fail bit without the end-of-file bit and stops here.
  if (!in.good() && !in.eof()) ::_exit(kRead);
  BinaryenSetOptimizeLevel(2);
  BinaryenSetShrinkLevel(2);
  BinaryenSetDebugInfo(false);
  static const char kMagic[] = {0, 'a', 's', 'm'};
  // Input that starts with the four magic bytes is read as binary; anything else, including input
  // under four bytes, is parsed as text.
  const bool binary = bytes.size() >= 4 && std::equal(kMagic, kMagic + 4, bytes.begin());
  BinaryenModuleRef module = nullptr;
  if (binary) {
    module = BinaryenModuleRead(bytes.data(), bytes.size());
  } else {
    // The text parser takes a C string, so the terminator has to be added.
    bytes.push_back('\0');
    module = BinaryenModuleParse(bytes.data());
  }
  if (module == nullptr) ::_exit(kRead);
  // Set before validating, because validation judges the module against the enabled features: one
  // that needs a feature not listed here ends with kValidateInput.
  BinaryenModuleSetFeatures(module, BinaryenFeatureMutableGlobals() | BinaryenFeatureSignExt() |
                                        BinaryenFeatureBulkMemory() | BinaryenFeatureNontrappingFPToInt());
  // Validating both before and after the passes gives each case its own exit code, so the parent
  // can tell a bad input from a bad result.
  if (!BinaryenModuleValidate(module)) ::_exit(kValidateInput);
  BinaryenModuleOptimize(module);
  if (!BinaryenModuleValidate(module)) ::_exit(kValidateOutput);
  BinaryenModuleAllocateAndWriteResult result = BinaryenModuleAllocateAndWrite(module, nullptr);
  if (result.binary == nullptr) ::_exit(kWrite);
  std::FILE* out = std::fopen(output.c_str(), "wb");
  if (out == nullptr) ::_exit(kWrite);
  // The file is closed even after a short write, since fclose comes first in the test below. Its
  // result counts as well, because buffered data may fail to reach the disk only at that point.
  const bool written = std::fwrite(result.binary, 1, result.binaryBytes, out) == result.binaryBytes;
  if (std::fclose(out) != 0 || !written) ::_exit(kWrite);
  ::_exit(kOk);
}

}  // namespace

// Returns the first fault, or nothing when the binary is valid. The preamble decides between a
// plain core module and a component, whose nested modules are checked as well.
std::optional<BinaryFault> validate_binary(std::span<const std::uint8_t> bytes) {
  auto preamble = wasm::read_preamble(bytes);
  if (!preamble) return fault_of(preamble.error());
  if (preamble->kind == wasm::BinaryKind::Module) {
    auto module = wasm::decode_and_validate(bytes);
    if (!module) return fault_of(module.error());
    return std::nullopt;
  }
  auto component = wasm::component::decode_component(bytes);
  if (!component) return fault_of(component.error());
  return validate_component(*component);
}

// Optimises one module in a child process, because Binaryen may end the whole process on input it
// cannot parse. Bytes travel through two temporary files and the outcome through the exit status.
// Both files are removed on every return path.
PipelineResult<std::vector<std::uint8_t>> optimize_component_bytes(std::span<const std::uint8_t> bytes) {
  auto input = TempFile::create();
  if (!input) return std::unexpected(input.error());
  {
    std::ofstream out(input->path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The data must be in the file before the fork, since the child opens it by name.
    if (!out.flush())
      return std::unexpected(std_io_error(std::error_code(errno ? errno : EIO, std::generic_category()),
                                          fmt::format("Failed to write {}", input->path())));
  }
  auto output = TempFile::create();
  if (!output) return std::unexpected(output.error());
  // Text still buffered at the fork would be copied into the child and could be printed twice if
  // Binaryen ends it through a normal exit.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(std_io_error(std::error_code(errno, std::generic_category()), "Failed to start the optimiser"));
  if (pid == 0) optimise_in_child(input->path(), output->path());
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that ended any other way is Binaryen giving up on the input it could not read.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kRead;
  // The default covers kRead, a death by signal and any status Binaryen itself exits with, such as
  // 1.
  switch (code) {
    case kOk: break;
    case kValidateInput: return std::unexpected(wasm_optimization_error("Failed to validate wasm: error validating input"));
    case kValidateOutput: return std::unexpected(wasm_optimization_error("Failed to validate wasm: error after opts"));
    case kWrite: return std::unexpected(wasm_optimization_error("Failed to write module"));
    default: return std::unexpected(wasm_optimization_error("Failed to read module"));
  }
  std::ifstream in(output->path(), std::ios::binary);
  if (!in)
    return std::unexpected(std_io_error(std::error_code(errno ? errno : EIO, std::generic_category()),
                                        fmt::format("Failed to read {}", output->path())));
  std::vector<std::uint8_t> result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return result;
}

namespace {

// Writes unsigned LEB128, seven bits a byte with the lowest first: 300 becomes AC 02. The loop
// tests at the end so that 0 still gets its one byte.
void write_leb(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// Copies a binary section by section and replaces the nested ones, calling itself for each level.
// The base is where these bytes start in the outermost binary, so the offsets in errors and
// sections count from there at any depth.
PipelineResult<std::vector<std::uint8_t>> rebuild(std::span<const std::uint8_t> bytes, std::size_t base,
                                                  const ModuleOptimizer& optimize) {
  auto walker = wasm::SectionWalker::open(bytes, base);
  if (!walker) {
    const BinaryFault f = fault_of(walker.error());
    return std::unexpected(wasm_parse_error(f.message, f.offset));
  }
  std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 8);  // the header of its kind
  const bool component = walker->preamble().kind == wasm::BinaryKind::Component;
  for (;;) {
    auto next = walker->next();
    if (!next) {
      const BinaryFault f = fault_of(next.error());
      return std::unexpected(wasm_parse_error(f.message, f.offset));
    }
    // The walker has three outcomes: an error, an empty value at the end, or a section.
    if (!*next) break;
    const wasm::Section& s = **next;
    const auto id = static_cast<wasm::ComponentSectionId>(s.id);
    // The component check is essential, because core modules number their sections differently: id
    // 1 is the type section there but a core module in a component. It also means a core module is
    // copied without going any deeper.
    if (component && (id == wasm::ComponentSectionId::CoreModule || id == wasm::ComponentSectionId::Component)) {
      std::vector<std::uint8_t> inner;
      if (id == wasm::ComponentSectionId::Component) {
        auto nested = rebuild(s.payload, s.payload_offset, optimize);
        if (!nested) return std::unexpected(nested.error());
        inner = std::move(*nested);
      } else {
        // A nested core module is rebuilt (its sections copied) and then optimised whole.
        auto copied = rebuild(s.payload, s.payload_offset, optimize);
        if (!copied) return std::unexpected(copied.error());
        // The first module that fails to optimise ends the whole rebuild; no original is kept in
        // its place.
        auto optimised = optimize(*copied);
        if (!optimised) return std::unexpected(optimised.error());
        inner = std::move(*optimised);
      }
      out.push_back(s.id);
      // The size is written anew, since the replaced content is usually of a different length.
      write_leb(out, inner.size());
      out.insert(out.end(), inner.begin(), inner.end());
      continue;
    }
    // Every other section as it stands, id and size bytes included.
    const std::size_t from = s.offset - base, to = s.end_offset() - base;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

}  // namespace

// A plain core module given here comes back as a copy without the optimiser being called, because
// only modules nested in a component are passed to it.
PipelineResult<std::vector<std::uint8_t>> rebuild_with_optimized_modules(std::span<const std::uint8_t> bytes,
                                                                         const ModuleOptimizer& optimize) {
  return rebuild(bytes, 0, optimize);
}

// Stores the optimised component beside the original instead of replacing it.
// CreateApplicationsAndNotifyRuntime prefers it as payload but still reads the target from
// component_bytes. When this step is skipped or fails, optimized_module stays as it was.
asio::awaitable<PipelineResult<>> OptimizeModule::run(DeployContext& c, PipelineLogger& log, JobProgress&) const {
  const std::string caller = name();
  if (c.region_groups.empty()) {
    log.log_pipeline_info(caller, std::nullopt, std::string(kSkippingStep));
    co_return PipelineResult<>{};
  }
  log.log_pipeline_info(caller, std::nullopt, "Optimizing base component");
  auto rebuilt = rebuild_with_optimized_modules(c.component_bytes, optimize_component_bytes);
  if (!rebuilt) co_return std::unexpected(rebuilt.error());
  // Each module was validated by the child, but the component around them was reassembled here, so
  // the whole is checked again before it is stored.
  if (auto fault = validate_binary(*rebuilt)) {
    log.log_pipeline_error(caller, std::nullopt,
                           fmt::format("Failed to optimize base component with error '{} (at offset 0x{:x})'",
                                       fault->message, fault->offset));
    co_return std::unexpected(invalid_component_after_optimization(fault->message));
  }
  log.log_pipeline_info(caller, std::nullopt,
                        fmt::format("Optimized base component, size before optimization: {} bytes, size after "
                                    "optimization: {} bytes",
                                    c.component_bytes.size(), rebuilt->size()));
  // Moved only after the size has been logged, since the move empties the vector.
  c.optimized_module = std::move(*rebuilt);
  co_return PipelineResult<>{};
}

}  // namespace kelv::pipeline
