/*
 * Keeps the whole data set in maps in memory and writes it to one JSON file after changes. Reads
 * of the maps take mu_ shared and return copies. A write builds a Change, edits the maps and calls
 * commit, which adds the change to the next batch and waits until the writer thread has dealt with
 * that batch, so changes made close together share one file write. NewMemStore locks the folder,
 * loads the file and restores the secrets before it starts the writer. Changes that can alter a
 * manifest also call manifestChanged before they commit.
 */
#include "store/mem_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "json/record.hpp"
#include "store/folder_lock.hpp"
#include "text/text.hpp"

namespace velora::store {

namespace {

// The claim of an unclaimed screen, kept beside the node.
struct NodeClaim {
  std::string Token;
  timeutil::Instant ExpiresAt;
};

// Only writing is declared here. decodeClaims reads the same two members by hand, so a name
// changed in one place must be changed in the other, or claims are lost at the next load.
VELORA_JSON_WRITER(NodeClaim, field("token", &R::Token), field("expiresAt", &R::ExpiresAt))

}  // namespace

// The whole data set; also the layout of the file, member by member.
struct MemStore::Snapshot {
  // A map added here is stored only if encodeSnapshot writes it and decodeSnapshot reads it under
  // the same name. One left out of either would look fine until the next start and then come up
  // empty.
  std::map<std::string, model::Tenant> Tenants;
  std::map<std::string, model::APIKey> APIKeys;
  std::map<std::string, model::Node> Nodes;                  // tenant key
  std::map<std::string, model::Zone> Zones;                  // tenant key
  std::map<std::string, model::Group> Groups;                // tenant key
  std::map<std::string, std::vector<model::Slot>> Slots;     // tenant ID "/" group ID
  std::map<std::string, model::Content> Content;             // tenant key
  std::map<std::string, model::Playlist> Playlists;          // tenant key
  std::map<std::string, model::User> Users;
  std::map<std::string, std::string> UserEmails;             // lower-cased e-mail -> user ID
  // Kept apart from Users because a user's JSON form leaves the hash out. Methods that store a
  // user must write both maps, or the hash is lost at the next load.
  std::map<std::string, std::string> UserPasswordHashes;     // user ID -> hash
  std::map<std::string, model::Organization> Orgs;
  std::map<std::string, model::Membership> Memberships;
  std::map<std::string, model::Session> Sessions;
  std::map<std::string, model::EmailVerifyToken> EmailVerifyTokens;        // token
  std::map<std::string, model::PasswordResetToken> PasswordResetTokens;  // token
  std::map<std::string, model::OrgInvite> OrgInvites;
  std::map<std::string, model::Location> Locations;
  std::map<std::string, model::Equipment> Equipment;
  std::map<std::string, model::Assignment> Assignments;
  std::map<std::string, NodeClaim> NodeClaims;               // tenant key
  std::map<std::string, std::string> OrgInviteTokens;        // invitation ID -> token
};

namespace {

using Snapshot = MemStore::Snapshot;

// A screen without a tenant gets a key that starts with the slash: tenant "" and ID "s1" give
// "/s1". The parts are joined unescaped, so two pairs cannot share a key as long as tenant IDs
// hold no slash.
std::string tenantKey(const std::string& tenantID, const std::string& id) { return tenantID + "/" + id; }

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }
[[noreturn]] void throwWriteFailed(const std::string& what) { throw WriteFailed(errno, what); }

// ---- encoding ----

// Objects and arrays this deep or deeper are written on one line: the file,
// its maps, their records and the records' members are laid out a line per
// entry, and deeper values (inside a node's config, say) add no indentation,
// so the file grows linearly with its content however deep a value nests.
constexpr int kIndentedLevels = 4;

// Appends v as the value at nesting level depth, two spaces per level. The file object is level 0,
// its maps 1, the records 2 and the records' members 3. A node's config therefore still gets a
// line per entry, while an object inside that config is at level 4 and goes on one line. The
// caller has already written the text before v; only lines inside v are started here.
void indentTo(std::string& out, const json::Value& v, int depth) {
  if (depth >= kIndentedLevels) return json::encodeTo(out, v);
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      json::encodeTo(out, json::Value(it.key()));
      out += ": ";
      indentTo(out, it.value(), depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      indentTo(out, e, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    json::encodeTo(out, v);
  }
}

// The file's text of s, as encodeIndented gives it for the object of the
// maps below, built one record at a time into out (emptied first): only
// the record being written is ever held as a JSON value beside the text.
template <class T>
void appendMap(std::string& out, bool first, const char* name, const std::map<std::string, T>& m) {
  // This writes by hand what indentTo would give at levels 1 and 2: member names after two spaces,
  // entry keys after four, the closing brace after two. If one layout changes, the other must
  // follow. The name is written unescaped, so it has to be plain text.
  out += first ? "\n  \"" : ",\n  \"";
  out += name;
  out += "\": ";
  if (m.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool firstEntry = true;
  for (const auto& [k, v] : m) {
    out += firstEntry ? "\n    " : ",\n    ";
    firstEntry = false;
    json::encodeTo(out, json::Value(k));
    out += ": ";
    // A group with an empty slot list is written as null. decodeMap leaves a null entry at its
    // default value, so the key is kept and comes back with an empty list.
    if constexpr (std::is_same_v<T, std::vector<model::Slot>>) {
      if (v.empty()) {
        out += "null";
        continue;
      }
    }
    indentTo(out, json::Value(v), 2);
  }
  out += "\n  }";
}

void encodeSnapshot(std::string& out, const Snapshot& s) {
  out.clear();
  out.push_back('{');
  appendMap(out, true, "tenants", s.Tenants);
  appendMap(out, false, "apiKeys", s.APIKeys);
  appendMap(out, false, "nodes", s.Nodes);
  appendMap(out, false, "zones", s.Zones);
  appendMap(out, false, "groups", s.Groups);
  appendMap(out, false, "slots", s.Slots);
  appendMap(out, false, "content", s.Content);
  appendMap(out, false, "playlists", s.Playlists);
  appendMap(out, false, "users", s.Users);
  appendMap(out, false, "userEmails", s.UserEmails);
  appendMap(out, false, "userPasswordHashes", s.UserPasswordHashes);
  appendMap(out, false, "orgs", s.Orgs);
  appendMap(out, false, "memberships", s.Memberships);
  appendMap(out, false, "sessions", s.Sessions);
  appendMap(out, false, "emailVerifyTokens", s.EmailVerifyTokens);
  appendMap(out, false, "passwordResetTokens", s.PasswordResetTokens);
  appendMap(out, false, "orgInvites", s.OrgInvites);
  appendMap(out, false, "locations", s.Locations);
  appendMap(out, false, "equipment", s.Equipment);
  appendMap(out, false, "assignments", s.Assignments);
  appendMap(out, false, "nodeClaims", s.NodeClaims);
  appendMap(out, false, "orgInviteTokens", s.OrgInviteTokens);
  out += "\n}";
}

// ---- decoding ----

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file holds secrets (keys, tokens, password hashes) and a decoding
// error ends up in the log: it names where the file is wrong and what was
// expected there, never a byte of the file. Entries are named by their
// place in their member, as their keys are often the secrets themselves.

// What the parser expected at the place it stopped: its own words (the
// construct it was reading and the token it wanted) with the text it had
// read left out.
std::string syntaxReason(const std::string& what) {
  // The text after "expected" passes only if it is one of these token names. What was read may
  // itself contain "; expected ", so anything else found there could be file content and is
  // dropped.
  static const char* const tokens[] = {"true literal", "false literal", "null literal", "string literal",
                                       "number literal", "'['", "'{'", "']'", "'}'", "':'", "','",
                                       "end of input", "'[', '{', or a literal"};
  auto at = what.find("syntax error ");
  if (at == std::string::npos) return "not JSON";
  std::string reason = what.substr(at);
  const auto lastRead = reason.find("; last read: ");
  if (lastRead == std::string::npos) return reason;  // "unexpected <token>"; all of it the parser's words
  std::string expected;
  const auto exp = reason.rfind("; expected ");
  if (exp != std::string::npos && exp > lastRead) {
    const std::string token = reason.substr(exp + 11);
    for (const char* t : tokens)
      if (token == t) expected = "; expected " + token;
  }
  // For "syntax error while parsing array - invalid literal; last read: 'tx'; expected ']'" the
  // cut at "; last read: " removes the quoted text and the known token is put back, giving "syntax
  // error while parsing array - invalid literal; expected ']'".
  return reason.substr(0, lastRead) + expected;
}

// "line L, column C (byte B)" of a 1-based byte position in text.
std::string placeOf(std::string_view text, std::size_t byte) {
  const std::size_t upto = std::min(byte > 0 ? byte - 1 : 0, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < upto; ++i)
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  return "line " + std::to_string(line) + ", column " + std::to_string(upto - lineStart + 1) + " (byte " +
         std::to_string(byte) + ")";
}

// Why a value did not decode, in the decoder's words: the member and the
// type it wanted (no value is ever quoted by these).
std::string valueReason(const std::exception& ex) {
  std::string what = ex.what();
  if (dynamic_cast<const nlohmann::json::exception*>(&ex)) {
    if (auto end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
      what = what.substr(end + 2);
    return what;
  }
  if (dynamic_cast<const json::InvalidBody*>(&ex)) {
    const std::string prefix = "invalid JSON body: ";
    if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
    return what;
  }
  // An exception of some other type may quote the value in its text, so a fixed phrase stands in
  // for it.
  return "a value of the wrong type";
}

// Fills one map from its member of the file. A member that is missing or null leaves the map
// empty, and a null entry becomes a default record. An entry that cannot be read stops the load
// with a DecodeError that gives its position.
template <class T>
void decodeMap(const json::Value& file, const char* key, std::map<std::string, T>& out) {
  auto it = file.find(key);
  if (it == file.end() || it->is_null()) return;
  if (!it->is_object()) throw DecodeError(std::string("member \"") + key + "\" is not an object");
  std::size_t n = 0;
  for (auto e = it->begin(); e != it->end(); ++e) {
    ++n;
    T value{};
    if (!e.value().is_null()) {
      try {
        json::readValue(e.value(), value);
      } catch (const std::exception& ex) {
        throw DecodeError(std::string("member \"") + key + "\", entry " + std::to_string(n) + ": " +
                          valueReason(ex));
      }
    }
    out.insert_or_assign(out.end(), e.key(), std::move(value));
  }
}

void decodeClaims(const json::Value& file, std::map<std::string, NodeClaim>& out) {
  auto it = file.find("nodeClaims");
  if (it == file.end() || it->is_null()) return;
  if (!it->is_object()) throw DecodeError("member \"nodeClaims\" is not an object");
  std::size_t n = 0;
  for (auto e = it->begin(); e != it->end(); ++e) {
    ++n;
    NodeClaim c;
    const auto& v = e.value();
    if (!v.is_null()) {
      if (!v.is_object()) throw DecodeError("member \"nodeClaims\", entry " + std::to_string(n) + ": not an object");
      try {
        json::read(v, "token", c.Token);
        if (auto t = v.find("expiresAt"); t != v.end() && !t->is_null()) timeutil::from_json(*t, c.ExpiresAt);
      } catch (const std::exception& ex) {
        throw DecodeError("member \"nodeClaims\", entry " + std::to_string(n) + ": " + valueReason(ex));
      }
    }
    out.insert_or_assign(out.end(), e.key(), std::move(c));
  }
}

void decodeSnapshot(const std::string& bytes, Snapshot& s) {
  json::Value file;
  std::string converted;
  // Both arms name an existing string, so doc refers to it without a copy; converted is declared
  // outside the expression to live as long as doc. Positions in error messages count bytes of doc,
  // which may differ from the file's own once invalid bytes have been replaced.
  const std::string& doc = text::validUTF8(bytes) ? bytes : (converted = text::toValidUTF8(bytes));
  try {
    file = json::parseText(doc);
  } catch (const nlohmann::json::parse_error& e) {
    throw DecodeError("not JSON at " + placeOf(doc, e.byte) + ": " + syntaxReason(e.what()));
  } catch (const nlohmann::json::exception&) {
    throw DecodeError("not JSON");
  }
  if (file.is_null()) return;
  if (!file.is_object()) throw DecodeError("the file does not hold a JSON object");
  decodeMap(file, "tenants", s.Tenants);
  decodeMap(file, "apiKeys", s.APIKeys);
  decodeMap(file, "nodes", s.Nodes);
  decodeMap(file, "zones", s.Zones);
  decodeMap(file, "groups", s.Groups);
  decodeMap(file, "slots", s.Slots);
  decodeMap(file, "content", s.Content);
  decodeMap(file, "playlists", s.Playlists);
  decodeMap(file, "users", s.Users);
  decodeMap(file, "userEmails", s.UserEmails);
  decodeMap(file, "userPasswordHashes", s.UserPasswordHashes);
  decodeMap(file, "orgs", s.Orgs);
  decodeMap(file, "memberships", s.Memberships);
  decodeMap(file, "sessions", s.Sessions);
  decodeMap(file, "emailVerifyTokens", s.EmailVerifyTokens);
  decodeMap(file, "passwordResetTokens", s.PasswordResetTokens);
  decodeMap(file, "orgInvites", s.OrgInvites);
  decodeMap(file, "locations", s.Locations);
  decodeMap(file, "equipment", s.Equipment);
  decodeMap(file, "assignments", s.Assignments);
  decodeClaims(file, s.NodeClaims);
  decodeMap(file, "orgInviteTokens", s.OrgInviteTokens);
}

// Puts the secrets that the records' JSON form leaves out back into them.
void restoreSecrets(Snapshot& s) {
  // This has to run before the store is used. UpdateUser copies the record's hash into
  // UserPasswordHashes, and UpsertNode drops the claim of a screen whose token is empty, so a
  // record read without its secret and saved again would wipe the stored one.
  for (auto& [id, u] : s.Users) {
    auto h = s.UserPasswordHashes.find(id);
    u.PasswordHash = h == s.UserPasswordHashes.end() ? std::string() : h->second;
  }
  for (auto& [key, n] : s.Nodes) {
    auto c = s.NodeClaims.find(key);
    if (c != s.NodeClaims.end()) {
      n.ClaimToken = c->second.Token;
      n.ClaimTokenExpiresAt = c->second.ExpiresAt;
    }
  }
  for (auto& [id, inv] : s.OrgInvites) {
    auto t = s.OrgInviteTokens.find(id);
    inv.Token = t == s.OrgInviteTokens.end() ? std::string() : t->second;
  }
  // The tokens are the keys of their maps.
  for (auto& [token, t] : s.EmailVerifyTokens) t.Token = token;
  for (auto& [token, t] : s.PasswordResetTokens) t.Token = token;
}

// ---- files ----

// Creates dir and its missing parents with mode 0755.
void mkdirAll(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  // Walks the path one part at a time: "/srv/data/" gives "/", "srv", "data" and an empty part for
  // the closing slash. The root and the empty part are skipped.
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    // An existing directory is fine, also one made by another process a moment ago. stat follows
    // links, so a link to a directory counts; anything else of that name is reported as ENOTDIR
    // instead of EEXIST.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    throw std::system_error(err, std::generic_category(), "mkdir " + cur.string());
  }
  if (dir.empty()) throw std::system_error(ENOENT, std::generic_category(), "mkdir ");
}

// Reads the whole file; false when it does not exist.
bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that is not there counts as a new store. Any other failure throws, since
    // treating an unreadable file as absent would start an empty store whose first write replaces
    // it.
    if (errno == ENOENT) return false;
    throwErrno("open " + path);
  }
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(buf);
  return true;
}

void writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwWriteFailed("write " + path);
    }
    off += static_cast<size_t>(n);
  }
}

