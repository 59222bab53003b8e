// What a version-1 screen in a screen group plays: the items of the gallery
// slot over its cell, or its own tile of every item of a video wall; and the
// background tasks that cut those tiles into the upload directory and record
// them as approved content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "api/v1/gallery.hpp"
#include "config/config.hpp"
#include "domain/wall_tiles.hpp"
#include "httpclient/httpclient.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"
#include "v1rules/tile_ids.hpp"
#include "v1rules/tile_work.hpp"

namespace velora::api {

namespace {

namespace fs = std::filesystem;

// What the cutting of a tile set uses, kept by its background task.
struct Cutting {
  // Shared ownership, because a task goes on after the manifest request that started it has been
  // answered.
  std::shared_ptr<store::Store> store;
  // Called once per tile, so each row gets the time at which its own tile was recorded.
  Clock now;
  // May be null; the two ensure functions then start nothing.
  std::shared_ptr<v1rules::TileWorks> tiles;
  // Tiles and local uploads both lie in a folder below this one that is named after the tenant.
  std::string uploadDir;
  std::shared_ptr<httpclient::Client> http;
};

// The error number is passed in rather than read here, so callers can save errno before clean-up
// calls change it.
std::string sysError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// A grid or tile measure as the cutters take it; beyond int it cannot be cut.
int toInt(std::int64_t v) {
  // A bare cast would quietly change the grid: 4294967297 would become 1, and the wall would be
  // cut as a single tile.
  if (v > INT_MAX || v < INT_MIN) throw std::runtime_error(fmt::format("media: grid measure {} is too large", v));
  return static_cast<int>(v);
}

// A base-10 integer with an optional sign and nothing else, within int.
std::optional<int> parseDecimal(std::string_view s) {
  // from_chars reads a minus sign but not a plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: the first catches values that are no number or do not fit, the second
  // catches trailing text. "1080p" parses as 1080 but stops before the "p", so it is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(sysError("open", path, errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(sysError("read", path, errno));
  return data;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop drops what was written and goes on with
    // the rest. An interrupted call wrote nothing and is simply repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A temporary name beside the final file, for a write that is renamed into
// place, so that a screen fetching a tile never reads a half-written one.
std::string partialName(const std::string& finalPath, std::string_view ext) {
  // Six random bytes give 12 hex digits, so two writers of the same tile do not share a temporary
  // file. The name stays in the same folder, as a rename replaces a file in one step only within a
  // file system. The extension comes last because ffmpeg chooses the output format by it.
  return fmt::format("{}.{}.partial{}", finalPath, text::hexEncode(randomBytes(6)), ext);
}

void renameInto(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved before unlink, which may set errno itself.
    int err = errno;
    ::unlink(from.c_str());
    throw std::runtime_error(sysError("rename", to, err));
  }
}

// Writes data to path (mode 0644 before the umask), replacing it as a whole.
void writeTileFile(const std::string& path, std::string_view data) {
  const std::string tmp = partialName(path, "");
  // O_EXCL makes the call fail if the name is already taken, instead of writing into another
  // writer's file. O_CLOEXEC keeps the descriptor out of programs that this process starts
  // meanwhile.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(sysError("open", tmp, errno));
  // On failure the partial file is closed and removed, and the final path has not been touched, so
  // an earlier tile of that name stays as it was.
  try {
    writeAll(fd, data, tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Closing can report a write error that write itself did not, so it is checked before the file
  // gets its final name.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(sysError("close", tmp, err));
  }
  renameInto(tmp, path);
}

std::int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  if (ec) throw std::runtime_error(fmt::format("stat {}: {}", path, ec.message()));
  return static_cast<std::int64_t>(n);
}

void makeTenantDir(const std::string& dir) {
  if (!logging::mkdirAll(dir, 0755)) throw std::runtime_error(sysError("mkdir", dir, errno));
}

// Removes a downloaded source when the generation ends, however it ends.
struct CleanupGuard {
  // May be empty. It runs in a destructor, where an exception would end the program, so it must
  // not throw. A copied guard would run it twice.
  std::function<void()> fn;
  ~CleanupGuard() {
    if (fn) fn();
  }
};

// Cuts every cell of a rows x cols video wall into its own ".mp4" file in
// dir, one after another, under one deadline; record gets each tile's
// identifier, file name and size.
template <class IDOf, class Record>
void cutVideoSet(const std::stop_token& stop, std::chrono::milliseconds deadline, const std::string& source,
                 const std::string& dir, int rows, int cols, int tileWidth, int tileHeight, IDOf idOf,
                 Record record) {
  // The end time is worked out once, before the loop. A 3 x 3 wall therefore has the whole
  // deadline for its nine tiles together, not for each. Tiles finished before a failure stay in
  // place and stay recorded.
  media::Cancel cancel{stop, std::chrono::steady_clock::now() + deadline};
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const std::string id = idOf(r, c);
      const std::string file = id + ".mp4";
      const std::string out = config::joinPath(dir, file);
      const std::string partial = partialName(out, ".mp4");
      media::CropVideoTile(cancel, source, partial, r, c, rows, cols, tileWidth, tileHeight, false, "ffmpeg");
      // The order matters: the file gets its final name before it is recorded, so a row does not
      // point to a file that is not there yet. The size is taken from the finished file.
      renameInto(partial, out);
      record(id, file, fileSize(out));
    }
  }
}

