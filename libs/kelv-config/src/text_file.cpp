/*
 * Forwards public text file reads to the internal reader unchanged.
 */
#include "kelv-config/text_file.h"

#include "file_io.h"

namespace kelv::config {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  return detail::read_text_file(path);
}

}  // namespace kelv::config
