#pragma once
// What the version-1 upload routes (through the server and straight to
// object storage) share once a content record is stored.
#include "model/model.hpp"

namespace velora::api {

struct Server;

namespace v1 {

// The automatic judgement of a record just stored: with a Moderator, an
// "approved" or "blocked" verdict is written into the record and stored
// again. Never fails; problems are logged and the record stays as stored.
void moderateContent(Server& s, model::Content& c);

}  // namespace v1
}  // namespace velora::api
