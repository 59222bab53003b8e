#include "store/mem_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store_contract.hpp"
#include "store/test_dir.hpp"

namespace velora::store {
namespace {

namespace fs = std::filesystem;
using model::Instant;

INSTANTIATE_TEST_SUITE_P(MemStore, StoreContract, ::testing::Values(StoreTraits::memStore([] {
                           auto dir = std::make_shared<TempDir>();
                           std::shared_ptr<MemStore> s = NewMemStore(dir->path());
                           // The directory lives as long as the store.
                           return std::shared_ptr<Store>(s.get(), [s, dir](Store*) mutable {
                             s.reset();
                             dir.reset();
                           });
                         })),
                         StoreTraits::testName);

const Instant t0 = Instant::fromUnixMicros(1'700'000'000'123'456);

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

json::Value fileJSON(const std::string& path) { return json::Value::parse(readAll(path)); }

unsigned mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

const std::vector<std::string> kMembers = {
    "tenants", "apiKeys", "nodes", "zones", "groups", "slots", "content", "playlists",
    "users", "userEmails", "userPasswordHashes", "orgs", "memberships", "sessions",
    "emailVerifyTokens", "passwordResetTokens", "orgInvites", "locations", "equipment",
    "assignments", "nodeClaims", "orgInviteTokens"};

class MemStoreFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path() const { return dir.file("store.json"); }
  std::unique_ptr<MemStore> open() { return NewMemStore(dir.path()); }
};

TEST_F(MemStoreFile, MissingFileIsAnEmptyStoreAndTheFirstChangeWritesIt) {
  auto s = open();
  EXPECT_TRUE(s->IsEmpty());
  EXPECT_FALSE(fs::exists(path()));
  s->CreateTenant({"t1", "One", t0});
  EXPECT_FALSE(s->IsEmpty());
  ASSERT_TRUE(fs::exists(path()));
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  EXPECT_EQ(mode(path()), 0600u);
}

TEST_F(MemStoreFile, MissingDataDirectoryIsCreatedWithItsParents) {
  std::string nested = dir.file("a/b/data");
  auto s = NewMemStore(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode(nested) & ~0755u, 0u);
  writeAll(dir.file("plain"), "x");
  EXPECT_THROW(NewMemStore(dir.file("plain")), std::system_error);
}

TEST_F(MemStoreFile, EmptyObjectOpensEmptyAndTheFirstWriteHasEveryMember) {
  writeAll(path(), "{}");
  auto s = open();
  EXPECT_TRUE(s->IsEmpty());
  s->CreateTenant({"t1", "One", t0});

  // The layout: members in order, two-space indent, one entry per line.
  std::string want = "{\n  \"tenants\": {\n    \"t1\": {\n      \"id\": \"t1\",\n      \"name\": \"One\",\n"
                     "      \"createdAt\": \"2023-11-14T22:13:20.123456Z\"\n    }\n  }";
  for (size_t i = 1; i < kMembers.size(); i++) want += ",\n  \"" + kMembers[i] + "\": {}";
  want += "\n}";
  EXPECT_EQ(readAll(path()), want);
}

TEST_F(MemStoreFile, NullAndMissingMembersOpenAsEmptyMaps) {
  writeAll(path(), R"({"slots": null, "tenants": null, "unknown": [1, 2], "users": {"user_1": null}})");
  auto s = open();
  EXPECT_TRUE(s->IsEmpty());
  EXPECT_EQ(s->GetUser("user_1"), model::User{});  // a null record reads as the empty record
  s->ReplaceSlots("t1", "grp_1", {{"slot_1", "t1", "grp_1", 0, 0, 1, 1, "c_1", "", t0}});
  s->CreateOrgInvite({"invite_1", "tok", "org_1", "a@x.test", "viewer", "user_1", t0, t0});
  EXPECT_EQ(s->ListSlots("t1", "grp_1").size(), 1u);
  EXPECT_EQ(s->GetOrgInviteByToken("tok").ID, "invite_1");
  auto file = fileJSON(path());
  EXPECT_FALSE(file.contains("unknown"));
  EXPECT_TRUE(file["orgInvites"].contains("invite_1"));
}

TEST_F(MemStoreFile, FilesThatDoNotDecodeFailAndAreLeftUntouched) {
  {
    auto s = open();
    s->CreateTenant({"t1", "One", t0});
    s->CreateUser({"user_1", "a@x.test", "", "", "password", "h", "approved", false, {}, false, {}, t0});
  }
  std::string full = readAll(path());
  const std::string cases[] = {
      full.substr(0, full.size() / 2),             // cut off in the middle
      "",                                          // empty file
      "[]",                                        // not an object
      R"({"tenants": []})",                        // member of the wrong type
      R"({"users": {"u": {"email": 5}}})",         // record member of the wrong type
      R"({"tenants": {"t": {"createdAt": "x"}}})",  // not a time
      R"({"slots": {"t/g": {"id": "s"}}})",        // slot list that is no list
      R"({"userEmails": {"a@x": 1}})",             // index value that is no text
      R"({} trailing)",                            // bytes after the value
  };
  for (const auto& bytes : cases) {
    writeAll(path(), bytes);
    EXPECT_THROW(open(), std::runtime_error) << bytes;
    EXPECT_EQ(readAll(path()), bytes);
    EXPECT_FALSE(fs::exists(path() + ".tmp"));
  }
  // A file that cannot be read at all.
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_THROW(open(), std::system_error);
}

// The opening error ends up in the log: it names the place in the file and
// what was expected there, never the file's bytes (keys and tokens are the
// keys of their maps).
TEST_F(MemStoreFile, DecodingErrorsNameThePlaceAndQuoteNothingOfTheFile) {
  const std::string secret = "sk_live_7Hq2Zx9Lm4Pw";
  struct Case {
    std::string bytes;
    std::string says;
  };
  const Case cases[] = {
      {R"({"apiKeys": {")" + secret + R"(": {"key": )" + secret + "}}}",
       "not JSON at line 1, column 46 (byte 46): syntax error while parsing value - invalid literal"},
      {"{\n  \"sessions\": {\n    \"" + secret + "\": {\"userId\": \"u\"} x\n  }\n}",
       "not JSON at line 3, column 45 (byte 63): syntax error while parsing object - invalid literal; expected '}'"},
      {R"({"apiKeys": {")" + secret,
       "not JSON at line 1, column 35 (byte 35): syntax error while parsing object key - invalid string: missing "
       "closing quote; expected string literal"},
      {R"({"apiKeys": {"a": {}, ")" + secret + R"(": {"tenantId": 5}}})",
       "member \"apiKeys\", entry 2: wrong type for \"tenantId\""},
      {R"({"sessions": {")" + secret + R"(": {"expiresAt": ")" + secret + R"("}}})",
       "member \"sessions\", entry 1: wrong type for \"expiresAt\""},
      {R"({"nodeClaims": {")" + secret + R"(": {"token": 7}}})", "member \"nodeClaims\", entry 1: wrong type for \"token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    writeAll(path(), c.bytes);
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what, "decoding " + path() + ": " + c.says);
      EXPECT_EQ(what.find("7Hq2"), std::string::npos);
    }
  }
}

