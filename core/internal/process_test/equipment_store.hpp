#pragma once
// A store file for the tests that load the file store's lists: one
// organisation, its admin signed in, and about `bytes` of equipment records
// with long notes, written as the store writes it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "json/json.hpp"
#include "model/model.hpp"
#include "store/mem_store.hpp"

namespace velora::process {

struct EquipmentStore {
  std::string orgID, userID, email, session;
  std::string kind = "screen";  // each record's kind
  std::size_t noteBytes = 2000;
};

// Writes <dir>/store.json; gives its size.
inline std::size_t writeEquipmentStore(const std::filesystem::path& dir, const EquipmentStore& s, std::size_t bytes) {
  const auto now = model::Instant::now();
  json::Value file = json::Value::object();
  model::Organization org{s.orgID, "Lists", "pilot", "approved", "UTC", "", "", now};
  file["orgs"][org.ID] = json::Value(org);
  file["tenants"][org.ID] = json::Value(model::Tenant{org.ID, org.Name, now});
  model::User u;
  u.ID = s.userID;
  u.Email = s.email;
  u.AuthProvider = "password";
  u.Status = "approved";
  u.EmailVerifiedAt = now;
  u.CreatedAt = now;
  file["users"][u.ID] = json::Value(u);
  file["userEmails"][u.Email] = u.ID;
  const std::string membership = "mem_" + s.userID;
  file["memberships"][membership] = json::Value(model::Membership{membership, u.ID, org.ID, "admin", "approved", now});
  file["sessions"][s.session] = json::Value(model::Session{s.session, u.ID, now, now + std::chrono::hours(24)});
  json::Value& equipment = file["equipment"] = json::Value::object();
  const std::string notes(s.noteBytes, 'n');
  for (int i = 0; equipment.size() * (s.noteBytes + 100) < bytes; ++i) {
    model::Equipment e;
    e.ID = fmt::format("eq_{:06}", i);
    e.OrgID = org.ID;
    e.Kind = s.kind;
    e.Notes = notes;
    e.CreatedAt = now;
    equipment[e.ID] = json::Value(e);
  }
  const std::string text = store::encodeIndented(file);
  std::ofstream(dir / "store.json", std::ios::binary) << text;
  return text.size();
}

}  // namespace velora::process
