// A seam for the walk tests (private): called after an entry has been typed as a folder and
// before it is opened, so a test can swap the folder for a link at exactly that moment.
#pragma once

#include <functional>
#include <string>

namespace kelv::deploy::detail {

// Empty outside tests. Not synchronised: set it only while no walk runs.
extern std::function<void(int parent_fd, const std::string& name)> g_after_folder_typed;

}  // namespace kelv::deploy::detail
