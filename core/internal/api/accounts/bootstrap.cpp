// The start-up operations that give a new installation its first records:
// the platform administrator, a tenant with an API key, and the demo seed.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "api/accounts/bootstrap.hpp"

#include "api/support.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "store/store.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"
#include "text/digest.hpp"

namespace velora::api {

namespace {

// Base64 with the URL-safe alphabet, no padding.
std::string base64URL(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // The bound i + 3 <= size admits only whole groups of three bytes, so the reads at i + 1 and i +
  // 2 stay inside the view; one or two leftover bytes fall through to the tail below.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter because plain char may be signed: a byte such as 0xFF would otherwise widen
    // to a negative number and spill ones over the higher bits of v.
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // The tail holds 0, 1 or 2 bytes. One byte yields two characters and two bytes yield three: "M"
  // (77) gives indexes 77 >> 2 = 19 and (77 & 3) << 4 = 16, hence "TQ".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (rest == 2) v |= (unsigned char)bytes[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
  }
  return out;
}

using text::sha256Hex;

// The error number is passed in rather than read from errno here, because callers run close and
// unlink first and those calls may overwrite it.
std::runtime_error sysError(const std::string& op, const std::string& path, int err) {
  return std::runtime_error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Writes the whole file (mode 0644) through a temporary name in the same
// folder, so that a failure never leaves a half-written file behind.
void writeFileReplacing(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC discards whatever an interrupted earlier run left under the temporary name. The
  // process umask can narrow the 0644 mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sysError("open", tmp, errno);
  std::size_t off = 0;
  // write may accept fewer bytes than asked, so off moves by the count actually taken until all is
  // written. Empty data skips the loop and produces an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw sysError("write", tmp, err);
    }
    off += static_cast<std::size_t>(n);
  }
  // close can report a write error that was delayed until then, so it is checked before the rename
  // puts the new file in place.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw sysError("close", tmp, err);
  }
  // Within one file system rename swaps the name atomically, so a reader opening path gets either
  // the old file or the complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw sysError("rename", path, err);
  }
}

struct Slide {
  const char* title;
  const char* subtitle;
  const char* colour;
};

// Array order sets both the slide numbers and the playlist order in Seed. The texts go into the
// SVG markup as they are, so they must not contain characters such as & or <.
constexpr Slide kSlides[] = {
    {"Velora", "Lightweight digital signage", "#0f172a"},
    {"Upload once", "Content syncs to every screen automatically", "#134e4a"},
    {"Runs anywhere", "Android \u00b7 Fire TV \u00b7 Linux \u00b7 Raspberry Pi", "#3b0764"},
};

// Makes the tenant also an approved organisation of the same ID and name
// (unless one exists), so that the routes that keep records per
// organisation work for the tenant's key on either store.
void ensureTenantOrganization(store::Store& st, const std::string& id, const std::string& name,
                              timeutil::Instant now) {
  // Only NotFound leads on to creation; any other store error reaches the caller. An organisation
  // that already exists keeps its name, plan and status.
  try {
    st.GetOrg(id);
    return;
  } catch (const store::NotFound&) {
  }
  model::Organization org;
  org.ID = id;
  org.Name = name;
  org.Plan = "pilot";
  org.Status = "approved";
  org.Timezone = "UTC";
  org.CreatedAt = now;
  st.CreateOrg(org);
}

// Writes one demo slide into the upload directory's "demo" folder and
// records it as content.
model::Content seedSVG(store::Store& st, const config::Config& cfg, const std::function<timeutil::Instant()>& clock,
                       const std::string& fileName, const std::string& title, const std::string& subtitle,
                       const std::string& colour) {
  const std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1920\" height=\"1080\" viewBox=\"0 0 1920 1080\">\n"
      "  <rect width=\"1920\" height=\"1080\" fill=\"{}\"/>\n"
      "  <text x=\"960\" y=\"500\" fill=\"#ffffff\" font-family=\"Helvetica,Arial,sans-serif\" font-size=\"140\" "
      "font-weight=\"700\" text-anchor=\"middle\">{}</text>\n"
      "  <text x=\"960\" y=\"620\" fill=\"#cbd5e1\" font-family=\"Helvetica,Arial,sans-serif\" font-size=\"56\" "
      "text-anchor=\"middle\">{}</text>\n"
      "</svg>",
      colour, title, subtitle);
  // The digest covers exactly the bytes written below and supplies both the file name and the
  // checksum. Seeding an unchanged slide again therefore replaces the same file, though its
  // content record gets a new ID.
  const std::string sum = sha256Hex(svg);

  const std::string dir = config::joinPath(cfg.UploadDir, "demo");
  if (!logging::mkdirAll(dir, 0755)) throw sysError("mkdir", dir, errno);
  // The stored file is named by its digest; the asset route serves it under
  // that name.
  const std::string stored = sum + ".svg";
  // The file goes to disk before the record is added, so a failed write leaves no content entry
  // pointing at a missing file.
  writeFileReplacing(config::joinPath(dir, stored), svg);

  model::Content c;
  c.ID = newID("c");
  c.TenantID = "demo";
  c.Name = fileName;
  c.Type = "image";
  c.Mime = "image/svg+xml";
  c.URL = "/assets/demo/" + stored;
  c.Checksum = "sha256:" + sum;
  c.Bytes = static_cast<std::int64_t>(svg.size());
  c.DurationSec = 0;
  c.CreatedAt = clock();
  c.ModerationStatus = "approved";
  st.AddContent(c);
  return c;
}

}  // namespace