TEST_F(MemStoreFile, SecretsSurviveReopeningButStayOutOfTheRecords) {
  model::Node n;
  n.ID = "node_1";
  n.Key = "nodekey";
  n.DeviceID = "dev";
  n.Status = "unclaimed";
  n.ClaimToken = "claimtoken";
  n.ClaimTokenExpiresAt = t0;
  model::User u{"user_1", "ann@x.test", "", "", "password", "argon-hash", "approved", false, {}, false, {}, t0};
  model::OrgInvite inv{"invite_1", "invitetoken", "org_1", "bob@x.test", "editor", "user_1", t0, t0};
  {
    auto s = open();
    s->UpsertNode(n);
    s->CreateUser(u);
    s->CreateOrgInvite(inv);
    s->CreateEmailVerifyToken({"evtoken", "user_1", t0});
    s->CreatePasswordResetToken({"prtoken", "user_1", t0});
  }
  auto file = fileJSON(path());
  EXPECT_EQ(file["userPasswordHashes"]["user_1"], "argon-hash");
  EXPECT_EQ(file["nodeClaims"]["/node_1"]["token"], "claimtoken");
  EXPECT_EQ(file["orgInviteTokens"]["invite_1"], "invitetoken");
  EXPECT_EQ(file["userEmails"]["ann@x.test"], "user_1");
  for (const char* member : {"users", "nodes", "orgInvites", "emailVerifyTokens", "passwordResetTokens"}) {
    std::string text = json::encode(file[member]);
    for (const char* secret : {"argon-hash", "claimtoken", "invitetoken", "evtoken\":{\"token", "prtoken\":{\"token"})
      EXPECT_EQ(text.find(secret), std::string::npos) << member << " holds " << secret;
  }

  auto s = open();
  EXPECT_EQ(s->GetUser("user_1"), u);
  EXPECT_EQ(s->GetUserByEmail("ANN@x.test").PasswordHash, "argon-hash");
  EXPECT_EQ(s->GetNodeByClaimToken("claimtoken"), n);
  EXPECT_EQ(s->GetNode("", "node_1"), n);
  EXPECT_EQ(s->GetOrgInviteByToken("invitetoken"), inv);
  EXPECT_EQ(s->GetEmailVerifyToken("evtoken"), (model::EmailVerifyToken{"evtoken", "user_1", t0}));
  EXPECT_EQ(s->GetPasswordResetToken("prtoken"), (model::PasswordResetToken{"prtoken", "user_1", t0}));
  auto listed = json::encode(json::Value(s->ListOrgInvitesByOrg("org_1")));
  EXPECT_EQ(listed.find("invitetoken"), std::string::npos);

  // The node claimed: no claim remains after reopening.
  n.ClaimToken.clear();
  n.ClaimTokenExpiresAt = Instant{};
  s->UpsertNode(n);
  s.reset();
  EXPECT_TRUE(fileJSON(path())["nodeClaims"].empty());
  s = open();
  EXPECT_EQ(s->GetNode("", "node_1"), n);
  EXPECT_THROW(s->GetNodeByClaimToken("claimtoken"), NotFound);
}

