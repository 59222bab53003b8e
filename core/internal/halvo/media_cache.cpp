// The media cache: files named by checksum in the cache directory, served
// on the LAN and downloaded once from the origin link that CORE gave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "halvo/media_cache.hpp"

#include "halvo/link.hpp"
#include "halvo/refusal.hpp"
#include "halvo/watchdog.hpp"
#include "http/http.hpp"
#include "httpclient/httpclient.hpp"
#include "tasks/task_group.hpp"
#include "logging/logging.hpp"
#include "text/hex.hpp"

#include <fmt/format.h>

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {
std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// The origin request of a download: its link resolved against CORE; "" or
// the error when it is not an http or https link.
std::string originRequest(const CoreLink& link, const std::string& url, httpclient::Request& req) {
  req.url = link.resolve(url);
  try {
    // Called for its exception alone; the parsed result is not used.
    httpclient::parseURL(req.url);  // http and https only
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The ".part" file a download writes, with the SHA-256 of what went in;
// closed when it goes.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {
    // O_TRUNC drops what an earlier attempt left behind, so the file and the hash both start empty
    // and keep describing the same bytes. If the open fails, md_ stays null and append must not be
    // called; the destructor copes, since EVP_MD_CTX_free accepts null.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      openError_ = std::string("create ") + path_ + ": " + std::strerror(errno);
      return;
    }
    md_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(md_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Empty when the file was created; else why not.
  const std::string& openError() const { return openError_; }
  const std::string& path() const { return path_; }
  // Hashes and writes one chunk; "" or the write's error.
  std::string append(std::string_view chunk) {
    EVP_DigestUpdate(md_, chunk.data(), chunk.size());
    std::size_t off = 0;
    while (off < chunk.size()) {
      // write may take fewer bytes than offered, so the loop goes on from off until the chunk is
      // out. EINTR means nothing was written and the same part is tried again.
      ssize_t n = ::write(fd_, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::string("write: ") + std::strerror(errno);
      }
      off += static_cast<std::size_t>(n);
    }
    return "";
  }
  // Closes the file; "" or the close's error.
  std::string close() {
    // fd_ becomes -1 before the descriptor is closed, so discard or the destructor after a close
    // does not close a number that may meanwhile belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::string("close: ") + std::strerror(errno);
    return "";
  }
  // Closes and removes the file.
  void discard() {
    close();
    ::unlink(path_.c_str());
  }
  // Lowercase hex SHA-256 of every chunk appended.
  std::string hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    // Finalizing ends the hash: call this once, after the last append.
    EVP_DigestFinal_ex(md_, digest, &dlen);
    return text::hexEncode(digest, dlen);
  }

 private:
  std::string path_;
  std::string openError_;
  int fd_ = -1;
  EVP_MD_CTX* md_ = nullptr;
};

// Streams the origin's answer into the file: a 200 answer, no larger than
// the known size (0 unknown), with progress at least every stall limit and
// no stop asked meanwhile; "" or why the transfer failed.
std::string receive(CoreLink& link, const httpclient::Request& req, Duration stallLimit, std::int64_t knownSize,
                    PartFile& file, const std::function<std::string(std::int64_t)>& grow, std::stop_token stop) {
  httpclient::CancelToken cancel;
  // Tells the two reasons for a cancelled transfer apart: set, the box is stopping; not set, the
  // watchdog found no progress. It is atomic because a stop callback can run on the thread that
  // asks for the stop, and it is set before the cancel so that the catch below sees it.
  std::atomic<bool> stopped{false};
  std::stop_callback onStop(stop, [&] {
    stopped = true;
    cancel.cancel();
  });
  Watchdog watch(cancel, stallLimit);
  std::int64_t written = 0;
  std::int64_t room = knownSize;  // bytes the cache holds room for
  std::string failure;
  int status = 0;

  httpclient::CallOptions call;
  call.timeout = Duration(0);
  call.followRedirects = true;
  call.cancel = cancel;
  call.onHead = [&](const httpclient::Response& head) {
    // Kept outside the callback because the reason for a refused answer is put together after the
    // download call returns. The stall limit starts afresh here and again with each chunk, so a
    // slow transfer may last as long as it likes while data keeps coming.
    status = head.status;
    watch.arm(stallLimit);
    return head.status == 200;
  };
  call.onData = [&](std::string_view chunk) {
    watch.arm(stallLimit);
    // Checked before the chunk is written, so the file never outgrows the known size: with 1000
    // known and 900 written, a chunk of 101 bytes ends the transfer.
    if (knownSize > 0 && written + static_cast<std::int64_t>(chunk.size()) > knownSize) {
      failure = "larger than its known size of " + std::to_string(knownSize) + " bytes";
      return false;
    }
    const auto after = written + static_cast<std::int64_t>(chunk.size());
    if (after > room) {
      // A file of unknown size asks for room as it grows: ahead of need
      // while there is plenty, else for what it holds.
      const std::int64_t ahead = std::max({after, room * 2, std::int64_t{1} << 20});
      // With no known size room starts at 0, so a first chunk of 16 KiB asks for 1 MiB; passing
      // that asks for 2 MiB, then 4 MiB. If the larger amount is refused, the exact need is tried
      // before giving up. A file of known size does not get here, as its room was reserved before
      // the transfer.
      if (grow(ahead).empty()) {
        room = ahead;
      } else {
        failure = grow(after);
        if (!failure.empty()) return false;
        room = after;
      }
    }
    failure = file.append(chunk);
    if (!failure.empty()) return false;
    written += static_cast<std::int64_t>(chunk.size());
    return true;
  };
  try {
    link.download(req, call);
  } catch (const httpclient::CancelledError&) {
    failure = stopped ? std::string("the box is shutting down") : "no progress for " + millis(stallLimit);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const bool stalled = watch.finish();
  // A stall is reported only when nothing more exact is known; an error from the write or the size
  // check keeps its own text.
  if (stalled && failure.empty()) failure = "no progress for " + millis(stallLimit);
  if (failure.empty() && status != 200) failure = "origin status " + std::to_string(status);
  return failure;
}

// Puts the closed file in place as the cache file of name when its SHA-256
// is the one the name carries; removes it otherwise. "" or the error.
std::string placeChecked(const std::string& name, PartFile& file, const fs::path& path) {
  const std::string got = file.hexDigest();
  // "sha256_ab12" is compared as "ab12"; a name without an underscore is taken whole. The digest
  // is lowercase, hence the lower below.
  const auto us = name.find('_');
  const std::string want = us == std::string::npos ? name : name.substr(us + 1);
  if (lower(want) != got) {
    file.discard();
    return "checksum mismatch: want " + want + " got " + got;
  }
  // The ".part" file lies in the same directory as its target, so the rename swaps the whole file
  // in at once and a reader does not find a half-written one under the final name.
  if (::rename(file.path().c_str(), path.c_str()) != 0) {
    std::string e = std::string("rename: ") + std::strerror(errno);
    file.discard();
    return e;
  }
  return "";
}
}  // namespace

MediaCache::MediaCache(const Settings& settings, CoreLink& link, tasks::TaskGroup& tasks)
    : settings_(settings), link_(link), tasks_(tasks) {}

// Links for one checksum add up, since manifests may name different origins for the same file, and
// serve accepts any of them as src. A size of 0 or less means unknown and leaves an earlier size
// as it was.
void MediaCache::learnSource(std::string_view checksum, std::string_view url, std::int64_t bytes) {
  if (checksum.empty() || url.empty()) return;
  const std::string name = lower(safeChecksum(checksum));
  std::lock_guard lk(sourcesMu_);
  auto& s = sources_[name];
  s.urls.insert(std::string(url));
  if (bytes > 0) s.bytes = bytes;
}

// Hands out a copy, so the caller can look through the links without holding sourcesMu_.
std::optional<MediaCache::Source> MediaCache::sourceFor(const std::string& name) {
  std::lock_guard lk(sourcesMu_);
  auto it = sources_.find(lower(name));
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

// The reverse of rewriteFileURLs: from a manifest whose links already point at the box, it takes
// the checksum out of the path and the origin out of src. Without it, serve would refuse those
// links as an unknown source until a manifest with origin links came in. Entries that do not fit
// are skipped.
void MediaCache::learnFromLocalLinks(std::string_view manifest) {
  auto obj = parseLastKnown(manifest);
  if (!obj) return;
  auto files = obj->find("files");
  if (files == obj->end() || !files->is_array()) return;
  for (const auto& f : *files) {
    if (!f.is_object() || !f.contains("url") || !f["url"].is_string()) continue;
    const std::string link = f["url"].get<std::string>();
    if (link.rfind("/halvo-media/", 0) != 0) continue;
    // Parsed as a request so that src is read by the same queryValue that serve uses on a live
    // one.
    http::Request probe("GET", link);
    std::string name = probe.path().substr(std::string_view("/halvo-media/").size());
    std::int64_t bytes = 0;
    if (f.contains("bytes") && f["bytes"].is_number_integer()) bytes = f["bytes"].get<std::int64_t>();
    const std::string src = probe.queryValue("src");
    if (!src.empty()) {
      std::lock_guard lk(sourcesMu_);
      auto& s = sources_[lower(name)];
      s.urls.insert(src);
      if (bytes > 0) s.bytes = bytes;
    }
  }
}

void MediaCache::rewriteFileURLs(json::Value& manifest) {
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return;
  for (auto& f : *files) {
    if (!f.is_object()) continue;
    auto url = f.find("url");
    auto sum = f.find("checksum");
    if (url == f.end() || sum == f.end() || !url->is_string() || !sum->is_string()) continue;
    const std::string u = url->get<std::string>();
    const std::string c = sum->get<std::string>();
    if (u.empty() || c.empty()) continue;
    std::string mime;
    if (auto m = f.find("mime"); m != f.end() && m->is_string()) mime = m->get<std::string>();
    std::int64_t bytes = 0;
    if (auto b = f.find("bytes"); b != f.end() && b->is_number_integer()) bytes = b->get<std::int64_t>();
    // Learned before the link is replaced: serve downloads from a src only if it was learned for
    // that checksum, so a rewritten link without this step would be refused.
    learnSource(c, u, bytes);
    f["url"] = "/halvo-media/" + safeChecksum(c) + "?src=" + queryEscape(u) + "&mime=" + queryEscape(mime);
  }
}

// A cached file is answered at once; otherwise src must be a learned origin, and fetchOnce blocks
// until the download ends or the requester leaves. Each refusal is thrown and answeringRefusals
// around the body catches it. The name is checked in full before a path is built from it, so keep
// new uses of requested below those checks.
void MediaCache::serve(http::ResponseWriter& w, http::Request& r, const std::string& requested) {
  answeringRefusals(w, [&] {
    const auto started = Clock::now();
    const std::string src = r.queryValue("src");
    const std::string mime = r.queryValue("mime");
    if (requested.empty()) throw Refusal(RefusalKind::BadInput, "missing checksum");
    if (requested.find('/') != std::string::npos || requested.find('\\') != std::string::npos || requested == "." ||
        requested == "..")
      throw Refusal(RefusalKind::BadInput, "invalid checksum: not a plain file name");
    if (!validMediaName(requested))
      throw Refusal(RefusalKind::BadInput, "invalid checksum: expected sha256_ and 64 hex digits");
    // Every letter case of one checksum is the same file and the same download.
    const std::string name = canonicalMediaName(requested);
    const fs::path path = fs::path(settings_.CacheDir) / name;
    auto serve = [&](bool logIt) {
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (storedMediaType(mime)) w.header().set("Content-Type", mime);
      w.header().set("X-Content-Type-Options", "nosniff");
      http::serveFile(w, r, path);
      if (logIt)
        logging::info("HALVO: served {} from local cache, {} bytes, after {}", name, ec ? 0 : size,
                      millis(Clock::now() - started));
    };
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      // Noted before the file is sent, so that reserve, running for another download, sees a
      // recent use and leaves the file in place.
      noteUse(name);
      serve(true);
      return;
    }
    if (src.empty()) throw Refusal(RefusalKind::BadInput, "missing src and nothing cached for this checksum");
    // The src in the request does not choose the origin by itself. It has to match a link learned
    // from a manifest for this very checksum, otherwise a request could make the box download from
    // anywhere.
    auto known = sourceFor(name);
    if (!known || known->urls.count(src) == 0)
      throw Refusal(RefusalKind::BadInput, "unknown media source for this checksum");
    const std::string err = fetchOnce(name, src, &r);
    // Must come before the look at err, which holds "the requester left" in this case and would be
    // answered as a failed fetch.
    if (r.clientGone()) throw http::ClientGone();  // nobody to answer; the download runs on
    if (!err.empty()) throw Refusal(RefusalKind::UpstreamUnreachable, fmt::format("could not fetch media: {}", err));
    logging::info("HALVO: {} was not cached -- fetched from origin in {}", name, millis(Clock::now() - started));
    if (!fs::is_regular_file(path, ec))
      throw Refusal(RefusalKind::Failed,
                    fmt::format("cached but could not reopen: {}", ec ? ec.message() : std::string("file missing")));
    serve(false);
  });
}

// Requests for one name share one Fetch: the first starts the download, later ones wait for its
// result, even if they came with another url. Looking up and inserting happen under one hold of
// fetchMu_, so two requests cannot both start. Returns "" or the reason for the failure.
std::string MediaCache::fetchOnce(const std::string& name, const std::string& url, http::Request* requester) {
  std::shared_ptr<Fetch> st;
  {
    std::lock_guard lk(fetchMu_);
    auto it = fetching_.find(name);
    if (it != fetching_.end()) {
      st = it->second;
    } else {
      // A download that failed lately is not started again per request.
      if (std::string held = backedOff(name, url); !held.empty()) return held;
      st = std::make_shared<Fetch>();
      fetching_[name] = st;
      // The download runs on when its requester goes away, until the box stops.
      downloads_.add();
      const bool started = tasks_.start([this, st, name, url](std::stop_token stop) {
        std::string err;
        try {
          err = download(name, url, stop);
        } catch (const std::exception& e) {
          err = e.what();
        }
        // Recorded before the name leaves fetching_: a request that comes right after then finds
        // the back-off instead of starting again. A download cut off by the stop says nothing
        // about the origin and is not recorded.
        if (!stop.stop_requested()) noteOutcome(name, url, err);
        {
          std::lock_guard lk2(fetchMu_);
          fetching_.erase(name);
        }
        {
          std::lock_guard lk3(st->mu);
          st->err = err;
          st->done = true;
        }
        st->cv.notify_all();
        downloads_.done();
      });
      if (!started) {
        // fetchMu_ is still held here, so nobody else can have found this Fetch and be waiting on
        // it.
        fetching_.erase(name);
        downloads_.done();
        return "the box is shutting down";
      }
    }
  }
  if (!requester) {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->done; });
    return st->err;
  }
  // A screen that leaves stops waiting; the download goes on for the others.
  requester->onClientGone([st] {
    // The lock guards no change of data. It keeps the wake-up from falling between the waiter's
    // check of its condition and its going to sleep, where it would be lost.
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::string out;
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->done || requester->clientGone(); });
    // If the download ended and the requester left at the same time, the result wins.
    out = st->done ? st->err : std::string("the requester left");
  }
  requester->onClientGone(nullptr);
  return out;
}