namespace accounts {

// Creates the administrator or, if the address is already known, resets that account. The plain
// password exists only in the return value, since the user record receives just its hash, so the
// caller must pass it on.
std::string BootstrapMaster(store::Store& st, const std::function<timeutil::Instant()>& clock,
                            std::string_view email) {
  const std::string addr = text::normalizeEmail(email);
  if (addr.find('@') == std::string::npos) throw std::runtime_error("the master admin needs an email address");

  // Fifteen random bytes are five whole groups of three, which encode to exactly 20 characters
  // with no tail.
  const std::string password = base64URL(randomBytes(15));
  const std::string hash = auth::HashPassword(password);
  const timeutil::Instant now = clock();

  model::User u;
  try {
    u = st.GetUserByEmail(addr);
  } catch (const store::NotFound&) {
    u = model::User{};
    u.ID = newID("user");
    u.Email = addr;
    u.Name = "Master admin";
    u.AuthProvider = "password";
    u.CreatedAt = now;
    st.CreateUser(u);
  }
  // Both paths meet here, so a new and an existing user get the same password, rights and status.
  // An existing user keeps the ID, name and creation time.
  u.PasswordHash = hash;
  u.Status = "approved";
  u.IsPlatformAdmin = true;
  u.EmailVerifiedAt = now;
  u.MustChangePassword = true;
  st.UpdateUser(u);
  // Sessions go after the new hash is stored, so logins made with the old password up to that
  // point are ended too.
  st.DeleteSessionsForUser(u.ID);
  return password;
}

std::string BootstrapAdmin(store::Store& st, const std::function<timeutil::Instant()>& clock,
                           std::string_view tenantID) {
  if (tenantID.empty()) throw std::runtime_error("bootstrap: tenant id is required");
  const std::string id(tenantID);
  const timeutil::Instant now = clock();
  // The tenant ID doubles as the display name, here and for the organisation.
  st.CreateTenant({id, id, now});
  ensureTenantOrganization(st, id, id, now);
  const std::string key = newSecret();
  st.CreateAPIKey({key, id, "admin", "pilot admin"});
  return key;
}

// Configured demo keys are used when set, and an empty one is replaced by a fresh secret. The keys
// are returned because the caller cannot otherwise learn the generated ones.
SeededKeys Seed(store::Store& st, const config::Config& cfg, const std::function<timeutil::Instant()>& clock) {
  SeededKeys keys{cfg.DemoAPIKey, cfg.DemoNodeKey};
  if (keys.APIKey.empty()) keys.APIKey = newSecret();
  if (keys.NodeKey.empty()) keys.NodeKey = newSecret();
  const timeutil::Instant now = clock();

  st.CreateTenant({"demo", "Demo Company", now});
  ensureTenantOrganization(st, "demo", "Demo Company", now);
  st.CreateAPIKey({keys.APIKey, "demo", "admin", "dev admin"});

  model::Zone z;
  z.ID = "lobby-01";
  z.TenantID = "demo";
  z.Name = "Lobby Screen";
  st.UpsertZone(z);

  model::Node n;
  n.ID = "node_demo";
  n.TenantID = "demo";
  n.Key = keys.NodeKey;
  n.Name = "Lobby Player";
  n.Role = "node";
  n.ZoneID = "lobby-01";
  n.Config = {{"orientation", "landscape"}, {"cacheLimitMB", 512.0}, {"heartbeatSec", 30.0}};
  n.Enabled = true;
  n.CreatedAt = now;
  st.UpsertNode(n);

  model::Playlist p;
  p.ID = "pl_demo";
  p.TenantID = "demo";
  p.Name = "Welcome Loop";
  p.ZoneID = "lobby-01";
  int number = 1;
  // Each pass stores the slide first, then lists it by the new content ID; the names run from
  // slide-1.svg to slide-3.svg.
  for (const Slide& slide : kSlides) {
    model::Content c =
        seedSVG(st, cfg, clock, fmt::format("slide-{}.svg", number++), slide.title, slide.subtitle, slide.colour);
    p.Items.push_back({c.ID, 8, "cover"});
  }
  p.CreatedAt = now;
  p.UpdatedAt = now;
  st.SavePlaylist(p);

  // The zone and playlist refer to each other, so the zone is first saved without a playlist and
  // linked only once pl_demo exists. It is read back so that the update starts from what the store
  // holds.
  model::Zone stored = st.GetZone("demo", "lobby-01");
  stored.ActivePlaylistID = "pl_demo";
  stored.ManifestVersion = 1;
  st.UpsertZone(stored);
  return keys;
}

}  // namespace accounts

}  // namespace velora::api
