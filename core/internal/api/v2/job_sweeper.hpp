#pragma once
// The background sweep that ends undelivered operator jobs.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace velora::domain {
class OperatorJobs;
}  // namespace velora::domain

namespace velora::api::v2 {

// Every `every` (first sweep one interval after start), with the domain's
// jobs (without them the loop only waits for stop), marks job targets whose
// job has expired undelivered; a failed sweep is left to the next one.
// Returns when stop is requested.
// With `leading`, a period's sweep runs only when it answers true (the lead
// among processes on one database).
void RunJobExpirySweeper(std::shared_ptr<domain::OperatorJobs> jobs, std::stop_token stop,
                         std::chrono::milliseconds every = std::chrono::seconds(60),
                         const std::function<bool()>& leading = {});

}  // namespace velora::api::v2
