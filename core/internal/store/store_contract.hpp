#pragma once
// The contract test suite of the Store interface, run against every
// implementation. The tests live in store_contract_test.cpp, compiled once
// into store_test (do not include it); an implementation's test file in the
// same executable includes this header and instantiates the suite with a
// factory that returns a fresh, empty store for each test:
//
//   INSTANTIATE_TEST_SUITE_P(MemStore, StoreContract,
//       ::testing::Values(StoreTraits::memStore([] { return ...; })),
//       StoreTraits::testName);
//
// The factory returns a shared_ptr so that an implementation can attach its
// clean-up (dropping a test database) to the pointer's deleter.
//
// Where the two implementations are allowed to behave differently, a flag of
// StoreTraits says which behaviour to expect. The differences:
// - zoneEmptyTypeAsOther: a zone stored with an empty type reads back "other"
//   (PostgreSQL) instead of empty (JSON file).
// - contentEmptyModerationAsApproved: content with an empty moderation state
//   reads back "approved" (PostgreSQL) instead of empty.
// - slotsByPosition: ListSlots orders by row, then column (PostgreSQL)
//   instead of the order last saved.
// - playlistsByteOrder: ListPlaylists sorts names in byte order (JSON file);
//   PostgreSQL uses the database's collation, so only names that every
//   collation orders alike are checked there.
// - upsertKeepsFirstCreatedAt: rewriting a tenant, node, group, content item
//   or playlist keeps the creation time first stored (PostgreSQL) instead of
//   taking the passed record whole.
// - updateKeepsIdentity: Update* keep the stored owner and creation time
//   (PostgreSQL) instead of replacing the record whole.
// - createReplacesRepeatedID: Create* with an ID (or token) already stored
//   replace that record (JSON file) instead of failing (PostgreSQL:
//   AlreadyExists for users, the database's error for the others).
// - duplicateMembershipRefused: a second membership of a user in one
//   organisation is AlreadyExists (PostgreSQL) instead of stored.
// - deleteUserKeepsResetTokens: DeleteUser of a user with password reset
//   tokens leaves the tokens behind (JSON file) instead of removing them with
//   the user (PostgreSQL).
// - deleteLocationWithEquipment: a location that equipment names is deleted
//   (JSON file) instead of refused.
// - keepsInvalidDates: an equipment date that is no valid date reads back as
//   stored (JSON file) instead of empty.
// - nodePerTenantKey: a node written under a second tenant without deleting
//   it first exists under both (JSON file) instead of moving.
// - emailUniqueAcrossCase: CreateUser refuses an address that differs from a
//   stored one only in letter case (JSON file); PostgreSQL's constraint
//   compares exactly (callers lower-case addresses, so both agree in use).
// - requiresReferences: records must name existing tenants, users and
//   organisations (PostgreSQL foreign keys) instead of being stored as
//   passed. The suite always creates the parents its records name.
#include <functional>
#include <ostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"

namespace velora::store {

struct StoreTraits {
  std::string name;
  std::function<std::shared_ptr<Store>()> make;

  bool zoneEmptyTypeAsOther = false;
  bool contentEmptyModerationAsApproved = false;
  bool slotsByPosition = false;
  bool playlistsByteOrder = true;
  bool upsertKeepsFirstCreatedAt = false;
  bool updateKeepsIdentity = false;
  bool createReplacesRepeatedID = true;
  bool duplicateMembershipRefused = false;
  bool deleteUserKeepsResetTokens = true;
  bool deleteLocationWithEquipment = true;
  bool keepsInvalidDates = true;
  bool nodePerTenantKey = true;
  bool emailUniqueAcrossCase = true;
  bool requiresReferences = false;

  // The behaviour of the JSON file store.
  static StoreTraits memStore(std::function<std::shared_ptr<Store>()> make) {
    StoreTraits t;
    t.name = "MemStore";
    t.make = std::move(make);
    return t;
  }

  // The behaviour of the PostgreSQL store.
  static StoreTraits postgres(std::function<std::shared_ptr<Store>()> make) {
    StoreTraits t;
    t.name = "PGStore";
    t.make = std::move(make);
    t.zoneEmptyTypeAsOther = true;
    t.contentEmptyModerationAsApproved = true;
    t.slotsByPosition = true;
    t.playlistsByteOrder = false;
    t.upsertKeepsFirstCreatedAt = true;
    t.updateKeepsIdentity = true;
    t.createReplacesRepeatedID = false;
    t.duplicateMembershipRefused = true;
    t.deleteUserKeepsResetTokens = false;
    t.deleteLocationWithEquipment = false;
    t.keepsInvalidDates = false;
    t.nodePerTenantKey = false;
    t.emailUniqueAcrossCase = false;
    t.requiresReferences = true;
    return t;
  }

  static std::string testName(const ::testing::TestParamInfo<StoreTraits>& info) { return info.param.name; }
};

// Test names show the store's name rather than the record's bytes.
inline void PrintTo(const StoreTraits& t, std::ostream* os) { *os << t.name; }


class StoreContract : public ::testing::TestWithParam<StoreTraits> {
 protected:
  void SetUp() override {
    s_ = GetParam().make();
    ASSERT_TRUE(s_) << "the factory gave no store";
  }
  void TearDown() override { s_.reset(); }

  Store& store() { return *s_; }
  const StoreTraits& traits() const { return GetParam(); }

 private:
  std::shared_ptr<Store> s_;
};

}  // namespace velora::store
