/*
 * Runs the shared rate-limit counts as SQL: one call decides an attempt, one statement drops stale
 * rows.
 */
#include "auth/pg_attempts.hpp"

#include "pg/pg.hpp"

namespace velora::auth {

bool PGAttempts::take(std::string_view name, std::string_view addr, timeutil::Instant now, timeutil::Instant cutoff,
                      int limit) {
  pg::Result r = db_->exec("SELECT rate_limit_take($1, $2, $3, $4, $5) AS allowed", {name, addr, now, cutoff, limit});
  return r[0].get<bool>("allowed");
}

void PGAttempts::sweep(std::string_view name, timeutil::Instant cutoff) {
  // A row whose newest attempt lies exactly at the cutoff goes too.
  db_->exec("DELETE FROM rate_limit_attempts WHERE limiter = $1 AND newest <= $2", {name, cutoff});
}

}  // namespace velora::auth