TEST_F(MemStoreFile, EverythingReadsBackTheSameAfterReopening) {
  model::Node n;
  n.ID = "node_1";
  n.TenantID = "t1";
  n.Config = {{"heartbeatSec", json::Sorted(30.0)}, {"nested", json::Sorted::parse(R"({"b":1,"a":[true,null]})")}};
  n.Tags = {"x"};
  n.LastSeen = t0;
  model::Zone z{"zone_1", "t1", "Hall", "pl_1", 2, model::Room{"r", "Room", 5}, {{"b", t0, t0, "u"}}, "loc_1", ""};
  model::Content c{"c_1", "t1", "Pic", "image", "image/png", "/a", "sha256:0", 9, 0.1, t0, {"t"}, "", ""};
  model::Playlist p{"pl_1", "t1", "Morning", "zone_1", {{"c_1", 2.5, "cover"}}, t0, t0};
  model::Location l{"loc_1", "org_1", "HQ", "", "", "", "", 52.52, -0.000001, t0};
  model::Equipment e{"eq_1", "org_1", "", "", "display", "", "", "", "not a date", "", "", "", t0};
  model::Assignment a{"asn_1", "org_1", "pl_1", "zone", "zone_1", 4, {0, 6}, "08:00", "", "", "", "", "", "", true, t0};
  std::vector<model::Slot> slots = {{"slot_2", "t1", "grp_1", 1, 0, 1, 1, "", "pl_1", t0}, {"slot_1", "t1", "grp_1", 0, 0, 1, 1, "c_1", "", t0}};
  {
    auto s = open();
    s->CreateTenant({"t1", "One", t0});
    s->CreateAPIKey({"apikey", "t1", "admin", "pilot admin"});
    s->UpsertNode(n);
    s->UpsertZone(z);
    s->UpsertGroup({"grp_1", "t1", "Wall", 2, 1, t0});
    s->ReplaceSlots("t1", "grp_1", slots);
    s->ReplaceSlots("t1", "grp_2", {});
    s->AddContent(c);
    s->SavePlaylist(p);
    s->CreateOrg({"org_1", "Org", "pilot", "approved", "UTC", "", "", t0});
    model::User u;
    u.ID = "user_1";
    u.Email = "ann@x.test";
    u.CreatedAt = t0;
    s->CreateUser(u);
    s->CreateMembership({"mem_1", "user_1", "org_1", "admin", "approved", t0});
    s->CreateSession({"sess", "user_1", t0, t0});
    s->CreateLocation(l);
    s->CreateEquipment(e);
    s->CreateAssignment(a);
  }
  EXPECT_TRUE(fileJSON(path())["slots"]["t1/grp_2"].is_null());
  // The file is written record by record in the layout of encodeIndented.
  EXPECT_EQ(readAll(path()), encodeIndented(fileJSON(path())));
  auto s = open();
  EXPECT_EQ(s->GetTenant("t1"), (model::Tenant{"t1", "One", t0}));
  EXPECT_EQ(s->GetAPIKey("apikey").Label, "pilot admin");
  EXPECT_EQ(s->GetNode("t1", "node_1"), n);
  EXPECT_EQ(s->GetZone("t1", "zone_1"), z);
  EXPECT_EQ(s->GetGroup("t1", "grp_1").Rows, 2);
  EXPECT_EQ(std::vector<model::Slot>(s->ListSlots("t1", "grp_1")), slots);
  EXPECT_TRUE(s->ListSlots("t1", "grp_2").empty());
  EXPECT_EQ(s->GetContent("t1", "c_1"), c);
  EXPECT_EQ(s->GetPlaylist("t1", "pl_1"), p);
  EXPECT_EQ(s->GetMembershipByUserOrg("user_1", "org_1").ID, "mem_1");
  EXPECT_EQ(s->GetSession("sess").UserID, "user_1");
  EXPECT_EQ(s->GetLocation("loc_1"), l);
  EXPECT_EQ(s->GetEquipment("eq_1"), e);
  EXPECT_EQ(s->GetAssignment("asn_1"), a);
}

