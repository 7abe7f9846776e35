// CreateAndStoreApplicationInTarget: the one application of a target-folder deploy written as
// wasm/<name>.kelvapplication, and its hash entered in the folder's kelv.json.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "kelv-config/kelv_json.h"
#include "kelv-pipeline/jobs.h"
#include "kelv-pipeline/json_text.h"

namespace kelv::pipeline {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace file = kelv::file;

namespace {

// Joins with ", " between items: {"eu", "us"} gives "eu, us", and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The folder and its missing parents, 0777 before the process's file-creation mask.
PipelineResult<> make_folder(const fs::path& folder) {
  std::error_code ec;
  // An existing folder returns early. An error from this test reads as "not a directory", and
  // create_directories then reports the real cause through ec.
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(std_io_error(ec, fmt::format("Failed to create the folder {}", folder.string())));
  return {};
}

// An application name that is one plain file name: it must not leave the wasm folder.
bool plain_file_name(std::string_view name) {
  // "web" passes, while "..", "a/b" and an empty name are refused. A NUL is refused because a
  // system call would end the path there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<void, file::KelvFileError> write_application_file(const std::string& path,
                                                                const file::KelvApplication& application) {
  // Serialized before the file is opened: opening truncates, so a failure here leaves an existing
  // package as it was.
  auto bytes = application.to_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // ENOENT stands in when errno is zero, so the error returned never carries the code for success.
  if (!out) return std::unexpected(file::std_io_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // Flushed by hand because the destructor would drop a late write error, such as a full disk. A
  // failed write() above also shows up here, since the stream stays in its error state.
  if (!out.flush()) return std::unexpected(file::std_io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
  return {};
}

// Builds and hashes an application for each region group, insists on exactly one, then writes the
// package and records its hash. The checks that can fail on the input alone come before the first
// folder is made.
asio::awaitable<PipelineResult<>> CreateAndStoreApplicationInTarget::run(DeployContext& c, PipelineLogger& log,
                                                                         JobProgress&) const {
  const std::string caller = name();
  // Having no groups is not an error: the step logs that it is skipped and succeeds without
  // touching the target folder.
  if (c.region_groups.empty()) {
    log.log_pipeline_info(caller, std::nullopt, std::string(kSkippingStep));
    co_return PipelineResult<>{};
  }
  log.log_pipeline_info(caller, std::nullopt, "Creating and caching application(s)");
  // Points into the context to avoid a copy of the module. The optimized module wins when there is
  // one; the component's own bytes are used when it is empty, for example when the optimizing job
  // was left out of the pipeline.
  const std::vector<std::uint8_t>* payload = nullptr;
  if (!c.optimized_module.empty()) payload = &c.optimized_module;
  else if (!c.component_bytes.empty()) payload = &c.component_bytes;
  else co_return std::unexpected(no_kelv_application_module());
  const std::string pipeline_id = c.pipeline_id.to_string();
  auto target = determine_target_wasi_version(c);
  if (!target) co_return std::unexpected(target.error());

  std::vector<std::pair<file::KelvApplication, std::string>> built;
  for (auto& [key, group] : c.region_groups) {
    const std::string regions = join(group.regions);
    log.log_pipeline_info(caller, regions, "Creating and caching application(s) for region(s) " + regions);
    file::KelvApplication app = application_for_group(c, group, *target);
    // The payload is passed beside the application, which receives its own copy only when the
    // package is written.
    auto hash = application_content_hash(app, *payload);
    if (!hash) co_return std::unexpected(hash.error());
    // Assigned after hashing. The other way round, an id that is new for each run would be in the
    // application that the hash function reads.
    app.correlation_id = pipeline_id;
    // Stored in the context's own group, not in a copy, so it stays there even when a later check
    // fails the step.
    group.state.application_hash = *hash;
    log.log_pipeline_info(caller, regions, fmt::format("Created application with hash {} for region(s) {}", *hash, regions));
    built.emplace_back(std::move(app), *hash);
  }
  // The groups are not empty at this point, so this refuses two or more. The package path depends
  // only on the application name, so a second group would overwrite the first one's file.
  if (built.size() != 1) co_return std::unexpected(no_regions_in_app_definition());
  // The package's file name comes from the application definition: refuse anything that is not
  // one plain file name before a thing is written.
  if (!plain_file_name(c.application_name()))
    co_return std::unexpected(std_io_error(std::make_error_code(std::errc::invalid_argument),
                                           fmt::format("The application name `{}` cannot be a file name",
                                                       c.application_name())));
  const fs::path folder(c.target_folder);
  if (auto made = make_folder(folder); !made) co_return std::unexpected(made.error());
  if (auto made = make_folder(folder / "wasm"); !made) co_return std::unexpected(made.error());
  kelv::config::KelvJson record;
  // Read before the package is written, so a kelv.json that cannot be read stops the step with no
  // new package. Without the file the record starts out empty.
  if (kelv::config::kelv_json_exists(folder)) {
    auto read = kelv::config::read_kelv_json(folder);
    if (!read) co_return std::unexpected(wrap(PipelineErrorCode::KelvConfigError, read.error()));
    record = std::move(*read);
  }
  auto& [app, hash] = built.front();
  app.compiled_application = *payload;
  const std::string package = (folder / "wasm" / (c.application_name() + ".kelvapplication")).string();
  // The package goes first and the record second: if this write fails, kelv.json still holds the
  // earlier hash.
  if (auto written = write_application_file(package, app); !written)
    co_return std::unexpected(wrap(PipelineErrorCode::KelvFileError, written.error()));
  app.compiled_application.clear();
  // try_emplace keeps an entry that is already there, so a repeated deploy replaces only its hash,
  // and the entries of other applications are written back too.
  auto [entry, inserted] = record.wasm.try_emplace(c.application_name());
  entry->second.hash = hash;
  if (auto saved = kelv::config::write_kelv_json(folder, record); !saved)
    co_return std::unexpected(wrap(PipelineErrorCode::KelvConfigError, saved.error()));
  co_return PipelineResult<>{};
}

}  // namespace kelv::pipeline