// Writes data to tmp (mode 0600), syncs it, renames it over path and syncs
// the directory, so that path holds the old or the new bytes in full. A step
// that fails throws WriteFailed.
void replaceFile(const std::string& path, const std::string& dir, const std::string& data) {
  // The temporary file lies beside the target, which keeps the rename inside one file system,
  // where it replaces the old file in one step. Its name is fixed, so two calls must not overlap:
  // the writer thread is the one caller while it runs, and the destructor calls only after joining
  // it.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throwWriteFailed("open " + tmp);
  try {
    // A temporary file left behind by an older run may have a wider mode.
    if (::fchmod(fd, 0600) != 0) throwWriteFailed("chmod " + tmp);
    writeAll(fd, data, tmp);
    // Synced before the rename: otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(fd) != 0) throwWriteFailed("sync " + tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Stands outside the try block because the handler closes fd as well, and a descriptor must not
  // be closed twice.
  if (::close(fd) != 0) throwWriteFailed("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throwWriteFailed("rename " + tmp + " " + path);
  // The rename is recorded in the directory, so that is synced too. A failure from here on is
  // reported as WriteFailed although path already names the new file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throwWriteFailed("open " + dir);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  // Some file systems cannot sync a directory; the rename itself is done.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) throw WriteFailed(err, "sync " + dir);
}

// Returns a copy, so the caller can let go of mu_ at once; a reference into the map could be
// changed or erased by the next writer.
template <class T>
T getOr(const std::map<std::string, T>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) throw NotFound();
  return it->second;
}

// The records of a tenant-keyed map whose tenant ID equals tenantID, by ID.
template <class T>
List<T> byTenant(const std::map<std::string, T>& m, const std::string& tenantID) {
  List<T> out;
  for (const auto& [k, v] : m)
    if (v.TenantID == tenantID) out.push_back(v);
  std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.ID < b.ID; });
  return out;
}

