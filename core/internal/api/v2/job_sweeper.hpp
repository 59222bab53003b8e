#pragma once
// The background sweep that ends undelivered operator jobs.
#include <chrono>
#include <stop_token>

namespace velora::api {
struct Server;
}  // namespace velora::api

namespace velora::api::v2 {

// Every `every` (first sweep one interval after start), while the Server has
// a domain service, marks job targets whose job has expired undelivered;
// a failed sweep is left to the next one. Returns when stop is requested.
void RunJobExpirySweeper(Server& s, std::stop_token stop, std::chrono::milliseconds every = std::chrono::seconds(60));

}  // namespace velora::api::v2
