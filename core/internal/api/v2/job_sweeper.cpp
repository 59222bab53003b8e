// The job-expiry sweeper: a loop on the thread main gives it.
#include <condition_variable>
#include <mutex>

#include "api/v2/job_sweeper.hpp"

#include "domain/service.hpp"

namespace velora::api::v2 {

void RunJobExpirySweeper(std::shared_ptr<domain::Service> svc, std::stop_token stop, std::chrono::milliseconds every,
                         const std::function<bool()>& leading) {
  if (every <= std::chrono::milliseconds::zero()) every = std::chrono::seconds(60);
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + every;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (svc && (!leading || leading())) {
      try {
        svc->ExpireStaleJobTargets();
      } catch (...) {
        // silent: the next sweep tries again
      }
    }
    auto t = std::chrono::steady_clock::now();
    do next += every;
    while (next <= t);
  }
}

}  // namespace velora::api::v2