template <class T, class Pred>
List<T> filterByID(const std::map<std::string, T>& m, Pred keep) {
  List<T> out;
  for (const auto& [k, v] : m)
    if (keep(v)) out.push_back(v);
  std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.ID < b.ID; });
  return out;
}

template <class Map, class Pred>
void eraseIf(Map& m, Pred p) {
  for (auto it = m.begin(); it != m.end();) {
    if (p(it->second))
      it = m.erase(it);
    else
      ++it;
  }
}


// Whether two records of one screen agree on everything its manifest, the
// manifests of its group and its access depend on.
bool sameManifestInputs(const model::Node& a, const model::Node& b) {
  // UpsertNode calls manifestChanged only for a new screen or when this says false. A field that
  // manifests come to depend on must be compared here, or a change to it goes unannounced.
  return a.TenantID == b.TenantID && a.ZoneID == b.ZoneID && a.Key == b.Key && a.Enabled == b.Enabled &&
         a.Status == b.Status && a.Config == b.Config && a.Resolution == b.Resolution && a.GroupID == b.GroupID &&
         a.GroupRow == b.GroupRow && a.GroupCol == b.GroupCol;
}

}  // namespace

std::string encodeIndented(const json::Value& v) {
  std::string out;
  indentTo(out, v, 0);
  return out;
}

// Only sets the paths and an empty data set. A store made this way has no folder lock and no
// writer thread, and without the writer a commit would wait forever, so usable stores come from
// NewMemStore.
MemStore::MemStore(std::string path, std::string dir)
    : path_(std::move(path)), dir_(std::move(dir)), data_(std::make_unique<Snapshot>()) {}