TEST_F(MemStoreFile, AFailedWriteKeepsTheChangeInMemoryAndReportsTheError) {
  auto s = open();
  s->CreateTenant({"t1", "One", t0});
  std::string before = readAll(path());

  // A directory in the way of the temporary file makes every write fail.
  fs::create_directory(path() + ".tmp");
  auto r = attempt([&] { s->CreateTenant({"t2", "Two", t0}); });
  // A store that cannot write cannot answer: the kind of an outage, with
  // the step and the cause.
  EXPECT_EQ(r.kind, ErrorKind::Unavailable);
  try {
    std::rethrow_exception(r.error);
  } catch (const WriteFailed& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_EQ(std::string(e.what()).rfind("open " + path() + ".tmp", 0), 0u) << e.what();
  }
  EXPECT_EQ(s->GetTenant("t2").Name, "Two");
  EXPECT_EQ(readAll(path()), before);
  EXPECT_THROW(s->CreateUser({"user_1", "a@x.test", "", "", "password", "h", "pending", false, {}, false, {}, t0}), std::system_error);
  EXPECT_EQ(s->GetUserByEmail("a@x.test").PasswordHash, "h");

  // Checks that fail write nothing: they report their own error, not the
  // write's; deletes that are silent still write.
  EXPECT_THROW(s->DeletePlaylist("t1", "pl_x"), NotFound);
  EXPECT_THROW(s->UpdateUser({"user_x"}), NotFound);
  EXPECT_THROW(s->DeleteUser("user_x"), NotFound);
  EXPECT_THROW(s->DeleteLocation("loc_x"), NotFound);
  EXPECT_THROW(s->UpdateEquipment({"eq_x"}), NotFound);
  EXPECT_THROW(s->SetAssignmentPaused("asn_x", true), NotFound);
  EXPECT_THROW(s->DeleteAssignment("asn_x"), NotFound);
  EXPECT_THROW(s->CreateUser({"user_2", "A@x.test"}), AlreadyExists);
  EXPECT_THROW(s->DeleteNode("t1", "node_x"), std::system_error);
  EXPECT_THROW(s->DeleteSession("sess_x"), std::system_error);

  // The next successful write carries every change into the file.
  fs::remove(path() + ".tmp");
  s->CreateTenant({"t3", "Three", t0});
  auto reopened = openCopy(dir.path());
  EXPECT_EQ(reopened->GetTenant("t2").Name, "Two");
  EXPECT_EQ(reopened->GetUser("user_1").PasswordHash, "h");
  EXPECT_EQ(reopened->GetTenant("t3").Name, "Three");
}

TEST_F(MemStoreFile, AReplacedDataDirectoryFailsTheWrite) {
  auto s = open();
  s->CreateTenant({"t1", "One", t0});
  fs::remove_all(dir.path());
  writeAll(dir.path(), "not a directory");
  EXPECT_THROW(s->CreateTenant({"t2", "Two", t0}), std::system_error);
  EXPECT_EQ(s->GetTenant("t2").Name, "Two");
  fs::remove(dir.path());
  fs::create_directory(dir.path());
  s->CreateTenant({"t3", "Three", t0});
  EXPECT_EQ(openCopy(dir.path())->ListTenants().size(), 3u);
}

