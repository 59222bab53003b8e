#pragma once
// The rate limiters' counts in PostgreSQL (table rate_limit_attempts), for
// several processes on one database.
#include <memory>

#include "auth/auth.hpp"

namespace velora::pg {
class Pool;
}

namespace velora::auth {

class PGAttempts : public SharedAttempts {
 public:
  explicit PGAttempts(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}
  bool take(std::string_view name, std::string_view addr, timeutil::Instant now, timeutil::Instant cutoff,
            int limit) override;
  void sweep(std::string_view name, timeutil::Instant cutoff) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

}  // namespace velora::auth
