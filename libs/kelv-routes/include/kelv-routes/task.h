// The result of a long-lived task of the runtime (background tasks, the collector): success or
// an error with its display form, debug form and cause chain, kept in the task's handle until the
// orderly shutdown reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "support/error.h"

namespace kelv::runtime {

enum class TaskErrorCode : std::uint8_t { TaskFailed };
inline std::string_view debug_name(TaskErrorCode) noexcept { return "TaskFailed"; }
using TaskError = support::Error<TaskErrorCode>;
using TaskResult = std::expected<void, TaskError>;

}  // namespace kelv::runtime
