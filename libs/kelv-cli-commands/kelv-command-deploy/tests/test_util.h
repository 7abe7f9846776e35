// Helpers shared by the deploy library's tests: temporary folders, the working folder, files,
// and a log sink that keeps what it sees.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/log.h"

namespace kelv::deploy::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelv-deploy-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Writes `text` to `path`, creating the folders on the way.
inline void write(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Record {
  telemetry::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value as text
};

// Installed for the lifetime of the object; the console sink returns afterwards.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) { telemetry::add_sink(sink_); }
  ~CapturedLog() { telemetry::clear_sinks(); }
  std::vector<Record> records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
  }

 private:
  struct Sink : telemetry::Sink {
    void write(const telemetry::Event& event) override {
      std::lock_guard lock(mutex);
      Record record{event.level, std::string(event.target), std::string(event.message), {}};
      for (const auto& field : event.fields) {
        record.fields.emplace_back(std::string(field.name), telemetry::field_text(field.value));
      }
      records.push_back(std::move(record));
    }
    mutable std::mutex mutex;
    std::vector<Record> records;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace kelv::deploy::testing
