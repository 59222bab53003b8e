#pragma once
// A count of the statements sent to the server, for tests that count the
// round trips of one request.
#include <cstdint>

namespace velora::pg {

// How many statements and scripts every connection of this process has sent
// so far (each one round trip to the server).
std::uint64_t roundTrips();

}  // namespace velora::pg
