// The job-expiry sweeper: a loop on the thread main gives it.
#include "api/v2/job_sweeper.hpp"

#include "domain/operator_jobs_service.hpp"
#include "timeutil/periodic.hpp"

namespace velora::api::v2 {

void RunJobExpirySweeper(std::shared_ptr<domain::OperatorJobs> jobs, std::stop_token stop,
                         std::chrono::milliseconds every, const std::function<bool()>& leading) {
  if (every <= std::chrono::milliseconds::zero()) every = std::chrono::seconds(60);
  timeutil::RunEvery(stop, every, [&] {
    if (!jobs || (leading && !leading())) return;
    try {
      jobs->ExpireStaleJobTargets();
    } catch (...) {
      // silent: the next sweep tries again
    }
  });
}

}  // namespace velora::api::v2