MemStore::~MemStore() {
  // The thread is missing when NewMemStore threw before starting it, for example on a file that
  // does not decode. Nothing has been changed then, and the file must stay as it is.
  if (!writer_.joinable()) return;
  {
    std::lock_guard l(writeMu_);
    // writerLoop returns only when no write is wanted, so one already asked for is done before the
    // thread ends. After the join the writer touches neither unwritten_ nor the data, so the last
    // try below takes no lock.
    stopping_ = true;
  }
  writeWanted_.notify_one();
  writer_.join();
  // Changes whose write failed are still only in memory: one more try, so
  // that a disk that came back gets them (nobody is left to tell of a
  // failure).
  if (unwritten_) {
    try {
      encodeSnapshot(encoded_, *data_);
      replaceFile(path_, dir_, encoded_);
    } catch (...) {
    }
  }
}

// The order matters. The directory must exist before the lock file can be made in it, and the lock
// comes before the read, so no other store can change the file between loading and the first
// write. A file that does not decode ends the call with its path in the message and is left as it
// was; the folder lock goes with the half-built store. With no file the store starts empty, and
// none is made until the first change.
std::unique_ptr<MemStore> NewMemStore(const std::string& dataDir, MemStoreOptions opts) {
  mkdirAll(dataDir);
  auto lock = std::make_unique<FolderLock>(dataDir);
  std::string path = (std::filesystem::path(dataDir) / "store.json").string();
  auto s = std::make_unique<MemStore>(path, dataDir);
  s->lock_ = std::move(lock);
  s->opts_ = std::move(opts);
  std::string bytes;
  if (readFile(path, bytes)) {
    try {
      decodeSnapshot(bytes, *s->data_);
    } catch (const DecodeError& e) {
      throw std::runtime_error("decoding " + path + ": " + e.what());
    }
    restoreSecrets(*s->data_);
  }
  s->startWriter();
  return s;
}

void MemStore::startWriter() { writer_ = std::thread([this] { writerLoop(); }); }

// Joins the change to the batch that the writer will take next and waits for it. The batch is
// picked while the change's locks are held, so the text encoded for it is sure to contain the
// change. If three callers commit while an earlier file is being written, all three hold the same
// batch with changes at 3, and one write serves them.
void MemStore::commit(Change& c) {
  // Still under changeMu_: the writer has not taken this batch yet.
  std::shared_ptr<Batch> batch = next_;
  ++batch->changes;
  // From here readers can see the change, though it is not on disk yet, and the next change may
  // begin. Iterators and references into the data must therefore not be used after commit; the
  // methods that return a changed record copy it first.
  c.write.unlock();
  c.order.unlock();
  std::unique_lock l(writeMu_);
  wanted_ = true;
  writeWanted_.notify_one();
  // Waits for this batch, not just for a wake-up, as the writer wakes the callers of later batches
  // too. A failed write is thrown to each caller of the batch, but the change stays in memory.
  written_.wait(l, [&] { return batch->done; });
  if (batch->other) std::rethrow_exception(batch->other);
  // Each caller gets an exception of its own.
  if (batch->writeFailed) throw WriteFailed(*batch->writeFailed);
}

// Sleeps until a write is wanted or the store is closing. wanted_ is cleared before the write
// starts, so a request that comes in during it causes another round, and any number of requests
// before that round fold into one.
void MemStore::writerLoop() {
  std::unique_lock l(writeMu_);
  for (;;) {
    writeWanted_.wait(l, [&] { return wanted_ || stopping_; });
    if (!wanted_) return;
    wanted_ = false;
    l.unlock();
    writeBatch();
    l.lock();
  }
}

void MemStore::writeBatch() {
  std::shared_ptr<Batch> batch;
  bool encoded = false;
  std::optional<WriteFailed> writeFailed;
  std::exception_ptr other;
  {
    // Holding changeMu_ keeps new changes out while the batch is taken and the data encoded, so
    // the text matches the batch exactly. Reads use mu_ instead and go on. The disk work comes
    // after this lock is released, so further changes can be made in memory while the file is
    // being written.
    std::lock_guard order(changeMu_);
    // A change whose caller asked after an earlier batch took it.
    if (next_->changes == 0) return;
    // Later commits join the new batch and wait for the next file. If A and B share a batch and B
    // sets wanted_ only after it was taken for A, the round B causes finds no changes and ends
    // above without a write.
    batch = std::exchange(next_, std::make_shared<Batch>());
    // encoded_ still holds the previous text here, so its size stands for the file's. With a
    // capacity of 40 MiB and 5 MiB of text, a quarter of the capacity, 10, is more than 5 and the
    // buffer is freed; with 12 MiB of text it is kept.
    try {
      // A buffer far larger than the file (one that shrank) is given back.
      if (encoded_.capacity() > (std::size_t{1} << 20) && encoded_.capacity() / 4 > encoded_.size())
        std::string().swap(encoded_);
      encodeSnapshot(encoded_, *data_);
      encoded = true;
    } catch (...) {
      // Kept for the callers instead of leaving the thread, where an escaped exception would end
      // the process.
      other = std::current_exception();
    }
  }
  if (encoded) {
    if (opts_.beforeFileWrite) opts_.beforeFileWrite();
    fileWrites_.fetch_add(1, std::memory_order_acq_rel);
    try {
      replaceFile(path_, dir_, encoded_);
    } catch (const WriteFailed& e) {
      writeFailed = e;
    } catch (...) {
      other = std::current_exception();
    }
  }
  {
    // The outcome is set under writeMu_ before the callers are woken, as they read it under the
    // same lock. Each file holds the whole data set, so one successful write also covers changes
    // whose own write failed earlier and clears unwritten_.
    std::lock_guard l(writeMu_);
    batch->writeFailed = std::move(writeFailed);
    batch->other = other;
    batch->done = true;
    unwritten_ = batch->writeFailed.has_value() || other != nullptr;
  }
  written_.notify_all();
}

// ---- tenants and API keys ----

void MemStore::CreateTenant(const model::Tenant& t) {
  // The pattern of the writes below: Change holds the locks from its creation, and commit gives
  // them back and waits for the disk. A method that throws before commit adds nothing to the
  // batch, so it must throw before it edits the maps. An existing tenant of the same ID is
  // replaced.
  Change change(*this);
  data_->Tenants[t.ID] = t;
  commit(change);
}

model::Tenant MemStore::GetTenant(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Tenants, id);
}

