// Video-wall tiles cut on the box: each tile of a kiosk program's wall is
// cut from the wall's source in the media cache, stored in the cache under
// its checksum and recorded in the wall-tile store.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <sstream>

#include <fmt/format.h>

#include "halvo/wall_tiles.hpp"

#include "halvo/media_cache.hpp"
#include "halvo/state_files.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"
#include "text/digest.hpp"
#include "text/hex.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {

// Both prefixes are shared by makeTemp, which puts the process ID straight after them, and
// sweepTempFiles, which parses the digits found there. Changing the text here means files left
// under the old prefix are no longer swept.
constexpr std::string_view kSrcPrefix = "velora-halvo-wall-src-";
constexpr std::string_view kTilePrefix = "velora-halvo-wall-tile-";

// One video crop at a time in the whole process. The crops run in the
// relay's task group, which is joined before main returns.
std::binary_semaphore& cropLimiter() {
  // The static is built on the first call, which C++ makes thread-safe. Its single permit is taken
  // and given back in cutVideo, and a semaphore allows the timed tries used there.
  static std::binary_semaphore s(1);
  return s;
}

using text::sha256Hex;

// The SHA-256 and size of a file, read in one pass.
bool sha256File(const std::string& path, std::string& digest, std::int64_t& size, std::string& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = fmt::format("open {}: {}", path, std::strerror(errno));
    return false;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[64 * 1024];
  // The size is counted from the bytes read, not taken from the file's metadata, so it describes
  // exactly the bytes that went into the digest.
  size = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fmt::format("read {}: {}", path, std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<std::size_t>(n));
    size += n;
  }
  ::close(fd);
  // The digest is finished even after a failed read, since the context must be freed on both
  // paths. The caller's digest is set only on success, while size may then hold a partial count.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned dn = 0;
  EVP_DigestFinal_ex(md, d, &dn);
  EVP_MD_CTX_free(md);
  if (ok) digest = text::hexEncode(d, dn);
  return ok;
}

// One write may accept only part of the data, so the loop goes on from the offset reached. On
// false, errno still belongs to the failed write and callers put it in their message. Empty data
// succeeds without a write.
bool writeAll(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the file at from into the open descriptor.
bool copyInto(int fd, const std::string& from, std::string& err) {
  // The data goes in at the descriptor's current position, and the caller keeps ownership of fd.
  // Error texts are built before the input is closed, because close may change errno.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    err = fmt::format("open {}: {}", from, std::strerror(errno));
    return false;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = fmt::format("read {}: {}", from, std::strerror(errno));
      ::close(in);
      return false;
    }
    if (n == 0) break;
    if (!writeAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
      err = fmt::format("write: {}", std::strerror(errno));
      ::close(in);
      return false;
    }
  }
  ::close(in);
  return true;
}

// A new file dir/<prefix><pid>-<random><ext>, open for writing; -1 and err
// when it cannot be made. The pid lets the start-up sweep tell files of a
// process that is gone from those still in use.
int makeTemp(const fs::path& dir, std::string_view prefix, const std::string& ext, std::string& path,
             std::string& err) {
  // mkostemps replaces the six X's in the string itself, and the suffix length keeps the extension
  // behind them. With process 4242 and ".mov" a source might become
  // velora-halvo-wall-src-4242-Ab12Cd.mov. The path is set only on success; the caller then owns
  // both the descriptor and the file.
  std::string tmpl = (dir / fmt::format("{}{}-XXXXXX{}", prefix, ::getpid(), ext)).string();
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) {
    err = fmt::format("create {}: {}", tmpl, std::strerror(errno));
    return -1;
  }
  path = tmpl;
  return fd;
}

// Removes the files it holds when it goes.
struct TempFiles {
  // ensureCached holds this list and cutVideo adds to it. It has to live until record has copied
  // the cut files into the cache, since video tiles are kept only as paths. A file that is already
  // gone does no harm: the result of unlink is ignored.
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const auto& p : paths) ::unlink(p.c_str());
  }
};