// The tile format of an image source: PNG for a PNG, JPEG for anything else.
std::pair<std::string, std::string> imageTileFormat(const model::Content& content) {
  // The type and the extension are chosen together so that the recorded mime fits the file name. A
  // source of some other image type therefore yields JPEG tiles.
  if (content.Mime == "image/png") return {"image/png", ".png"};
  return {"image/jpeg", ".jpg"};
}

// A local file with the content's bytes: the upload itself, or a download
// into a temporary file that the clean-up action removes.
struct TileSource {
  std::string path;
  // Does nothing for a local upload, because there the path is the tenant's own file and must
  // survive the cutting.
  std::function<void()> cleanup;
};

// Looks at how the URL begins: http or https is downloaded to a temporary file, anything else is
// taken as an upload on this machine. Throws if there is no usable source; after a failed download
// the temporary file has already been removed.
TileSource fetchSourceToLocalTemp(const Cutting& s, const v1rules::TileCancel& cancel, const model::Content& content) {
  const std::string& url = content.URL;
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
    // The temporary name ends as the recorded type says, not as the URL does.
    const std::string ext = content.Type == "video" ? domain::videoExtension(content.Mime)
                                                    : imageTileFormat(content).second;
    std::string path;
    int fd = -1;
    // Works at any stage of the download: before the file exists both tests fail and nothing
    // happens. Resetting fd keeps a second call from closing the descriptor again.
    auto discard = [&] {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
      fd = -1;
    };

    httpclient::CancelToken token;
    // Links the task's stop request to the HTTP call. If the stop was already requested, the
    // callback runs at once, while it is being constructed.
    std::stop_callback onStop(cancel.stop, [token] { token.cancel(); });
    httpclient::CallOptions call;
    call.timeout = s.tiles->sourceTimeout;
    call.cancel = token;
    // The temporary file is created only for a 200 answer, so an error page leaves nothing on
    // disk. The status itself is reported after the call.
    call.onHead = [&](const httpclient::Response& head) {
      if (head.status != 200) return false;
      std::string tmpl = (fs::temp_directory_path() / ("velora-tile-src-XXXXXX" + ext)).string();
      // Replaces the six X's in place, which is why tmpl must be writable. The suffix length tells
      // it where they end: 4 for ".jpg".
      fd = ::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
      if (fd < 0) throw std::runtime_error(sysError("create temp file", tmpl, errno));
      // Set only after the file was created, so discard() does not try to remove a name that was
      // never used.
      path = tmpl;
      return true;
    };
    call.onData = [&](std::string_view chunk) {
      writeAll(fd, chunk, path);
      return true;
    };
    httpclient::Request req;
    req.url = url;
    httpclient::Response resp;
    try {
      resp = s.http->send(req, call);
    } catch (...) {
      discard();
      throw;
    }
    if (resp.status != 200) {
      discard();
      throw std::runtime_error(fmt::format("fetching source asset: status {}", resp.status));
    }
    // Covers a 200 answer for which the head callback did not run: there is no file, and an empty
    // path must not be handed on.
    if (fd < 0) throw std::runtime_error("fetching source asset: no answer head");
    if (::close(fd) != 0) {
      // After a failed close the descriptor must not be closed again, as its number may already
      // belong to another file. errno is read before discard(), which could change it.
      fd = -1;
      int err = errno;
      discard();
      throw std::runtime_error(sysError("close", path, err));
    }
    fd = -1;
    // The file now belongs to the caller, who has to run the cleanup. The path is captured by
    // copy, so the action works after this function has returned.
    return TileSource{path, [path] { ::unlink(path.c_str()); }};
  }

  // A local upload: the file of that name in its tenant's folder.
  std::string_view rest(url);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Only the last part of the URL counts: "/assets/t1/a.png" gives "a.png", and so does the same
  // URL with a slash at the end. The folder comes from the content's tenant, not from the URL.
  auto slash = rest.rfind('/');
  std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  // These names would stand for a folder instead of a file in it.
  if (name.empty() || name == "." || name == "..") {
    throw std::runtime_error(fmt::format("content {} has no local file (url {})", content.ID, text::quote(url)));
  }
  return TileSource{config::joinPath(config::joinPath(s.uploadDir, content.TenantID), name), [] {}};
}