List<model::Tenant> MemStore::ListTenants() {
  std::shared_lock lock(mu_);
  List<model::Tenant> out;
  for (const auto& [k, v] : data_->Tenants) out.push_back(v);
  return out;
}

bool MemStore::IsEmpty() {
  std::shared_lock lock(mu_);
  return data_->Tenants.empty();
}

void MemStore::CreateAPIKey(const model::APIKey& k) {
  Change change(*this);
  data_->APIKeys[k.Key] = k;
  commit(change);
}

model::APIKey MemStore::GetAPIKey(const std::string& key) {
  std::shared_lock lock(mu_);
  return getOr(data_->APIKeys, key);
}

// ---- nodes ----

void MemStore::UpsertNode(const model::Node& n) {
  Change change(*this);
  std::string key = tenantKey(n.TenantID, n.ID);
  auto old = data_->Nodes.find(key);
  // A screen's own reports (last seen, address, what plays) change no manifest.
  const bool manifestChange = old == data_->Nodes.end() || !sameManifestInputs(old->second, n);
  data_->Nodes[key] = n;
  // Keeps the claims in step with the record. Saving a screen without a token removes its entry,
  // as restoreSecrets would otherwise bring the old claim back at the next load.
  if (!n.ClaimToken.empty())
    data_->NodeClaims[key] = NodeClaim{n.ClaimToken, n.ClaimTokenExpiresAt};
  else
    data_->NodeClaims.erase(key);
  // Called before commit, because the locks that tie the counter to the data are released there.
  if (manifestChange) manifestChanged();
  commit(change);
}

void MemStore::MoveNode(const std::string& fromTenantID, const model::Node& n) {
  Change change(*this);
  std::string from = tenantKey(fromTenantID, n.ID);
  std::string key = tenantKey(n.TenantID, n.ID);
  // Moving an unclaimed screen "s1" to tenant "t1" drops "/s1" and writes "t1/s1" in one change,
  // so no reader of the maps finds it under both keys or neither. The old key is not checked to
  // exist.
  if (from != key) {
    data_->Nodes.erase(from);
    data_->NodeClaims.erase(from);
  }
  data_->Nodes[key] = n;
  if (!n.ClaimToken.empty())
    data_->NodeClaims[key] = NodeClaim{n.ClaimToken, n.ClaimTokenExpiresAt};
  else
    data_->NodeClaims.erase(key);
  manifestChanged();
  commit(change);  // one file write for both
}

model::Node MemStore::GetNode(const std::string& tenantID, const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Nodes, tenantKey(tenantID, id));
}

namespace {

// The screen of that ID in any tenant; NotFound when none.
const model::Node& nodeByID(const MemStore::Snapshot& d, const std::string& id) {
  // Scans the screens in key order, so the first wins if several tenants have one with this ID.
  // The reference points into the map and is good only while the caller holds mu_.
  for (const auto& [k, n] : d.Nodes)
    if (n.ID == id) return n;
  throw NotFound();
}

}  // namespace

Store::CountedNode MemStore::GetNodeCounted(const std::string& tenantID, const std::string& id) {
  // Held under the request's own form: an empty tenant takes the screen of
  // that ID in any tenant.
  const std::string asked = tenantKey(tenantID, id);
  if (auto held = heldNodes_->find(asked)) return CountedNode{held->node, held->counter};
  // Taken before the read and handed to keep afterwards, so it tells of the time before the screen
  // was read; a mark taken later would miss a change made in between.
  const std::uint64_t mark = heldNodes_->mark();
  CountedScreen read;
  {
    std::shared_lock lock(mu_);
    nodeKeyReads_.fetch_add(1, std::memory_order_relaxed);
    read.node = tenantID.empty() ? nodeByID(*data_, id) : getOr(data_->Nodes, asked);
    // Read with the screen, under the lock the writes that move it hold.
    read.counter = manifestCounter_.load(std::memory_order_acquire);
  }
  // An unclaimed screen (no tenant) is read each time.
  if (!read.node.TenantID.empty()) heldNodes_->keep(asked, read.node.TenantID, read, mark);
  return CountedNode{std::move(read.node), read.counter};
}

std::shared_ptr<const CountedScreen> MemStore::HeldNodeCounted(const std::string& tenantID,
                                                               const std::string& id) const {
  return heldNodes_->find(tenantKey(tenantID, id));
}

model::Node MemStore::GetNodeByID(const std::string& id) {
  std::shared_lock lock(mu_);
  return nodeByID(*data_, id);
}

model::Node MemStore::GetNodeByDeviceID(const std::string& deviceID) {
  std::shared_lock lock(mu_);
  // Screens that have no device ID all hold an empty one, so an empty argument would match the
  // first of them. The lookup by claim token has the same guard.
  if (!deviceID.empty())
    for (const auto& [k, n] : data_->Nodes)
      if (n.DeviceID == deviceID) return n;
  throw NotFound();
}

model::Node MemStore::GetNodeByClaimToken(const std::string& token) {
  std::shared_lock lock(mu_);
  if (!token.empty())
    for (const auto& [k, n] : data_->Nodes)
      if (n.ClaimToken == token) return n;
  throw NotFound();
}

List<model::Node> MemStore::ListNodes(const std::string& tenantID) {
  std::shared_lock lock(mu_);
  return byTenant(data_->Nodes, tenantID);
}

void MemStore::DeleteNode(const std::string& tenantID, const std::string& id) {
  Change change(*this);
  // A screen that is not there is no error: the erase does nothing, but the file is still written.
  // Deleting a playlist, user, location, piece of equipment or assignment that is missing throws
  // NotFound instead.
  std::string key = tenantKey(tenantID, id);
  data_->Nodes.erase(key);
  data_->NodeClaims.erase(key);
  manifestChanged();
  commit(change);
}