void MediaCache::waitDownloads() { downloads_.wait(); }

bool MediaCache::downloading(const std::string& name) {
  std::lock_guard lk(fetchMu_);
  return fetching_.count(name) != 0;
}

bool MediaCache::cached(std::string_view checksum) const {
  const std::string name = safeChecksum(checksum);
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(fs::path(settings_.CacheDir) / name, ec);
}

// Returns "" at once for a file already there, else waits for the download to its end, as no
// requester is passed that could leave. The reason for a failure may also be a back-off still
// running.
std::string MediaCache::ensureCached(const std::string& checksum, const std::string& url) {
  const std::string raw = safeChecksum(checksum);
  if (!validMediaName(raw)) return "not a sha256 checksum";
  const std::string name = canonicalMediaName(raw);
  std::error_code ec;
  if (fs::exists(fs::path(settings_.CacheDir) / name, ec)) return "";
  return fetchOnce(name, url);
}

// Run it while no download is under way: it makes no difference between a leftover and a ".part"
// file being written, and removing the latter makes the final rename fail.
void MediaCache::sweepPartFiles() {
  std::error_code ec;
  for (auto it = fs::directory_iterator(settings_.CacheDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

std::string MediaCache::download(const std::string& name, const std::string& url, std::stop_token stop) {
  const std::int64_t size = knownSize(name);
  httpclient::Request req;
  if (std::string err = originRequest(link_, url, req); !err.empty()) return err;
  const fs::path path = fs::path(settings_.CacheDir) / name;
  if (std::string full = reserve(name, size); !full.empty()) return full;
  // Gives the reservation back on every way out from here on. Being declared before file, it is
  // destroyed after it, so the budget is held until the file is closed and placed or removed.
  // Between rename and release the bytes count twice, which errs towards refusing another download
  // rather than overfilling.
  struct Release {
    MediaCache& cache;
    const std::string& name;
    ~Release() { cache.release(name); }
  } release{*this, name};
  PartFile file(path.string() + ".part");
  if (!file.openError().empty()) return file.openError();
  const auto grow = [this, &name](std::int64_t total) { return reserve(name, total); };
  std::string failure = receive(link_, req, settings_.MediaStallTimeout, size, file, grow, stop);
  // A write error may show up only at close, so the file is closed before it can be put in place.
  if (failure.empty()) failure = file.close();
  if (!failure.empty()) {
    file.discard();
    return failure;
  }
  return placeChecked(name, file, path);
}

// ---- the byte budget and the back-off ----

namespace {
// A file used this lately stays: a screen may be about to read the file it
// just had downloaded.
constexpr auto kRecentUse = std::chrono::seconds(10);
constexpr std::size_t kMaxFailures = 4096;
constexpr std::string_view kLinkPrefix = "/halvo-media/";
constexpr std::size_t kNameLength = 7 + 64;  // "sha256_" and the digits

// Rounds up to whole seconds: 1 ms gives 1 and 2001 ms gives 3, so a short wait is not reported as
// 0.
long long secondsOf(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
}
}  // namespace

void MediaCache::namesInText(std::string_view text, std::set<std::string>& out) {
  for (auto at = text.find(kLinkPrefix); at != std::string_view::npos; at = text.find(kLinkPrefix, at + 1)) {
    // The text is searched without parsing it as JSON, so links count wherever they stand. substr
    // stops at the end of the text.
    const auto name = text.substr(at + kLinkPrefix.size(), kNameLength);
    if (validMediaName(name)) out.insert(canonicalMediaName(name));
  }
}

void MediaCache::noteUse(const std::string& name) {
  std::lock_guard lk(useMu_);
  lastUse_[name] = settings_.now();
}

std::string MediaCache::backedOff(const std::string& name, const std::string& url) {
  const auto now = settings_.now();
  std::lock_guard lk(useMu_);
  // The key joins name and link, so a failure at one origin does not hold back another link for
  // the same file. Expired entries are left in place, because noteOutcome needs their last delay.
  // useMu_ is taken here inside fetchMu_ and in reserve inside budgetMu_, so take neither of those
  // while holding it.
  auto it = failures_.find(name + "\n" + url);
  if (it == failures_.end() || now >= it->second.until) return "";
  return fmt::format("{} (failed {} s ago; not tried again for {} s)", it->second.err,
                     std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at).count()),
                     secondsOf(it->second.until - now));
}

void MediaCache::noteOutcome(const std::string& name, const std::string& url, const std::string& err) {
  const auto now = settings_.now();
  std::lock_guard lk(useMu_);
  if (err.empty()) {
    failures_.erase(name + "\n" + url);
    lastUse_[name] = now;
    return;
  }
  if (failures_.size() >= kMaxFailures) {
    // At the limit, entries whose wait is over go first; if that frees nothing, entries are
    // dropped from the front of the map, and their links may be tried again early.
    std::erase_if(failures_, [&](const auto& e) { return now >= e.second.until; });
    while (failures_.size() >= kMaxFailures) failures_.erase(failures_.begin());
  }
  auto& f = failures_[name + "\n" + url];
  // Failures in a row wait longer each; after a quiet spell the first wait again.
  const bool again = f.delay.count() > 0 && now - f.until < settings_.MediaRetryMax;
  // If the first wait were 30 s, failures in a row would wait 30, 60, 120 s and so on up to
  // MediaRetryMax. Once MediaRetryMax has passed since the last wait ended, the count starts over.
  f.delay = again ? std::min(f.delay * 2, settings_.MediaRetryMax) : settings_.MediaRetryAfter;
  f.err = err;
  f.at = now;
  f.until = now + f.delay;
}

std::int64_t MediaCache::folderBytes() const {
  std::int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(settings_.CacheDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    // lstat does not follow links, so a symlink adds nothing. Unfinished ".part" files do count.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += st.st_size;
  }
  return n;
}

// total is the full size name should be able to reach, not an increase, so a growing download
// calls again with a larger total. The folder is measured anew each time, and budgetMu_ is held
// throughout so that two downloads cannot claim the same free bytes. Returns "" once the room is
// reserved, else the reason.
std::string MediaCache::reserve(const std::string& name, std::int64_t total) {
  // Capped before the cast, since a larger unsigned limit would turn negative and refuse
  // everything.
  const auto budget = static_cast<std::int64_t>(std::min<std::uint64_t>(settings_.mediaCacheMaxBytes(), INT64_MAX));
  std::lock_guard lk(budgetMu_);
  struct File {
    std::string name;
    std::int64_t bytes;
    Clock::time_point used;
  };
  std::vector<File> files;
  std::map<std::string, std::int64_t> parts;  // name: bytes its ".part" file holds
  std::int64_t used = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(settings_.CacheDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    used += st.st_size;
    const std::string n = it->path().filename().string();
    if (n.size() == kNameLength + 5 && n.compare(kNameLength, 5, ".part") == 0) {
      parts[n.substr(0, kNameLength)] = st.st_size;
    } else if (validMediaName(n) && canonicalMediaName(n) == n) {
      // lastUse_ lives in memory, so the file's modification time stands in for files without an
      // entry. Clock must count from the same epoch as file times.
      const auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      files.push_back(File{n, st.st_size, mtime});
    }
  }
  // What the other downloads under way still bring.
  for (const auto& [n, bytes] : reserved_)
    if (n != name) used += std::max<std::int64_t>(0, bytes - parts[n]);
  // The bytes already in its own ".part" file are part of used. With a budget of 100, 70 in files,
  // 10 in the part file and a total of 40, used is 80 and need is 30, so at least 10 must be
  // freed.
  const std::int64_t need = std::max<std::int64_t>(0, total - parts[name]);
  if (used + need <= budget) {
    reserved_[name] = total;
    return "";
  }
  const std::set<std::string> named = named_ ? named_() : std::set<std::string>{};
  const auto now = settings_.now();
  {
    std::lock_guard ulk(useMu_);
    for (auto& f : files)
      if (auto u = lastUse_.find(f.name); u != lastUse_.end()) f.used = std::max(f.used, u->second);
  }
  std::erase_if(files, [&](const File& f) {
    // Without named_ there is no telling which files manifests still need, so nothing is removed.
    // Otherwise files that are named, being fetched or used in the last 10 s stay.
    return !named_ || named.count(f.name) || f.name == name || reserved_.count(f.name) || now - f.used < kRecentUse;
  });
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.used < b.used; });
  for (const auto& f : files) {
    if (used + need <= budget) break;
    // A file that could not be removed still takes its space, so used is left alone and the next
    // oldest is tried.
    if (::unlink((fs::path(settings_.CacheDir) / f.name).c_str()) != 0) continue;
    used -= f.bytes;
    {
      std::lock_guard ulk(useMu_);
      lastUse_.erase(f.name);
    }
    logging::info("HALVO: media cache: removed {} ({} bytes, named by no cached manifest) to make room for {}", f.name,
                  f.bytes, name);
  }
  if (used + need <= budget) {
    reserved_[name] = total;
    return "";
  }
  return fmt::format(
      "the media cache is full: {} of its {} bytes are held by files that cached manifests name or that are "
      "being fetched, and this file needs {} more",
      used, budget, need);
}

void MediaCache::release(const std::string& name) {
  std::lock_guard lk(budgetMu_);
  reserved_.erase(name);
}

// 0 stands for unknown: download then reserves nothing up front, and receive asks for room as the
// data arrives.
std::int64_t MediaCache::knownSize(const std::string& name) {
  auto s = sourceFor(name);
  return s ? s->bytes : 0;
}

}  // namespace velora::halvo
