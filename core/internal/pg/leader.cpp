#include "pg/leader.hpp"

#include <unistd.h>

#include <utility>

namespace velora::pg {

Leader::Leader(std::shared_ptr<Pool> db, std::string key) : db_(std::move(db)), key_(std::move(key)) {}

Leader::~Leader() = default;

bool Leader::lead() {
  std::lock_guard lk(mu_);
  if (conn_) {
    try {
      // The lock lives as long as the session: a session that answers
      // still holds it.
      conn_->exec("SELECT 1");
      return true;
    } catch (const std::exception&) {
      conn_.reset();
    }
  }
  try {
    auto c = db_->connect();
    Result r = c->exec("SELECT pg_try_advisory_lock(hashtextextended($1, 0)) AS got", {key_});
    if (!r[0].get<bool>("got")) return false;  // another process leads; c closes
    // The leading session is named after the process, for whoever looks.
    c->exec("SELECT set_config('application_name', $1, false)", {"velora lead " + std::to_string(::getpid())});
    conn_ = std::move(c);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Leader::resign() {
  std::lock_guard lk(mu_);
  conn_.reset();
}

int Leader::backendPID() {
  std::lock_guard lk(mu_);
  return conn_ ? conn_->backendPID() : 0;
}

}  // namespace velora::pg