std::size_t MemStore::RemoveExpiredUnclaimedNodes(timeutil::Instant before) {
  // A screen whose expiry was never set is kept: its zero time would otherwise count as long past.
  // Screens in a tenant are kept as well, whatever their claim says.
  auto expired = [&](const model::Node& n) {
    return n.TenantID.empty() && n.Status == "unclaimed" && !n.ClaimTokenExpiresAt.isZero() &&
           n.ClaimTokenExpiresAt < before;
  };
  {
    // Most sweeps find nothing: they then write no file.
    std::shared_lock lock(mu_);
    if (std::none_of(data_->Nodes.begin(), data_->Nodes.end(), [&](const auto& e) { return expired(e.second); }))
      return 0;
  }
  // The shared lock is gone by now and others may have changed the data, so each screen is tested
  // again. The count can then be 0, and the file is written all the same.
  Change change(*this);
  std::size_t removed = 0;
  for (auto it = data_->Nodes.begin(); it != data_->Nodes.end();) {
    if (expired(it->second)) {
      data_->NodeClaims.erase(it->first);
      it = data_->Nodes.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // Screens in no tenant are in no manifest.
  commit(change);
  return removed;
}

// ---- zones ----

void MemStore::UpsertZone(const model::Zone& z) {
  Change change(*this);
  const std::string key = tenantKey(z.TenantID, z.ID);
  // A new zone takes no ID that another tenant's zone holds, as in the
  // database; a tenant's own zones (of files that hold one ID under several
  // tenants too) are rewritten as before.
  if (!data_->Zones.contains(key)) {
    for (const auto& [k, other] : data_->Zones) {
      if (other.ID == z.ID) throw AlreadyExists();
    }
  }
  data_->Zones[key] = z;
  manifestChanged();
  commit(change);
}

model::Zone MemStore::PublishZone(const std::string& tenantID, const std::string& zoneID,
                                  const std::string& playlistID) {
  Change change(*this);
  auto it = data_->Zones.find(tenantKey(tenantID, zoneID));
  if (it == data_->Zones.end()) throw NotFound();
  it->second.ActivePlaylistID = playlistID;
  // A zone at version 4 leaves here at 5, even when the same playlist is published again. The copy
  // below is made before commit, as the iterator cannot be relied on once the locks are released.
  it->second.ManifestVersion += 1;
  model::Zone published = it->second;
  manifestChanged();
  commit(change);
  return published;
}

model::Zone MemStore::GetZone(const std::string& tenantID, const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Zones, tenantKey(tenantID, id));
}

List<model::Zone> MemStore::ListZones(const std::string& tenantID) {
  std::shared_lock lock(mu_);
  return byTenant(data_->Zones, tenantID);
}

void MemStore::DeleteZone(const std::string& tenantID, const std::string& id) {
  Change change(*this);
  data_->Zones.erase(tenantKey(tenantID, id));
  manifestChanged();
  commit(change);
}

// ---- the schedule ticker's record ----

std::vector<std::string> MemStore::RecordScheduleWinners(const std::vector<ScheduleWinner>& winners) {
  // This record has its own mutex, is no part of Snapshot and is lost at a restart. Only a change
  // is reported: for a new screen, winner "a1" is just noted, "a1" again does nothing, and "a2"
  // after that is stored and the screen's ID returned. So after a restart the first winner of each
  // screen passes unreported.
  std::lock_guard lock(winnersMu_);
  std::vector<std::string> changed;
  for (const auto& w : winners) {
    auto [it, added] = winners_.try_emplace(w.ScreenID, w.AssignmentID);
    if (added || it->second == w.AssignmentID) continue;
    it->second = w.AssignmentID;
    changed.push_back(w.ScreenID);
  }
  return changed;
}

std::optional<std::string> MemStore::RecordedScheduleWinner(const std::string& screenID) {
  std::lock_guard lock(winnersMu_);
  auto it = winners_.find(screenID);
  if (it == winners_.end()) return std::nullopt;
  return it->second;
}

// ---- groups and slots ----

void MemStore::UpsertGroup(const model::Group& g) {
  Change change(*this);
  data_->Groups[tenantKey(g.TenantID, g.ID)] = g;
  manifestChanged();
  commit(change);
}

model::Group MemStore::GetGroup(const std::string& tenantID, const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Groups, tenantKey(tenantID, id));
}

List<model::Group> MemStore::ListGroups(const std::string& tenantID) {
  std::shared_lock lock(mu_);
  return byTenant(data_->Groups, tenantID);
}

void MemStore::DeleteGroup(const std::string& tenantID, const std::string& id) {
  Change change(*this);
  data_->Groups.erase(tenantKey(tenantID, id));
  manifestChanged();
  commit(change);
}

List<model::Slot> MemStore::ListSlots(const std::string& tenantID, const std::string& groupID) {
  std::shared_lock lock(mu_);
  auto it = data_->Slots.find(tenantKey(tenantID, groupID));
  // A group without a stored list gives an empty one, whether or not the group exists.
  if (it == data_->Slots.end()) return {};
  return List<model::Slot>(it->second);
}

void MemStore::ReplaceSlots(const std::string& tenantID, const std::string& groupID, const std::vector<model::Slot>& slots) {
  Change change(*this);
  data_->Slots[tenantKey(tenantID, groupID)] = slots;
  manifestChanged();
  commit(change);
}

// ---- content and playlists ----

void MemStore::AddContent(const model::Content& c) {
  Change change(*this);
  data_->Content[tenantKey(c.TenantID, c.ID)] = c;
  manifestChanged();
  commit(change);
}

model::Content MemStore::GetContent(const std::string& tenantID, const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Content, tenantKey(tenantID, id));
}

List<model::Content> MemStore::ListContent(const std::string& tenantID) {
  std::shared_lock lock(mu_);
  List<model::Content> out;
  for (const auto& [k, c] : data_->Content)
    if (c.TenantID == tenantID) out.push_back(c);
  // Newest first. Equal times keep the map's order, which within one tenant is the order of IDs.
  std::stable_sort(out.begin(), out.end(), [](const model::Content& a, const model::Content& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

void MemStore::DeleteContent(const std::string& tenantID, const std::string& id) {
  Change change(*this);
  data_->Content.erase(tenantKey(tenantID, id));
  manifestChanged();
  commit(change);
}

void MemStore::SavePlaylist(const model::Playlist& p) {
  Change change(*this);
  data_->Playlists[tenantKey(p.TenantID, p.ID)] = p;
  manifestChanged();
  commit(change);
}

model::Playlist MemStore::GetPlaylist(const std::string& tenantID, const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Playlists, tenantKey(tenantID, id));
}

List<model::Playlist> MemStore::ListPlaylists(const std::string& tenantID) {
  std::shared_lock lock(mu_);
  List<model::Playlist> out;
  for (const auto& [k, p] : data_->Playlists)
    if (p.TenantID == tenantID) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const model::Playlist& a, const model::Playlist& b) { return a.Name < b.Name; });
  return out;
}

void MemStore::DeletePlaylist(const std::string& tenantID, const std::string& id) {
  Change change(*this);
  if (data_->Playlists.erase(tenantKey(tenantID, id)) == 0) throw NotFound();
  manifestChanged();
  commit(change);
}

