#pragma once
// The errors of the domain's operations, which the handlers map to statuses,
// and the identifiers of new rows.
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/random.hpp"

namespace velora::domain {

// A refusal a person can correct; the message is one English sentence in
// lower case and is shown to the user as it stands.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& msg) : std::runtime_error(msg), Msg(msg) {}
  std::string Msg;
};

// A refusal because other records still depend on the one addressed (a
// relay box still serving a zone); answered 409 with the message, which is
// shown to the user as it stands.
class Conflict : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// No row of the caller's organisation, or an update that changed nothing.
// what() is "not found" or "not found: <what>" (NotFound("zone")).
class NotFound : public std::runtime_error {
 public:
  NotFound() : std::runtime_error("not found") {}
  explicit NotFound(std::string_view what) : std::runtime_error("not found: " + std::string(what)) {}
};

// A device key, relay-box key or pairing token that matches nothing.
class Unauthorized : public std::runtime_error {
 public:
  Unauthorized() : std::runtime_error("unauthorized") {}
};

// "<prefix>_" followed by 16 lowercase hex digits from 8 random bytes.
using text::newID;

}  // namespace velora::domain