using v1::recordTileContent;

// Whether every tile of a rows x cols set is recorded: another process that
// held the set's claim a moment ago may have cut it since this one found a
// tile missing.
bool allTilesRecorded(const Cutting& s, const std::string& tenantID, int rows, int cols,
                      const std::function<std::string(int, int)>& idOf) {
  // Any failed read counts as a missing tile, a store error included; the set is then cut once
  // more. With zero rows or columns the loops do not run and the set counts as complete.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (!store::attempt([&] { return s.store->GetContent(tenantID, idOf(r, c)); }).ok()) return false;
  return true;
}

// Cuts the whole wall in memory. The source is read and decoded once, and all tiles exist before
// the first is written, so an image that cannot be decoded or cut leaves no partial set.
void generateImageTiles(const Cutting& s, const std::string& tenantID, const std::string& sourcePath, int tileWidth,
                        int tileHeight, const model::Group& group, const model::Content& content) {
  media::Image img = media::decodeImage(readWholeFile(sourcePath), s.tiles->maxImagePixels);
  const auto [mime, ext] = imageTileFormat(content);
  auto tiles = media::CropImageTiles(std::move(img), toInt(group.Rows), toInt(group.Cols), tileWidth, tileHeight, mime);
  const std::string dir = config::joinPath(s.uploadDir, tenantID);
  makeTenantDir(dir);
  for (const auto& t : tiles) {
    // Must be formed exactly as in resolveGroupTile, which looks the tile up by this identifier.
    // If the two differed, a finished tile would not be found.
    const std::string id = v1rules::groupTileContentID(group.ID, t.Row, t.Col, content);
    const std::string file = id + ext;
    writeTileFile(config::joinPath(dir, file), t.Data);
    recordTileContent(*s.store, s.now(), tenantID, id, file, mime, "image", static_cast<std::int64_t>(t.Data.size()));
  }
}

void generateVideoTiles(const Cutting& s, const v1rules::TileCancel& cancel, const std::string& tenantID,
                        const std::string& sourcePath, int tileWidth, int tileHeight, const model::Group& group,
                        const model::Content& content) {
  const std::string dir = config::joinPath(s.uploadDir, tenantID);
  makeTenantDir(dir);
  // Unlike an image, the video is passed on as a path and not read into memory here. The tiles are
  // recorded as video/mp4 whatever the type of the source.
  cutVideoSet(
      cancel.stop, s.tiles->videoDeadline, sourcePath, dir, toInt(group.Rows), toInt(group.Cols), tileWidth, tileHeight,
      [&](int r, int c) { return v1rules::groupTileContentID(group.ID, r, c, content); },
      [&](const std::string& id, const std::string& file, std::int64_t size) {
        recordTileContent(*s.store, s.now(), tenantID, id, file, "video/mp4", "video", size);
      });
}