// ---- users ----

void MemStore::CreateUser(const model::User& u) {
  Change change(*this);
  std::string email = text::toLower(u.Email);
  auto& d = *data_;
  // An address held under the same ID is no conflict, so saving a user again works. The check
  // comes before the first edit, so a refused user leaves the maps as they were.
  if (auto it = d.UserEmails.find(email); it != d.UserEmails.end() && it->second != u.ID) throw AlreadyExists();
  // A user replaced under its own ID gives up the index entry of its old
  // address, so the index keeps naming each user by its current address.
  if (auto old = d.Users.find(u.ID); old != d.Users.end()) {
    std::string oldEmail = text::toLower(old->second.Email);
    if (oldEmail != email) {
      auto e = d.UserEmails.find(oldEmail);
      // Removed only if it names this user, as in DeleteUser, so an entry that belongs to someone
      // else stays.
      if (e != d.UserEmails.end() && e->second == u.ID) d.UserEmails.erase(e);
    }
  }
  d.Users[u.ID] = u;
  d.UserEmails[email] = u.ID;
  d.UserPasswordHashes[u.ID] = u.PasswordHash;
  commit(change);
}

model::User MemStore::GetUser(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Users, id);
}

model::User MemStore::GetUserByEmail(const std::string& email) {
  std::shared_lock lock(mu_);
  auto it = data_->UserEmails.find(text::toLower(email));
  if (it == data_->UserEmails.end()) throw NotFound();
  return getOr(data_->Users, it->second);
}

List<model::User> MemStore::ListUsers(const std::string& status) {
  std::shared_lock lock(mu_);
  return filterByID(data_->Users, [&](const model::User& u) { return status.empty() || u.Status == status; });
}

void MemStore::UpdateUser(const model::User& u) {
  Change change(*this);
  auto it = data_->Users.find(u.ID);
  if (it == data_->Users.end()) throw NotFound();
  it->second = u;
  // The hash comes from the given record as it stands, so a caller must pass on the one it read;
  // an empty hash would replace the stored one.
  data_->UserPasswordHashes[u.ID] = u.PasswordHash;
  commit(change);
}

void MemStore::DeleteUser(const std::string& id) {
  Change change(*this);
  auto& d = *data_;
  auto it = d.Users.find(id);
  if (it == d.Users.end()) throw NotFound();
  std::string email = text::toLower(it->second.Email);
  d.Users.erase(it);
  d.UserPasswordHashes.erase(id);
  if (auto e = d.UserEmails.find(email); e != d.UserEmails.end() && e->second == id) d.UserEmails.erase(e);
  // These removals share the Change above, so they reach readers and the file together; nobody
  // finds the user gone but a session left.
  eraseIf(d.Sessions, [&](const model::Session& s) { return s.UserID == id; });
  eraseIf(d.EmailVerifyTokens, [&](const model::EmailVerifyToken& t) { return t.UserID == id; });
  eraseIf(d.Memberships, [&](const model::Membership& m) { return m.UserID == id; });
  commit(change);
}

// ---- organisations and memberships ----

void MemStore::CreateOrg(const model::Organization& o) {
  Change change(*this);
  data_->Orgs[o.ID] = o;
  commit(change);
}

model::Organization MemStore::GetOrg(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Orgs, id);
}

List<model::Organization> MemStore::ListOrgs(const std::string& status) {
  std::shared_lock lock(mu_);
  return filterByID(data_->Orgs, [&](const model::Organization& o) { return status.empty() || o.Status == status; });
}

void MemStore::UpdateOrg(const model::Organization& o) {
  Change change(*this);
  auto it = data_->Orgs.find(o.ID);
  if (it == data_->Orgs.end()) throw NotFound();
  it->second = o;
  commit(change);
}

void MemStore::CreateMembership(const model::Membership& m) {
  Change change(*this);
  data_->Memberships[m.ID] = m;
  commit(change);
}

model::Membership MemStore::GetMembership(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Memberships, id);
}

model::Membership MemStore::GetMembershipByUserOrg(const std::string& userID, const std::string& orgID) {
  std::shared_lock lock(mu_);
  // A scan in order of membership IDs; if a user has more than one membership in the organisation,
  // the one with the lowest ID is returned.
  for (const auto& [k, m] : data_->Memberships)
    if (m.UserID == userID && m.OrgID == orgID) return m;
  throw NotFound();
}

List<model::Membership> MemStore::ListMembershipsByOrg(const std::string& orgID, const std::string& status) {
  std::shared_lock lock(mu_);
  return filterByID(data_->Memberships, [&](const model::Membership& m) {
    return m.OrgID == orgID && (status.empty() || m.Status == status);
  });
}

List<model::Membership> MemStore::ListMembershipsByUser(const std::string& userID) {
  std::shared_lock lock(mu_);
  return filterByID(data_->Memberships, [&](const model::Membership& m) { return m.UserID == userID; });
}

void MemStore::UpdateMembership(const model::Membership& m) {
  Change change(*this);
  auto it = data_->Memberships.find(m.ID);
  if (it == data_->Memberships.end()) throw NotFound();
  it->second = m;
  commit(change);
}

// ---- sessions and tokens ----

void MemStore::CreateSession(const model::Session& s) {
  Change change(*this);
  // Checked under the same hold as the write, so a user deleted meanwhile
  // never gets a session.
  if (!data_->Users.contains(s.UserID)) throw NotFound();
  data_->Sessions[s.ID] = s;
  commit(change);
}

model::Session MemStore::GetSession(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Sessions, id);
}

void MemStore::DeleteSession(const std::string& id) {
  Change change(*this);
  data_->Sessions.erase(id);
  commit(change);
}

void MemStore::DeleteSessionsForUser(const std::string& userID) {
  Change change(*this);
  eraseIf(data_->Sessions, [&](const model::Session& s) { return s.UserID == userID; });
  commit(change);
}

void MemStore::CreateEmailVerifyToken(const model::EmailVerifyToken& t) {
  Change change(*this);
  data_->EmailVerifyTokens[t.Token] = t;
  commit(change);
}

model::EmailVerifyToken MemStore::GetEmailVerifyToken(const std::string& token) {
  std::shared_lock lock(mu_);
  return getOr(data_->EmailVerifyTokens, token);
}

void MemStore::DeleteEmailVerifyToken(const std::string& token) {
  Change change(*this);
  data_->EmailVerifyTokens.erase(token);
  commit(change);
}

