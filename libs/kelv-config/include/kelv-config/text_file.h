// Whole-file reads of the project files, for the tools that find and load them.
#pragma once

#include <filesystem>
#include <string>

#include "kelv-config/error.h"

namespace kelv::config {

// The file's whole content as UTF-8 text. IoError with the operating system's text when it
// cannot be opened or read (a folder of that name included), and with "stream did not contain
// valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace kelv::config