void generateSlotTiles(const Cutting& s, const v1rules::TileCancel& cancel, const std::string& tenantID, int tileWidth,
                       int tileHeight, const model::Slot& slot, const model::Content& content) {
  // Checked before the source is fetched, so a complete set costs no download. The tile size is
  // part of a span's identifiers, so a changed screen resolution leads to a new set.
  if (allTilesRecorded(s, tenantID, toInt(slot.RowSpan), toInt(slot.ColSpan), [&](int r, int c) {
        return v1rules::slotTileContentID(slot.ID, r, c, tileWidth, tileHeight, content);
      }))
    return;
  TileSource src;
  try {
    src = fetchSourceToLocalTemp(s, cancel, content);
  } catch (const std::exception& e) {
    // The added words tell a failed fetch from a failed cut in the log.
    throw std::runtime_error(std::string("fetch source for span: ") + e.what());
  }
  // Set up directly after the fetch, so that a throw from any later step still removes a
  // downloaded source.
  CleanupGuard cleanup{src.cleanup};

  const std::string dir = config::joinPath(s.uploadDir, tenantID);
  makeTenantDir(dir);
  const int rows = toInt(slot.RowSpan), cols = toInt(slot.ColSpan);

  if (content.Type == "video") {
    // Rows and columns count from the slot's own corner, not from the group's. galleryItems
    // subtracts the slot's position to arrive at the same numbers.
    cutVideoSet(
        cancel.stop, s.tiles->videoDeadline, src.path, dir, rows, cols, tileWidth, tileHeight,
        [&](int r, int c) { return v1rules::slotTileContentID(slot.ID, r, c, tileWidth, tileHeight, content); },
        [&](const std::string& id, const std::string& file, std::int64_t size) {
          recordTileContent(*s.store, s.now(), tenantID, id, file, "video/mp4", "video", size);
        });
    return;
  }

  // Whatever is not a video is decoded as an image. One beyond the pixel limit is meant to surface
  // as ImageTooLarge, which the task treats differently from other failures.
  media::Image img = media::decodeImage(readWholeFile(src.path), s.tiles->maxImagePixels);
  const auto [mime, ext] = imageTileFormat(content);
  for (const auto& t : media::CropImageTiles(std::move(img), rows, cols, tileWidth, tileHeight, mime)) {
    const std::string id = v1rules::slotTileContentID(slot.ID, t.Row, t.Col, tileWidth, tileHeight, content);
    const std::string file = id + ext;
    writeTileFile(config::joinPath(dir, file), t.Data);
    recordTileContent(*s.store, s.now(), tenantID, id, file, mime, "image", static_cast<std::int64_t>(t.Data.size()));
  }
}

void generateGroupTiles(const Cutting& s, const v1rules::TileCancel& cancel, const std::string& tenantID,
                        const model::Group& group, const model::Content& content) {
  // No gaps are passed, because no manifest is being built here. The size decides how the wall is
  // cut but is not part of the identifiers, so a recorded set stays in use when the screens'
  // resolution changes.
  const v1::TileSize size = v1::tileDimensions(*s.store, tenantID, group);
  if (allTilesRecorded(s, tenantID, toInt(group.Rows), toInt(group.Cols),
                       [&](int r, int c) { return v1rules::groupTileContentID(group.ID, r, c, content); }))
    return;
  TileSource src;
  try {
    src = fetchSourceToLocalTemp(s, cancel, content);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("fetch source for tiling: ") + e.what());
  }
  CleanupGuard cleanup{src.cleanup};
  if (content.Type == "video") {
    generateVideoTiles(s, cancel, tenantID, src.path, size.Width, size.Height, group, content);
  } else {
    generateImageTiles(s, tenantID, src.path, size.Width, size.Height, group, content);
  }
}

// Starts the generation of a span's tile set unless one with the same key
// runs; returns at once.
void ensureSlotTilesGenerating(const Cutting& s, const std::string& tenantID, int tileWidth, int tileHeight,
                               const model::Group& group, const model::Slot& slot, const model::Content& content) {
  if (!s.tiles) return;
  // Checksum and size are part of the key, so a replaced file or another tile size counts as
  // separate work and is not held up by a run for the old one.
  const std::string key =
      fmt::format("{}/{}/{}/{}/{}/{}", tenantID, group.ID, slot.ID, content.Checksum, tileWidth, tileHeight);
  try {
    // Everything is captured by copy, since the parameters are references that may be gone by the
    // time the task runs.
    s.tiles->start(v1rules::TileWorks::Set::Span, key, [=, cut = s](const v1rules::TileCancel& cancel) {
      try {
        generateSlotTiles(cut, cancel, tenantID, tileWidth, tileHeight, slot, content);
      } catch (const media::ImageTooLarge& e) {
        // Cutting the same bytes again would meet the same limit, so the key is handed to skip()
        // and the event is logged as skipped, not as failed.
        cut.tiles->skip(v1rules::TileWorks::Set::Span, key);
        logging::info("span tile generation skipped (tenant={} group={} slot={} source={}): {}", tenantID, group.ID,
                      slot.ID, content.ID, e.what());
      } catch (...) {
        // The task's failures end here in the log. The tile is still missing, so a later manifest
        // request asks for the set again.
        logging::info("span tile generation failed (tenant={} group={} slot={}): {}", tenantID, group.ID, slot.ID,
                      errorText(std::current_exception()));
      }
    });
  } catch (...) {
    // Reached when the task could not even be started. The manifest is still answered, just
    // without the tile.
    logging::info("span tile generation failed (tenant={} group={} slot={}): {}", tenantID, group.ID, slot.ID,
                  errorText(std::current_exception()));
  }
}

