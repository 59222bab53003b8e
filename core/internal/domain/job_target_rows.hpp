#pragma once
// Reading a device's waiting command, shared by the command lookup and the
// heartbeat write that answers it.
#include <string>

#include "domain/operator_jobs.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

// The select list of a waiting command: the target aliased t joined with its
// job aliased j.
std::string pendingJobColumns();
// A row with the columns of pendingJobColumns.
PendingJob scanPendingJob(const pg::Row& row);
// The target's state and time as they now stand; left as they are when the
// target is gone.
void refreshPendingTarget(pg::Pool& db, PendingJob& p);

}  // namespace velora::domain
