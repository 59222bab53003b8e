// The version-1 media library of a tenant: listing, uploads through the
// server into the upload directory, edits, deletion, a person's review and
// the automatic judgement of new records.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "api/v1/content.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/upload_check.hpp"
#include "domain/moderator.hpp"
#include "http/http.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "text/hex.hpp"

namespace velora::api::v1 {

namespace {

// The body of a content update: the record itself.
using contentUpdateRequest = model::Content;

// A person's decision as sent by the client. The values are not checked here but in
// adminReviewContent, which accepts just two decisions.
struct reviewRequest {
  std::string Decision;
  std::string Note;
};
VELORA_JSON_READER(reviewRequest, field("decision", &R::Decision), field("note", &R::Note))

// A decimal number as the form gives it; 0 when it is absent, does not
// parse whole, or is not finite.
double parseDuration(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so one is taken off: "+12.5" gives 12.5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text counts as failure, so "12s" gives 0. The finite check is needed because
  // from_chars also reads "inf" and "nan" as numbers.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// An open temporary file in the tenant's folder; removed unless kept.
class tempUpload {
 public:
  // mkstemp replaces the X characters inside pattern itself, so the path is copied only after the
  // call. On failure path_ stays empty, and the destructor then has nothing to remove.
  explicit tempUpload(const std::filesystem::path& dir) {
    std::string pattern = (dir / "upload-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ >= 0) path_ = pattern;
  }
  // Cleans up after every early return of an upload. Once keep() has been called the file lives
  // under its final name and the old path is left alone.
  ~tempUpload() {
    closeFile();
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and remove the same file a second time.
  tempUpload(const tempUpload&) = delete;
  tempUpload& operator=(const tempUpload&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
  // interrupted by a signal is simply tried again.
  bool writeAll(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  // May be called again: after the first call fd_ is -1 and the result is true. The upload calls
  // it explicitly because a write error can surface only at close, and a destructor could not
  // report it.
  bool closeFile() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // The descriptor is given up even when close fails, so that the destructor does not close a
    // number that may by then belong to another file.
    fd_ = -1;
    return rc == 0;
  }
  // To be called only after the rename has succeeded; before that it would leave the temporary
  // file behind.
  void keep() { kept_ = true; }

 private:
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
};

// Frees the digest context on every way out of the upload. The allocation can fail, so the user
// must check ctx for null; freeing a null context does nothing.
struct digestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~digestCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::vector<Route> Content::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/admin/content", Content, adminListContent, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/content/{id}/review", Content, adminReviewContent, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/assets", Content, adminUploadAsset, Guard::apiKey),
      VELORA_ROUTE("PUT /api/v1/admin/content/{id}", Content, adminUpdateContent, Guard::apiKey),
      VELORA_ROUTE("DELETE /api/v1/admin/content/{id}", Content, adminDeleteContent, Guard::apiKey),
  };
}

// The tenant comes from the caller and not from the request. Records of every moderation status
// are passed on as the store returns them.
void Content::adminListContent(http::ResponseWriter& w, http::Request& r, const Caller& k) {
  auto list = store::attempt([&] { return store_->ListContent(k.OrgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list content"})) return;
  json::Value out = json::Value::object();
  out["content"] = list.value;
  writeJSON(w, 200, out);
}

// Checks the file's first bytes, copies it to a temporary file while hashing it, renames that to
// its digest and only then stores the record. A record is therefore not saved before its file is
// in place. Each refusal before the rename lets tmp remove the partial copy.
void Content::adminUploadAsset(http::ResponseWriter& w, http::Request& r, const Caller& k) {
  const std::string& tenant = k.OrgID;

  http::MultipartLimits limits;
  // 64 MiB, or 67,108,864 bytes.
  limits.maxMemory = 64 << 20;
  http::MultipartForm form;
  try {
    form = http::parseMultipart(r, limits);
  } catch (const http::MultipartError&) {
    return refuse(w, RefusalKind::BadInput, "invalid multipart form");
  }
  const http::MultipartFile* file = form.file("file");
  if (!file) return refuse(w, RefusalKind::BadInput, "missing 'file'");

  std::optional<http::MultipartFile::Reader> in;
  std::string head;
  // Reads on until head holds want bytes or the whole file.
  auto readHead = [&](std::size_t want) {
    // Continues behind the bytes already in head, so the second call for images reads only what is
    // still missing. want must not be less than the present size. The last resize cuts head to the
    // bytes really read when the file is shorter.
    std::size_t got = head.size();
    head.resize(want);
    while (got < head.size()) {
      std::size_t k = in->read(head.data() + got, head.size() - got);
      if (k == 0) break;
      got += k;
    }
    head.resize(got);
  };
  try {
    in.emplace(file->open());
    readHead(kUploadSniffBytes);
  } catch (const std::system_error&) {
    return refuse(w, RefusalKind::Failed, "read error");
  }

  std::string mime;
  try {
    mime = checkUpload(file->filename(), head);
    // Only images need the longer head, so other types go on with the first bytes alone.
    if (mime.starts_with("image/")) {
      // An image's size is read from its header before anything is stored.
      try {
        readHead(kImageHeaderBytes);
      } catch (const std::system_error&) {
        return refuse(w, RefusalKind::Failed, "read error");
      }
      checkImagePixels(mime, head, media::pixelBudget(cfg_.MaxImagePixels));
    }
  } catch (const UploadRefused& e) {
    return refuse(w, RefusalKind::BadInput, e.what());
  }
  try {
    // The checks have already consumed the start of the file. Without going back, both the copy
    // and the digest would lack those bytes.
    in->rewind();
  } catch (const std::system_error&) {
    return refuse(w, RefusalKind::Failed, "read error");
  }

  // The temporary file is made in the same folder as the final one, so the rename below stays
  // within one file system.
  const std::filesystem::path dir = std::filesystem::path(cfg_.UploadDir) / tenant;
  if (!logging::mkdirAll(dir.string(), 0755)) return refuse(w, RefusalKind::Failed, "storage error");
  tempUpload tmp(dir);
  if (!tmp.ok()) return refuse(w, RefusalKind::Failed, "storage error");

  // One pass: the copy and the digest read the same bytes.
  digestCtx sha;
  if (!sha.ctx || EVP_DigestInit_ex(sha.ctx, EVP_sha256(), nullptr) != 1)
    return refuse(w, RefusalKind::Failed, "write error");
  std::int64_t bytes = 0;
  try {
    // The file goes through a 64 KiB buffer, so this loop's memory use does not grow with the
    // upload.
    std::vector<char> buf(64 << 10);
    for (;;) {
      std::size_t k = in->read(buf.data(), buf.size());
      if (k == 0) break;
      if (EVP_DigestUpdate(sha.ctx, buf.data(), k) != 1 || !tmp.writeAll(buf.data(), k))
        return refuse(w, RefusalKind::Failed, "write error");
      bytes += static_cast<std::int64_t>(k);
    }
  } catch (const std::system_error&) {
    return refuse(w, RefusalKind::Failed, "write error");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // The file is closed before the rename, so a late write error stops the upload while the copy
  // still has its temporary name.
  if (EVP_DigestFinal_ex(sha.ctx, md, &mdLen) != 1 || !tmp.closeFile())
    return refuse(w, RefusalKind::Failed, "write error");
  const std::string digest = text::hexEncode(md, mdLen);

  // A SHA-256 digest has 32 bytes and gives 64 hex digits. The name depends only on content and
  // extension, so a repeated upload by the tenant finds its file already there.
  const std::string finalName = digest + uploadExtension(file->filename());
  const std::filesystem::path finalPath = dir / finalName;
  struct stat st {};
  if (::stat(finalPath.c_str(), &st) != 0) {
    // If two uploads of the same bytes both get here, the later rename replaces the file with an
    // identical one.
    if (::rename(tmp.path().c_str(), finalPath.c_str()) != 0) return refuse(w, RefusalKind::Failed, "finalize error");
    tmp.keep();
  }
  // Otherwise the same bytes are already stored under that name; tmp goes.

  std::string duration = form.hasValue("durationSec") ? form.value("durationSec") : r.queryValue("durationSec");

  // Each upload gets a record and an ID of its own, even when its file was already stored.
  model::Content c;
  c.ID = newID("c");
  c.TenantID = tenant;
  c.Name = file->filename();
  c.Type = contentTypeFromMime(mime, uploadExtension(file->filename()));
  c.Mime = mime;
  c.URL = "/assets/" + tenant + "/" + finalName;
  c.Checksum = "sha256:" + digest;
  c.Bytes = bytes;
  c.DurationSec = parseDuration(duration);
  c.CreatedAt = now_();
  // Stays "pending" until the moderator below or a person decides.
  c.ModerationStatus = "pending";
  auto saved = store::attempt([&] { store_->AddContent(c); });
  // The cause goes to the log, while the client gets one of the fixed texts below.
  if (!saved.ok()) logging::info("admin upload: AddContent: {}", errorText(saved.error));
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save content"})) return;
  // Runs after the record is saved, so a failing moderator cannot lose the upload. It may change
  // c, and the answer then shows the verdict.
  moderateContent(moderator_.get(), *store_, c);
  writeJSON(w, 201, c);
}

void moderateContent(domain::Moderator* moderator, store::Store& store, model::Content& c) {
  if (!moderator) return;
  domain::Media m;
  m.OrgID = c.TenantID;
  m.Type = c.Type;
  m.FileURL = c.URL;
  moderation::Verdict v;
  try {
    // The call is made during the request, so the upload's answer waits for it. If it throws, the
    // record keeps the status it had.
    v = moderator->Submit(c.TenantID, m);
  } catch (...) {
    logging::info("moderation: {}", errorText(std::current_exception()));
    return;
  }
  // Any other status is no final verdict, and the record stays open for a person's review.
  if (v.status != "approved" && v.status != "blocked") return;
  // The verdict goes into a copy, and c takes it over only once the store has accepted it. The
  // caller thus never shows a verdict that was not saved.
  model::Content judged = c;
  judged.ModerationStatus = v.status;
  judged.ModerationNote = v.note;
  auto saved = store::attempt([&] { store.AddContent(judged); });
  if (!saved.ok()) {
    // The stored record stays as it was, and so does the caller's copy.
    logging::info("moderation: save decision: {}", errorText(saved.error));
    return;
  }
  c = std::move(judged);
}

// The decision is checked before the record is looked up, so a bad decision gets its own message
// even for an unknown ID.
void Content::adminReviewContent(http::ResponseWriter& w, http::Request& r, const Caller& k) {
  auto req = readJSON<reviewRequest>(w, r);
  if (!req) return;
  if (req->Decision != "approved" && req->Decision != "blocked")
    return refuse(w, RefusalKind::BadInput, "decision must be approved or blocked");
  // Trimming comes first, so a note of blanks alone does not count as a reason for blocking.
  std::string note = text::trimSpace(req->Note);
  if (req->Decision == "blocked" && note.empty())
    return refuse(w, RefusalKind::BadInput, "say why the content is blocked");
  auto c = store::attempt([&] { return store_->GetContent(k.OrgID, r.pathValue("id")); });
  if (storeFailed(
          w, c,
          {.notFound = "content not found", .unavailable = kStoreUnavailable, .other = "could not save the review"}))
    return;
  c.value.ModerationStatus = req->Decision;
  // The note is replaced on approval too, so approving without one clears the reason of an earlier
  // block.
  c.value.ModerationNote = note;
  auto saved = store::attempt([&] { store_->AddContent(c.value); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save the review"})) return;
  writeJSON(w, 200, c.value);
}

// Looks the record up before reading the body, so an unknown ID gives "content not found" even
// with broken JSON.
void Content::adminUpdateContent(http::ResponseWriter& w, http::Request& r, const Caller& k) {
  auto c = store::attempt([&] { return store_->GetContent(k.OrgID, r.pathValue("id")); });
  if (storeFailed(
          w, c, {.notFound = "content not found", .unavailable = kStoreUnavailable, .other = "could not save content"}))
    return;
  auto req = readJSON<contentUpdateRequest>(w, r);
  if (!req) return;
  // The body is read as a whole record, but only these three fields are taken from it. An ID, a
  // URL, a checksum or a moderation status sent along has no effect.
  c.value.Name = req->Name;
  c.value.DurationSec = req->DurationSec;
  c.value.Tags = req->Tags;
  auto saved = store::attempt([&] { store_->AddContent(c.value); });
  if (!saved.ok()) logging::info("admin content update: AddContent: {}", errorText(saved.error));
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save content"})) return;
  writeJSON(w, 200, c.value);
}

// The record is fetched first so that an unknown ID, or one of another tenant, is answered before
// anything is deleted. This method itself touches no file: another record of the tenant may point
// to the same one, since equal uploads share it.
void Content::adminDeleteContent(http::ResponseWriter& w, http::Request& r, const Caller& k) {
  auto c = store::attempt([&] { return store_->GetContent(k.OrgID, r.pathValue("id")); });
  if (storeFailed(
          w, c,
          {.notFound = "content not found", .unavailable = kStoreUnavailable, .other = "could not delete content"}))
    return;
  auto deleted = store::attempt([&] { store_->DeleteContent(k.OrgID, c.value.ID); });
  if (storeFailed(w, deleted, {.unavailable = kStoreUnavailable, .other = "could not delete content"})) return;
  w.writeHeader(204);
}

}  // namespace velora::api::v1