// The same for the tile set of a whole video wall.
void ensureGroupTilesGenerating(const Cutting& s, const std::string& tenantID, const model::Group& group,
                                const model::Content& content) {
  if (!s.tiles) return;
  // Has no tile size, unlike the key of a span, in keeping with the identifiers of wall tiles,
  // which do not contain it either.
  const std::string key = tenantID + "/" + group.ID + "/" + content.ID + "/" + content.Checksum;
  try {
    s.tiles->start(v1rules::TileWorks::Set::Wall, key, [=, cut = s](const v1rules::TileCancel& cancel) {
      try {
        generateGroupTiles(cut, cancel, tenantID, group, content);
      } catch (const media::ImageTooLarge& e) {
        cut.tiles->skip(v1rules::TileWorks::Set::Wall, key);
        logging::info("group tile generation skipped (tenant={} group={} source={}): {}", tenantID, group.ID,
                      content.ID, e.what());
      } catch (...) {
        logging::info("group tile generation failed (tenant={} group={} source={}): {}", tenantID, group.ID,
                      content.ID, errorText(std::current_exception()));
      }
    });
  } catch (...) {
    logging::info("group tile generation failed (tenant={} group={} source={}): {}", tenantID, group.ID, content.ID,
                  errorText(std::current_exception()));
  }
}

}  // namespace

