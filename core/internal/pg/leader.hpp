#pragma once
// One leader among the processes that share a database: the process whose
// own connection holds a session advisory lock on a key. The lock lasts as
// long as that connection, so when the leader ends or loses its connection,
// the next process that asks takes the lead.
#include <memory>
#include <mutex>
#include <string>

#include "pg/pg.hpp"

namespace velora::pg {

class Leader {
 public:
  // Connects lazily, at the first lead(), on a connection of its own made
  // by the pool (its limits and its cutoff hold for it).
  Leader(std::shared_ptr<Pool> db, std::string key);
  ~Leader();
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;

  // Whether this process leads now. A lead already held is confirmed on its
  // connection; without one (or when the connection has gone) a fresh
  // connection tries to take the lock. Never throws: a failure of the
  // database means not leading this time.
  bool lead();
  // Gives the lead up (closes the connection); the next lead() tries again.
  void resign();
  // The backend of the leading connection; 0 when not leading.
  int backendPID();

 private:
  const std::shared_ptr<Pool> db_;
  const std::string key_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // set only while the lock is held
};

}  // namespace velora::pg