void MemStore::CreatePasswordResetToken(const model::PasswordResetToken& t) {
  Change change(*this);
  data_->PasswordResetTokens[t.Token] = t;
  commit(change);
}

model::PasswordResetToken MemStore::GetPasswordResetToken(const std::string& token) {
  std::shared_lock lock(mu_);
  return getOr(data_->PasswordResetTokens, token);
}

model::User MemStore::ResetPasswordWithToken(const std::string& token, const std::string& passwordHash) {
  Change change(*this);
  auto& d = *data_;
  // Finding the token and spending it happen under one hold of the locks, so of two calls with the
  // same token one gets NotFound. A token whose user is gone also throws, before anything is
  // changed.
  auto t = d.PasswordResetTokens.find(token);
  if (t == d.PasswordResetTokens.end()) throw NotFound();
  auto u = d.Users.find(t->second.UserID);
  if (u == d.Users.end()) throw NotFound();
  d.PasswordResetTokens.erase(t);
  u->second.PasswordHash = passwordHash;
  u->second.MustChangePassword = false;
  // Both copies of the hash are set: the record serves reads now, while the map is what reaches
  // the file.
  d.UserPasswordHashes[u->first] = passwordHash;
  model::User changed = u->second;
  commit(change);
  return changed;
}

void MemStore::DeletePasswordResetToken(const std::string& token) {
  Change change(*this);
  data_->PasswordResetTokens.erase(token);
  commit(change);
}

// ---- invitations ----

void MemStore::CreateOrgInvite(const model::OrgInvite& i) {
  Change change(*this);
  data_->OrgInvites[i.ID] = i;
  // The token goes into its own map since the invitation's JSON form leaves it out;
  // DeleteOrgInvite has to remove both entries.
  data_->OrgInviteTokens[i.ID] = i.Token;
  commit(change);
}

model::OrgInvite MemStore::GetOrgInviteByToken(const std::string& token) {
  std::shared_lock lock(mu_);
  for (const auto& [k, i] : data_->OrgInvites)
    if (i.Token == token) return i;
  throw NotFound();
}

List<model::OrgInvite> MemStore::ListOrgInvitesByOrg(const std::string& orgID) {
  std::shared_lock lock(mu_);
  List<model::OrgInvite> out;
  for (const auto& [k, i] : data_->OrgInvites)
    if (i.OrgID == orgID) out.push_back(i);
  // Oldest first, the reverse of ListContent; equal times stay in order of ID.
  std::stable_sort(out.begin(), out.end(), [](const model::OrgInvite& a, const model::OrgInvite& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

void MemStore::DeleteOrgInvite(const std::string& id) {
  Change change(*this);
  data_->OrgInvites.erase(id);
  data_->OrgInviteTokens.erase(id);
  commit(change);
}

// ---- locations ----

void MemStore::CreateLocation(const model::Location& l) {
  Change change(*this);
  data_->Locations[l.ID] = l;
  manifestChanged();
  commit(change);
}

model::Location MemStore::GetLocation(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Locations, id);
}

List<model::Location> MemStore::ListLocationsByOrg(const std::string& orgID) {
  std::shared_lock lock(mu_);
  return filterByID(data_->Locations, [&](const model::Location& l) { return l.OrgID == orgID; });
}

void MemStore::UpdateLocation(const model::Location& l) {
  Change change(*this);
  auto it = data_->Locations.find(l.ID);
  if (it == data_->Locations.end()) throw NotFound();
  it->second = l;
  manifestChanged();
  commit(change);
}

void MemStore::DeleteLocation(const std::string& id) {
  Change change(*this);
  if (data_->Locations.erase(id) == 0) throw NotFound();
  manifestChanged();
  commit(change);
}

// ---- equipment ----

void MemStore::CreateEquipment(const model::Equipment& e) {
  Change change(*this);
  data_->Equipment[e.ID] = e;
  commit(change);
}

model::Equipment MemStore::GetEquipment(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Equipment, id);
}

List<model::Equipment> MemStore::ListEquipmentByOrg(const std::string& orgID) {
  std::shared_lock lock(mu_);
  return filterByID(data_->Equipment, [&](const model::Equipment& e) { return e.OrgID == orgID; });
}

void MemStore::UpdateEquipment(const model::Equipment& e) {
  Change change(*this);
  auto it = data_->Equipment.find(e.ID);
  if (it == data_->Equipment.end()) throw NotFound();
  it->second = e;
  commit(change);
}

void MemStore::DeleteEquipment(const std::string& id) {
  Change change(*this);
  if (data_->Equipment.erase(id) == 0) throw NotFound();
  commit(change);
}

// ---- assignments ----

void MemStore::CreateAssignment(const model::Assignment& a) {
  Change change(*this);
  data_->Assignments[a.ID] = a;
  manifestChanged();
  commit(change);
}

model::Assignment MemStore::GetAssignment(const std::string& id) {
  std::shared_lock lock(mu_);
  return getOr(data_->Assignments, id);
}

List<model::Assignment> MemStore::ListAssignmentsByOrg(const std::string& orgID) {
  std::shared_lock lock(mu_);
  return filterByID(data_->Assignments, [&](const model::Assignment& a) { return a.OrgID == orgID; });
}

List<model::Assignment> MemStore::ListAssignmentsForTarget(const std::string& targetType, const std::string& targetID) {
  std::shared_lock lock(mu_);
  List<model::Assignment> out;
  for (const auto& [k, a] : data_->Assignments)
    if (a.TargetType == targetType && a.TargetID == targetID) out.push_back(a);
  // Highest priority first, and among equals the lowest ID, because the map is walked in that
  // order and the sort is stable. Paused assignments are in the list too.
  std::stable_sort(out.begin(), out.end(), [](const model::Assignment& a, const model::Assignment& b) { return a.Priority > b.Priority; });
  return out;
}

void MemStore::SetAssignmentPaused(const std::string& id, bool paused) {
  Change change(*this);
  auto it = data_->Assignments.find(id);
  if (it == data_->Assignments.end()) throw NotFound();
  // Sets this one flag on the stored record, so a caller needs no copy of the rest and cannot
  // overwrite its other fields with older values.
  it->second.Paused = paused;
  manifestChanged();
  commit(change);
}

void MemStore::DeleteAssignment(const std::string& id) {
  Change change(*this);
  if (data_->Assignments.erase(id) == 0) throw NotFound();
  manifestChanged();
  commit(change);
}

}  // namespace velora::store