// Writes the bytes (or the content of the file fromPath) to the cache file
// name: a temporary ".part" file first, renamed into place once whole.
bool writeCacheFile(const std::string& cacheDir, const std::string& name, const std::string* data,
                    const std::string* fromPath, std::string& err) {
  // The temporary file lies in the cache directory itself because rename cannot cross file
  // systems, and within one it swaps the name in a single step.
  std::string tmpl = (fs::path(cacheDir) / (name + ".XXXXXX.part")).string();
  // The 5 is the length of ".part" and must change together with that suffix.
  int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
  if (fd < 0) {
    err = fmt::format("create {}: {}", tmpl, std::strerror(errno));
    return false;
  }
  // mkostemps creates the file readable by its owner only, so the mode is widened before the file
  // gets its final name.
  bool ok = ::fchmod(fd, 0644) == 0;
  if (!ok) err = fmt::format("chmod {}: {}", tmpl, std::strerror(errno));
  if (ok && data && !writeAll(fd, *data)) {
    err = fmt::format("write {}: {}", tmpl, std::strerror(errno));
    ok = false;
  }
  if (ok && fromPath && !copyInto(fd, *fromPath, err)) ok = false;
  // The data is flushed before the rename, so that a crash cannot leave the final name on a file
  // whose content never reached the disk.
  if (ok && ::fsync(fd) != 0) {
    err = fmt::format("fsync {}: {}", tmpl, std::strerror(errno));
    ok = false;
  }
  // The descriptor is closed on every path, but a close error is reported only when nothing failed
  // earlier, which keeps the first error's message.
  if (::close(fd) != 0 && ok) {
    err = fmt::format("close {}: {}", tmpl, std::strerror(errno));
    ok = false;
  }
  const std::string dest = (fs::path(cacheDir) / name).string();
  // An existing file of that name is replaced. Names come from the content's checksum, so two
  // tiles with equal bytes simply end up sharing one file.
  if (ok && ::rename(tmpl.c_str(), dest.c_str()) != 0) {
    err = fmt::format("rename {}: {}", dest, std::strerror(errno));
    ok = false;
  }
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

// The program to run: path as set (when it names an executable file), or
// "ffmpeg" found on the search path; empty when there is none.
std::string findFfmpeg(const std::string& configured) {
  // The regular-file test matters because directories usually pass the execute check too.
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  const std::string name = configured.empty() ? "ffmpeg" : configured;
  // A name with a slash is taken as a path and gets no fallback to the search path: if it cannot
  // be run, the result is empty. A configured name without a slash is searched for like "ffmpeg".
  if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    // An empty entry stands for the current directory, so "/opt/bin::/bin" tries /opt/bin, then
    // ".", then /bin. At the last entry colon is npos, and substr takes all that remains.
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir.push_back('.');
    const std::string cand = dir + "/" + name;
    if (runnable(cand)) return cand;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

// The pointer leads into the layout's own slot list, so it is valid only while that layout lives
// and its list is unchanged. Null when no slot has the number.
const localCanvasSlot* slotNumbered(const zoneLayout& l, int no) {
  for (const auto& s : l.Canvas.Slots)
    if (s.No == no) return &s;
  return nullptr;
}

// The first canvas slot, in list order, that covers the cell.
const localCanvasSlot* slotCovering(const zoneLayout& l, int row, int col) {
  for (const auto& s : l.Canvas.Slots)
    if (s.Row <= row && row < s.Row + s.RowSpan && s.Col <= col && col < s.Col + s.ColSpan) return &s;
  return nullptr;
}

}  // namespace

// A cut tile on its way from the cutters to record. Row and column count from the wall's anchor,
// not from the canvas. Exactly one of data and path is filled, and record tells the two kinds
// apart by whether path is empty.
struct WallTiles::keptTile {
  int row = 0, col = 0;
  std::string data;  // image tiles
  std::string path;  // video tiles: the cut file
  std::string mime, typ;
};

// Only references are kept, so all three objects must outlive this one. Settings are read at each
// use, and a later change applies to the next cut.
WallTiles::WallTiles(const Settings& settings, StateFiles& state, MediaCache& media)
    : settings_(settings), state_(state), media_(media) {}

std::string WallTiles::tileKey(const std::string& zoneID, const std::string& programID, int anchorSlot, int row,
                               int col) {
  // Row and column are relative to the anchor slot and start at 0, so the in-flight key with -1,
  // -1 can never equal a tile's key.
  return fmt::format("{}|{}|{}|{}|{}", zoneID, programID, anchorSlot, row, col);
}

std::optional<precacheManifestFile> WallTiles::tileForSlot(const std::string& zoneID, const std::string& programID,
                                                           int slotNo, const zoneLayout& layout,
                                                           const precachePlacement& placement) const {
  const auto* anchor = slotNumbered(layout, placement.SlotNo);
  const auto* target = slotNumbered(layout, slotNo);
  if (!anchor || !target) return std::nullopt;
  // A span of zero or less counts as one; the same rule stands in ensureCached and placementCached
  // and has to stay equal in all three.
  const int rows = std::max<std::int64_t>(1, placement.RowSpan), cols = std::max<std::int64_t>(1, placement.ColSpan);
  // The slot's own top-left cell decides, even when the slot spans several cells. With a 2x2 wall
  // anchored at (0,0), a slot at row 1, column 0 that is two columns wide gets tile (1,0). With
  // the anchor at (0,1) the same slot starts left of the wall and gets nothing.
  if (target->Row < anchor->Row || target->Row > anchor->Row + rows - 1) return std::nullopt;
  if (target->Col < anchor->Col || target->Col > anchor->Col + cols - 1) return std::nullopt;
  return state_.wallTileFor(
      tileKey(zoneID, programID, placement.SlotNo, target->Row - anchor->Row, target->Col - anchor->Col));
}

std::optional<std::pair<int, int>> WallTiles::parseResolution(std::string_view s) {
  auto x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<int> {
    if (t.empty()) return std::nullopt;
    // The digit check comes first because from_chars would accept a minus sign. It also rejects
    // "1920x1080x2", whose second half is "1080x2". A number too large for int is caught by the
    // error code below.
    for (char c : t)
      if (c < '0' || c > '9') return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || v <= 0) return std::nullopt;
    return v;
  };
  auto w = num(s.substr(0, x)), h = num(s.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

std::pair<int, int> WallTiles::tileDimensions(const zoneLayout& layout, const localCanvasSlot& anchor, int rows,
                                              int cols) {
  // The cells are searched row by row, and the first usable resolution becomes the size of every
  // tile of the wall. If slot 1 says "99999x99999", slot 2 says nothing and slot 3 below says
  // "300x200", all tiles are 300x200. Cells without a slot are passed over, and 1920x1080 is used
  // when none qualifies.
  for (int r = anchor.Row; r < anchor.Row + rows; ++r)
    for (int c = anchor.Col; c < anchor.Col + cols; ++c) {
      const auto* s = slotCovering(layout, r, c);
      if (!s) continue;
      auto res = parseResolution(layout.resolutionFor(s->No));
      // A size beyond any real display is no tile size: cutting it would
      // only exhaust memory or disk.
      if (res && media::usableTileSize(res->first, res->second)) return *res;
    }
  return {1920, 1080};
}

std::string WallTiles::extOf(std::string_view url, const std::string& fallback) {
  // Query and fragment go first, so "film.mov?sig=x.mp4" yields ".mov". A last dot that stands
  // before the last slash belongs to a folder, as in "a.dir/film", and yields the fallback. Letter
  // case is kept; cutVideo lowers it.
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  auto dot = url.rfind('.');
  if (dot == std::string_view::npos) return fallback;
  auto slash = url.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return fallback;
  return std::string(url.substr(dot));
}

void WallTiles::sweepTempFiles() {
  std::error_code ec;
  const fs::path tmp = settings_.WallTempDir.empty() ? fs::temp_directory_path(ec) : fs::path(settings_.WallTempDir);
  if (!tmp.empty()) {
    // The error-code forms keep a missing or unreadable folder from throwing; the sweep then just
    // ends.
    for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string n = it->path().filename().string();
      std::string_view rest;
      if (n.rfind(kSrcPrefix, 0) == 0) rest = std::string_view(n).substr(kSrcPrefix.size());
      else if (n.rfind(kTilePrefix, 0) == 0) rest = std::string_view(n).substr(kTilePrefix.size());
      else continue;
      long pid = 0;
      auto [p, perr] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
      // Only names with a positive number followed by a dash are considered, so
      // "velora-halvo-wall-src-nopid.mp4" stays. Reading *p at the very end is defined, since the
      // view reaches to the end of a std::string and meets its terminator.
      if (perr != std::errc() || p == rest.data() || *p != '-' || pid <= 0) continue;
      // Signal 0 delivers nothing and only tests whether the process exists. Any error but ESRCH,
      // such as EPERM for another user's process, counts as still running, so in doubt the file
      // stays.
      if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its process still runs
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

bool WallTiles::complete(const std::string& zoneID, const std::string& programID, int anchor, int rows,
                         int cols) const {
  // Each cell of the rectangle must have both a record and its file, including cells that no
  // display covers, which placementCached skips. A record whose file has vanished makes the wall
  // incomplete, so that it is cut again.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      auto rec = state_.wallTileFor(tileKey(zoneID, programID, anchor, r, c));
      std::error_code ec;
      if (!rec || !fs::exists(fs::path(settings_.CacheDir) / safeChecksum(rec->Checksum), ec)) return false;
    }
  return true;
}

// Runs one wall from claim to record: check what is there, find the source, fix the tile size and
// sound cell, cut everything, then store. Tiles are held in kept until all are cut, so a failed
// cut stores nothing. Failures are logged, not returned; callers learn the outcome from the
// recorded tiles.
void WallTiles::ensureCached(std::stop_token stop, const std::string& zoneID, const std::string& programID,
                             const precachePlacement& placement, const precacheManifestFile& source,
                             const zoneLayout& layout) {
  const int rows = std::max<std::int64_t>(1, placement.RowSpan), cols = std::max<std::int64_t>(1, placement.ColSpan);
  const auto* anchorP = slotNumbered(layout, placement.SlotNo);
  if (!anchorP) return;
  const localCanvasSlot anchor = *anchorP;
  const std::string flight = tileKey(zoneID, programID, anchor.No, -1, -1);
  if (!claim(flight)) return;
  // Releases the claim on every way out, exceptions included; otherwise the wall could not be
  // claimed again. It refers to flight, which is declared earlier and so is destroyed later.
  struct Release {
    WallTiles& tiles;
    const std::string& key;
    ~Release() { tiles.release(key); }
  } release{*this, flight};

  // This check has to follow the claim. A task that claims the wall just after another has
  // finished then sees the new tiles and does not cut them again.
  if (complete(zoneID, programID, anchor.No, rows, cols)) return;

  const std::string srcPath = (fs::path(settings_.CacheDir) / safeChecksum(source.Checksum)).string();
  {
    std::ifstream probe(srcPath, std::ios::binary);
    if (!probe) {
      logging::info("HALVO: pre-cache: wall source for program {} not on disk yet, skipping tile generation: {}",
                    programID, fmt::format("open {}: {}", srcPath, std::strerror(errno)));
      return;
    }
  }

  const auto size = tileDimensions(layout, anchor, rows, cols);
  std::pair<int, int> audio{0, 0};
  // The sound cell is relative to the anchor, like the tiles. With the anchor in column 0 and
  // audio slot 2 in column 1 it is (0,1). Slot number 0 means the anchor itself. A slot outside
  // the wall matches no tile, and all of them are cut without sound.
  if (const auto* a = slotNumbered(layout, placement.AudioSlotNo != 0 ? placement.AudioSlotNo : anchor.No))
    audio = {a->Row - anchor.Row, a->Col - anchor.Col};

  std::vector<keptTile> kept;
  TempFiles temps;
  // Any type other than "video" is handled as an image.
  const bool cut = source.Type == "video"
                       ? cutVideo(stop, programID, source, srcPath, rows, cols, size, audio, kept, temps.paths)
                       : cutImage(programID, source, srcPath, rows, cols, size, kept);
  if (!cut) return;
  record(zoneID, programID, anchor.No, kept);
}

bool WallTiles::cutVideo(std::stop_token stop, const std::string& programID, const precacheManifestFile& source,
                         const std::string& srcPath, int rows, int cols, std::pair<int, int> size,
                         std::pair<int, int> audio, std::vector<keptTile>& kept, std::vector<std::string>& temps) {
  // Looked up anew for each wall, so a program that appears later is used on the next pass.
  const std::string program = findFfmpeg(settings_.FfmpegPath);
  if (program.empty()) {
    logging::info("HALVO: pre-cache: ffmpeg not available, skipping video wall tiles for program {}", programID);
    return false;
  }
  std::error_code ec;
  const fs::path tmpDir =
      settings_.WallTempDir.empty() ? fs::temp_directory_path(ec) : fs::path(settings_.WallTempDir);
  // The source's name keeps only an extension ffmpeg is given to read.
  std::string ext = extOf(source.URL, ".mp4");
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (ext != ".mp4" && ext != ".mov") ext = ".mp4";
  std::string tmpSrc, err;
  int fd = makeTemp(tmpDir, kSrcPrefix, ext, tmpSrc, err);
  if (fd >= 0) {
    // Listed before the copy starts, so a half-written source is removed too.
    temps.push_back(tmpSrc);
    bool ok = copyInto(fd, srcPath, err);
    ::close(fd);
    if (!ok) fd = -1;
  }
  if (fd < 0) {
    logging::info("HALVO: pre-cache: wall tile temp source: {}", err);
    return false;
  }
  const Duration limit = settings_.wallTileCropTimeout();
  // The time limit holds for each tile, not for the whole wall, since a new deadline is set in
  // every round. One failure gives up the wall: tiles already cut stay in temps and are deleted by
  // ensureCached.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      std::string out;
      // The file is created only to reserve a unique name carrying the process ID; the descriptor
      // is closed at once and the crop gets the path.
      int ofd = makeTemp(tmpDir, kTilePrefix, ".mp4", out, err);
      if (ofd < 0) {
        logging::info("HALVO: pre-cache: wall tile temp output: {}", err);
        return false;
      }
      ::close(ofd);
      temps.push_back(out);
      const bool withAudio = r == audio.first && c == audio.second;
      // The limit covers the wait for the crop limiter as well.
      media::Cancel cancel{stop, std::chrono::steady_clock::now() + limit};
      // Waiting in steps of 100 ms lets a stop request or the deadline be noticed while another
      // crop holds the limiter.
      bool turn = false;
      while (!turn && !cancel.done()) turn = cropLimiter().try_acquire_for(std::chrono::milliseconds(100));
      std::string failure;
      if (!turn) {
        failure = stop.stop_requested() ? "cancelled while waiting for another crop"
                                        : "deadline exceeded while waiting for another crop";
      } else {
        // A failed crop is turned into text here so that control reaches the release below;
        // leaving with the permit held would block every later crop.
        try {
          media::CropVideoTile(cancel, tmpSrc, out, r, c, rows, cols, size.first, size.second, withAudio, program);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        cropLimiter().release();
      }
      if (!failure.empty()) {
        ::unlink(out.c_str());
        logging::info("HALVO: pre-cache: crop wall tile ({},{}) for program {}: {}", r, c, programID, failure);
        return false;
      }
      if (::access(out.c_str(), R_OK) != 0) {
        logging::info("HALVO: pre-cache: read cropped wall tile ({},{}): {}", r, c,
                      fmt::format("open {}: {}", out, std::strerror(errno)));
        return false;
      }
      // Only the path is kept, so finished video tiles wait on disk rather than in memory.
      kept.push_back(keptTile{r, c, "", out, "video/mp4", "video"});
    }
  return true;
}

bool WallTiles::cutImage(const std::string& programID, const precacheManifestFile& source, const std::string& srcPath,
                         int rows, int cols, std::pair<int, int> size, std::vector<keptTile>& kept) {
  // Declared first, so it lasts through reading, decoding and cutting until the function returns.
  media::TileSetTurn turn;  // a decoded wall is held in memory
  std::string bytes;
  {
    std::ifstream in(srcPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  media::Image img;
  try {
    // The pixel budget is inclusive: a 200x100 source has 20,000 pixels, which is cut with a limit
    // of 20,000 and skipped with 19,999.
    img = media::decodeImage(bytes, settings_.MaxImagePixels);
  } catch (const media::ImageTooLarge& e) {
    logging::info("HALVO: pre-cache: wall source image for program {} skipped: {}", programID, e.what());
    return false;
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: decode wall source image for program {}: {}", programID, e.what());
    return false;
  }
  bytes = std::string();  // the encoded source is not needed beside its pixels
  // A PNG source gives PNG tiles; every other type, WebP for instance, gives JPEG.
  const std::string mime = source.Mime == "image/png" ? "image/png" : "image/jpeg";
  std::vector<media::Tile> tiles;
  try {
    tiles = media::CropImageTiles(std::move(img), rows, cols, size.first, size.second, mime);
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: crop wall image tiles for program {}: {}", programID, e.what());
    return false;
  }
  // The empty path marks these as image tiles for record. The bytes are moved out, so tiles must
  // not be read afterwards.
  for (auto& t : tiles) kept.push_back(keptTile{t.Row, t.Col, std::move(t.Data), "", mime, "image"});
  return true;
}

void WallTiles::record(const std::string& zoneID, const std::string& programID, int anchor,
                       const std::vector<keptTile>& kept) {
  for (const auto& t : kept) {
    std::string digest, err;
    std::int64_t size = 0;
    bool ok = true;
    if (t.path.empty()) {
      digest = sha256Hex(t.data);
      size = static_cast<std::int64_t>(t.data.size());
    } else {
      ok = sha256File(t.path, digest, size, err);
    }
    const std::string checksum = "sha256:" + digest;
    // The file goes into the cache before the record is made, so that a new record does not name a
    // file that was never stored.
    if (ok)
      ok = writeCacheFile(settings_.CacheDir, safeChecksum(checksum), t.path.empty() ? &t.data : nullptr,
                          t.path.empty() ? nullptr : &t.path, err);
    if (!ok) {
      logging::info("HALVO: pre-cache: write wall tile ({},{}): {}", t.row, t.col, err);
      // The remaining tiles are still stored. complete finds the gap on a later pass, and the wall
      // is cut again.
      continue;
    }
    // The URL is left empty because the tile was made here and has no remote source.
    state_.setWallTile(tileKey(zoneID, programID, anchor, t.row, t.col),
                       precacheManifestFile{checksum, "", t.typ, t.mime, size});
  }
  logging::info("HALVO: pre-cache: generated {} wall tile(s) for program {}, anchor slot {}", kept.size(), programID,
                anchor);
}

void WallTiles::warmProgram(std::stop_token stop, const std::string& zoneID, const std::string& programID,
                            const programSnapshot& snapshot) {
  auto layout = state_.zoneLayoutFor(zoneID);
  if (!layout) return;
  std::map<std::string, precacheManifestFile> sources;
  // When two sources share a checksum, emplace keeps the first.
  for (const auto& f : snapshot.WallSourceFiles) sources.emplace(f.Checksum, f);
  std::set<std::string> done;
  for (const auto& scene : snapshot.Scenes)
    for (const auto& p : scene.Placements) {
      if (!p.isWall()) continue;
      // A wall shown in several scenes is handled once per pass. Anchor slot and checksum identify
      // it, so a second placement that differs only in its spans is not looked at.
      if (!done.insert(fmt::format("{}|{}", p.SlotNo, p.Checksum)).second) continue;
      auto src = sources.find(p.Checksum);
      if (src == sources.end()) continue;
      // The stop request is checked between walls here; during a video cut it acts through the
      // Cancel given to each crop.
      if (stop.stop_requested()) return;
      ensureCached(stop, zoneID, programID, p, src->second, *layout);
    }
}

void WallTiles::warmZone(const std::string& zoneID, std::stop_token stop) {
  for (const auto& id : state_.zoneProgramIDs(zoneID)) {
    if (stop.stop_requested()) return;
    // A listed program without a catalog entry is passed over here, whereas zoneReady counts it as
    // not ready.
    if (auto snap = state_.catalogEntry(zoneID, id)) warmProgram(stop, zoneID, id, *snap);
  }
}

bool WallTiles::zoneReady(const std::string& zoneID) const {
  // A zone that lists no programs is ready, since nothing is left to wait for.
  for (const auto& id : state_.zoneProgramIDs(zoneID)) {
    auto snap = state_.catalogEntry(zoneID, id);
    if (!snap) return false;
    for (const auto& scene : snap->Scenes)
      for (const auto& p : scene.Placements)
        if (p.isWall() && !placementCached(zoneID, id, p)) return false;
  }
  return true;
}

bool WallTiles::placementCached(const std::string& zoneID, const std::string& programID,
                                const precachePlacement& placement) const {
  auto layout = state_.zoneLayoutFor(zoneID);
  if (!layout) return false;
  const auto* anchor = slotNumbered(*layout, placement.SlotNo);
  if (!anchor) return false;
  const int rows = std::max<std::int64_t>(placement.RowSpan, 1);
  const int cols = std::max<std::int64_t>(placement.ColSpan, 1);
  for (int row = anchor->Row; row < anchor->Row + rows; ++row) {
    for (int col = anchor->Col; col < anchor->Col + cols; ++col) {
      const localCanvasSlot* cover = slotCovering(*layout, row, col);
      // A cell without a display needs no tile, so a missing one there does not hold the wall
      // back.
      if (!cover) continue;
      // The lookup goes by the covering slot, not by the cell. A slot that spans several cells is
      // therefore asked for the same tile each time, the one at its own top-left cell.
      auto tile = tileForSlot(zoneID, programID, cover->No, *layout, placement);
      if (!tile || !media_.cached(tile->Checksum)) return false;
    }
  }
  return true;
}

}  // namespace velora::halvo
