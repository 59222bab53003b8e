#pragma once
// The process's task group, as the API layer names it.
#include "tasks/task_group.hpp"

namespace velora::api {
using tasks::TaskGroup;
}  // namespace velora::api