TEST_F(MemStoreFile, TheTemporaryFileIsPrivateEvenWhenAnOldOneWasNot) {
  writeAll(path() + ".tmp", "stale");
  ::chmod((path() + ".tmp").c_str(), 0644);
  writeAll(path(), "{}");
  ::chmod(path().c_str(), 0644);
  auto s = open();
  s->CreateTenant({"t1", "One", t0});
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST_F(MemStoreFile, InvalidUTF8IsWrittenAsReplacementCharacters) {
  auto s = open();
  EXPECT_NO_THROW(s->CreateTenant({"t1", "bad \xff\xfe text", t0}));
  EXPECT_NO_THROW(s->CreateAPIKey({"key\xc3", "t1", "admin", ""}));
  EXPECT_EQ(openCopy(dir.path())->GetTenant("t1").Name, "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
  EXPECT_EQ(openCopy(dir.path())->GetAPIKey("key\xEF\xBF\xBD").TenantID, "t1");
  s.reset();

  // A file edited by hand with invalid UTF-8 opens the same way.
  writeAll(path(), "{\"tenants\": {\"t9\": {\"id\": \"t9\", \"name\": \"x\xff\"}}}");
  EXPECT_EQ(open()->GetTenant("t9").Name, "x\xEF\xBF\xBD");
}

TEST_F(MemStoreFile, ReplacingAUserUnderItsIDMovesItsAddress) {
  auto s = open();
  s->CreateUser({"user_1", "old@x.test"});
  s->CreateUser({"user_1", "new@x.test"});
  EXPECT_THROW(s->GetUserByEmail("old@x.test"), NotFound);
  EXPECT_EQ(s->GetUserByEmail("new@x.test").ID, "user_1");
  s->CreateUser({"user_2", "old@x.test"});  // the old address is free
  EXPECT_EQ(fileJSON(path())["userEmails"].size(), 2u);
}

// The folder has one store at a time: a second one, in this process too, is
// refused before it reads anything, with the holder's process named, and the
// first goes on untouched; another folder is another lock; the lock goes
// with its store.
TEST_F(MemStoreFile, ASecondStoreOnTheFolderIsRefusedWhileTheFirstIsOpen) {
  auto s = open();
  s->CreateTenant({"t1", "One", t0});
  const std::string before = readAll(path());
  const std::string lock = dir.file("store.json.lock");
  EXPECT_EQ(readAll(lock), std::to_string(::getpid()) + "\n");
  try {
    open();
    ADD_FAILURE() << "a second store opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), path() + " is in use by process " + std::to_string(::getpid()) + " (it holds " +
                                         lock + "); a data folder serves one server at a time");
  }
  EXPECT_EQ(readAll(path()), before);
  s->CreateTenant({"t2", "Two", t0});
  EXPECT_EQ(s->ListTenants().size(), 2u);

  TempDir other;
  auto elsewhere = NewMemStore(other.path());
  elsewhere->CreateTenant({"t9", "Nine", t0});
  EXPECT_EQ(elsewhere->ListTenants().size(), 1u);

  s.reset();
  EXPECT_EQ(open()->ListTenants().size(), 2u);
}

// A start that meets the lock just as its holder took it finds the file
// empty, or still naming the holder before, which has gone: it names the
// holder once that has written its ID, and never the one that has gone.
TEST_F(MemStoreFile, ARefusedStoreNamesTheHolderThatRunsNow) {
  const std::string lock = dir.file("store.json.lock");
  // A process ID that no process holds now: a child that has ended.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto refusal = [&] {
    try {
      open();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("opened");
  };
  const std::string tail = " (it holds " + lock + "); a data folder serves one server at a time";
  int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  writeAll(lock, std::to_string(gone) + "\n");
  // The holder writes its ID while the refused start looks.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writeAll(lock, std::to_string(::getpid()) + "\n");
  });
  EXPECT_EQ(refusal(), path() + " is in use by process " + std::to_string(::getpid()) + tail);
  late.join();
  // A holder that never names itself is "another process".
  writeAll(lock, std::to_string(gone) + "\n");
  EXPECT_EQ(refusal(), path() + " is in use by another process" + tail);
  ::close(holder);
}

// The writer thread's first file is held before it is written; what the
// hook does on each later call is up to the test.
struct HeldWriter {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::function<void(int)> later;  // calls after the first, with their number
  MemStoreOptions options() {
    MemStoreOptions o;
    o.beforeFileWrite = [this] {
      const int n = ++calls;
      if (n == 1) {
        entered.set_value();
        released.wait();
      } else if (later) {
        later(n);
      }
    };
    return o;
  }
};