namespace v1 {

void recordTileContent(store::Store& st, timeutil::Instant createdAt, const std::string& tenantID,
                       const std::string& tileID, const std::string& fileName, const std::string& mime,
                       const std::string& kind, std::int64_t bytes) {
  model::Content c;
  c.ID = tileID;
  c.TenantID = tenantID;
  c.Name = "tile";
  c.Type = kind;
  c.Mime = mime;
  // Has to match where the cutters put the file: the tenant's folder in the upload directory, then
  // the file name.
  c.URL = "/assets/" + tenantID + "/" + fileName;
  // Derived from the identifier and not from the file's bytes, so cutting the same tile again
  // gives the same value.
  c.Checksum = "tile:" + tileID;
  c.Bytes = bytes;
  c.DurationSec = 0;
  c.CreatedAt = createdAt;
  // Set directly, with no moderator asked. galleryItems makes up for this by checking the source
  // content before it looks for a tile.
  c.ModerationStatus = "approved";
  st.AddContent(c);
}


// The two kinds of empty result differ. No value means that the group has no slots or they could
// not be read; an empty list means that there are slots but nothing to play on this screen now.
std::optional<std::vector<v1rules::ManifestItem>> ManifestBuilder::galleryItems(const std::string& tenantID,
                                                                     const model::Node& node,
                                                                     v1rules::ManifestGaps* gaps) const {
  auto slots = v1rules::noted(store::attempt([&] { return store_->ListSlots(tenantID, node.GroupID); }), gaps);
  if (!slots.ok() || slots.value.empty()) return std::nullopt;

  std::vector<v1rules::ManifestItem> items;
  const model::Slot* slot = nullptr;
  // The first slot that covers the cell wins. A slot at row 1 with a span of 2 covers rows 1 and
  // 2: 2 - 1 = 1 is below 2, but 3 - 1 = 2 is not.
  for (const auto& candidate : slots.value) {
    // Differences, not sums: no stored value can make them overflow.
    if (node.GroupRow >= candidate.Row && node.GroupRow - candidate.Row < candidate.RowSpan &&
        node.GroupCol >= candidate.Col && node.GroupCol - candidate.Col < candidate.ColSpan) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return items;

  // A playlist takes precedence over single content. Its items are not cut, even if the slot spans
  // several cells: each screen below it shows them whole.
  if (!slot->PlaylistID.empty()) {
    auto playlist =
        v1rules::noted(store::attempt([&] { return store_->GetPlaylist(tenantID, slot->PlaylistID); }), gaps);
    if (!playlist.ok()) return items;
    for (const auto& entry : playlist.value.Items) {
      auto c = v1rules::noted(store::attempt([&] { return store_->GetContent(tenantID, entry.ContentID); }), gaps);
      // An entry that cannot be read or may not be played is left out, and the rest of the
      // playlist still plays.
      if (!c.ok() || !c.value.Playable()) continue;
      // A duration of 0 in the playlist entry means that the content's own duration applies.
      items.push_back(
          v1rules::itemOf(c.value, entry.DurationSec != 0 ? entry.DurationSec : c.value.DurationSec, "contain"));
    }
    return items;
  }

  auto content = v1rules::noted(store::attempt([&] { return store_->GetContent(tenantID, slot->ContentID); }), gaps);
  if (!content.ok() || !content.value.Playable()) return items;
  // A slot of one cell needs no cutting and plays the content itself.
  if (slot->RowSpan <= 1 && slot->ColSpan <= 1) {
    items.push_back(v1rules::itemOf(content.value, content.value.DurationSec, "contain"));
    return items;
  }

  auto group = v1rules::noted(store::attempt([&] { return store_->GetGroup(tenantID, node.GroupID); }), gaps);
  if (!group.ok()) return items;
  const TileSize size = tileDimensions(*store_, tenantID, group.value, gaps);
  // The cell is given relative to the slot: a screen at row 3, column 2 under a slot at row 2,
  // column 2 gets tile 1, 0. The same size is passed to the cutting below, so that both sides form
  // the same identifier.
  const std::string tileID = v1rules::slotTileContentID(slot->ID, node.GroupRow - slot->Row, node.GroupCol - slot->Col,
                                               size.Width, size.Height, content.value);
  auto tile = v1rules::noted(store::attempt([&] { return store_->GetContent(tenantID, tileID); }), gaps);
  // The tile's own status is not examined. The source was checked above, so once it is no longer
  // playable its tiles are not shown either.
  if (tile.ok()) {
    items.push_back(v1rules::itemOf(tile.value, tile.value.DurationSec, "contain"));
    return items;
  }
  // The list stays empty for now. The mark tells the caller that the manifest is incomplete, and
  // the cutting goes on in the background for a later request.
  if (gaps) gaps->tileMissing = true;
  ensureSlotTilesGenerating(Cutting{store_, now_, tiles_, uploadDir_, http_}, tenantID, size.Width, size.Height,
                            group.value, *slot, content.value);
  return items;
}

// No value covers several cases: the screen is in no group, the group could not be read, or the
// tile is not there yet. Only in the last case is the cutting started and the gap marked as a
// missing tile.
std::optional<model::Content> ManifestBuilder::resolveGroupTile(const std::string& tenantID, const model::Node& node,
                                                                const model::Content& content,
                                                                v1rules::ManifestGaps* gaps) const {
  if (node.GroupID.empty()) return std::nullopt;
  auto group = v1rules::noted(store::attempt([&] { return store_->GetGroup(tenantID, node.GroupID); }), gaps);
  if (!group.ok()) return std::nullopt;
  const std::string tileID = v1rules::groupTileContentID(group.value.ID, node.GroupRow, node.GroupCol, content);
  auto tile = v1rules::noted(store::attempt([&] { return store_->GetContent(tenantID, tileID); }), gaps);
  if (tile.ok()) return std::move(tile.value);
  if (gaps) gaps->tileMissing = true;
  // No size is passed, as the task works it out itself. That keeps the read of all screens out of
  // this request.
  ensureGroupTilesGenerating(Cutting{store_, now_, tiles_, uploadDir_, http_}, tenantID, group.value, content);
  return std::nullopt;
}

TileSize tileDimensions(store::Store& st, const std::string& tenantID, const model::Group& group,
                        v1rules::ManifestGaps* gaps) {
  auto nodes = v1rules::noted(store::attempt([&] { return st.ListNodes(tenantID); }), gaps);
  for (const auto& n : nodes.value) {
    if (n.GroupID != group.ID || n.Resolution.empty()) continue;
    // "1920x1080" splits at index 4 into "1920" and "1080". A capital X is not recognised, and in
    // "1920x1080x60" the second part "1080x60" does not parse, so both are passed over and the
    // next screen is tried.
    const auto x = n.Resolution.find('x');
    if (x == std::string::npos) continue;
    auto w = parseDecimal(std::string_view(n.Resolution).substr(0, x));
    auto h = parseDecimal(std::string_view(n.Resolution).substr(x + 1));
    // A resolution larger than any display is passed over like a bad one.
    if (w && h && media::usableTileSize(*w, *h)) return {*w, *h};
  }
  // Takes the defaults of TileSize, 1920 by 1080, when no member screen reports a usable
  // resolution.
  return {};
}

}  // namespace v1
}  // namespace velora::api