template <class F>
bool waitUntil(F&& f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// While one file is being written, readers answer at once (from memory,
// with the change in flight), and the changes that arrive meanwhile are
// written together in one more file; every caller returns once its change
// is on disk.
TEST_F(MemStoreFile, ChangesDuringAWriteAreWrittenTogetherAndReadersDoNotWait) {
  HeldWriter held;
  auto s = NewMemStore(dir.path(), held.options());
  std::thread first([&] { s->CreateTenant({"t0", "Zero", t0}); });
  held.entered.get_future().wait();
  EXPECT_EQ(s->GetTenant("t0").Name, "Zero");
  EXPECT_FALSE(fs::exists(path()));

  constexpr int kWriters = 15;
  std::atomic<int> returned{0};
  std::vector<std::thread> writers;
  for (int i = 1; i <= kWriters; ++i)
    writers.emplace_back([&, i] {
      s->CreateTenant({"t" + std::to_string(i), "T", t0});
      ++returned;
    });
  ASSERT_TRUE(waitUntil([&] { return s->ListTenants().size() == kWriters + 1; }));
  EXPECT_EQ(returned.load(), 0);  // none is on disk yet
  held.release.set_value();
  first.join();
  for (auto& w : writers) w.join();
  EXPECT_EQ(returned.load(), kWriters);
  EXPECT_EQ(s->fileWrites(), 2u);
  EXPECT_EQ(openCopy(dir.path())->ListTenants().size(), std::size_t{kWriters + 1});
}

// A file that cannot be written fails every caller whose change it holds,
// each with WriteFailed and the step that failed, and no other: the batch
// before it stays acknowledged and on disk, the failed changes stay in
// memory, and the next file carries them.
TEST_F(MemStoreFile, AFailedWriteReachesEveryCallerOfItsBatch) {
  HeldWriter held;
  // The second file finds a directory in the way of its temporary file.
  held.later = [&](int n) {
    if (n == 2) fs::create_directory(path() + ".tmp");
  };
  auto s = NewMemStore(dir.path(), held.options());
  std::exception_ptr firstError;
  std::thread first([&] { firstError = attempt([&] { s->CreateTenant({"t0", "Zero", t0}); }).error; });
  held.entered.get_future().wait();

  constexpr int kWriters = 8;
  std::vector<Result<void>> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] { results[i] = attempt([&] { s->CreateTenant({"t" + std::to_string(i + 1), "T", t0}); }); });
  ASSERT_TRUE(waitUntil([&] { return s->ListTenants().size() == kWriters + 1; }));
  held.release.set_value();
  first.join();
  for (auto& w : writers) w.join();

  EXPECT_EQ(firstError, nullptr);
  for (const auto& r : results) {
    ASSERT_EQ(r.kind, ErrorKind::Unavailable);
    try {
      std::rethrow_exception(r.error);
    } catch (const WriteFailed& e) {
      EXPECT_EQ(e.code().value(), EISDIR);
      EXPECT_EQ(std::string(e.what()).rfind("open " + path() + ".tmp", 0), 0u) << e.what();
      // The cause is named once, as the failed step gave it.
      EXPECT_EQ(std::string(e.what()), "open " + path() + ".tmp: " + std::strerror(EISDIR)) << e.what();
    }
  }
  EXPECT_EQ(s->fileWrites(), 2u);
  EXPECT_EQ(openCopy(dir.path())->ListTenants().size(), 1u);
  EXPECT_EQ(s->ListTenants().size(), std::size_t{kWriters + 1});

  fs::remove(path() + ".tmp");
  s->DeleteSession("none");
  EXPECT_EQ(openCopy(dir.path())->ListTenants().size(), std::size_t{kWriters + 1});
}

// Changes whose file failed are written once more when the store closes,
// so a disk that came back meanwhile keeps what the store's readers saw.
TEST_F(MemStoreFile, AStoreThatClosesAfterAFailedWriteTriesOnceMore) {
  auto s = open();
  s->CreateTenant({"t1", "One", t0});
  fs::create_directory(path() + ".tmp");
  EXPECT_THROW(s->CreateTenant({"t2", "Two", t0}), WriteFailed);
  fs::remove(path() + ".tmp");
  s.reset();
  EXPECT_EQ(open()->ListTenants().size(), 2u);
}

TEST(MemStoreIndent, LayoutOfNestedValues) {
  json::Value v = json::Value::parse(R"({"a":[],"b":{},"c":[1,{"x":null}],"d":"<&>"})");
  EXPECT_EQ(encodeIndented(v),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"d\": \"\\u003c\\u0026\\u003e\"\n}");
}

}  // namespace
}  // namespace velora::store
