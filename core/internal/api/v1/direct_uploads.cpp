// Uploads that go straight to object storage: a presigned PUT bound to the
// file's declared SHA-256, then a confirmation that checks the stored object
// and records it as content of the tenant.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/v1/direct_uploads.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/upload_check.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"
#include "s3/s3.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "text/hex.hpp"

namespace velora::api::v1 {

namespace {

// Takes a client through two requests, with its own PUT to the storage between them. The first
// checks the file name and checksum, makes the object key and answers with the signed address. The
// second accepts a key of that shape under the caller's tenant, reads the stored object to settle
// its type and size in pixels, saves the record as pending and then has it judged. Nothing is kept
// between the two requests: the key and the checksum come back from the client, so both are
// checked again.
constexpr std::chrono::seconds kPresignLifetime{900};
// The client must send this header with its PUT, holding the checksumValue of the answer.
constexpr const char* kChecksumHeader = "x-amz-checksum-sha256";

struct presignRequest {
  std::string Filename;
  std::string ContentType;
  std::string ChecksumSha256;
};
VELORA_JSON_READER(presignRequest, field("filename", &R::Filename), field("contentType", &R::ContentType),
                   field("checksumSha256", &R::ChecksumSha256))

struct presignResponse {
  std::string UploadURL, PublicURL, Key, ChecksumHeader, ChecksumValue;
};
VELORA_JSON_WRITER(presignResponse, field("uploadUrl", &R::UploadURL), field("publicUrl", &R::PublicURL),
                   field("key", &R::Key), field("checksumHeader", &R::ChecksumHeader),
                   field("checksumValue", &R::ChecksumValue))

struct confirmUploadRequest {
  std::string Key;
  std::string ChecksumSha256;
  std::string Name;
  std::string Type;  // accepted, not used: the stored bytes decide
  std::string Mime;  // accepted, not used
  std::int64_t Bytes = 0;
  double DurationSec = 0;
  std::vector<std::string> Tags;
};
VELORA_JSON_READER(confirmUploadRequest, field("key", &R::Key), field("checksumSha256", &R::ChecksumSha256),
                   field("name", &R::Name), field("type", &R::Type), field("mime", &R::Mime),
                   field("bytes", &R::Bytes), field("durationSec", &R::DurationSec),
                   field("tags", &R::Tags))

// 64 hex digits of either case.
bool isSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

// Changes A to F alone, so it expects text that isSHA256Hex has accepted.
std::string hexLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}


// Whether key has the shape newUploadKey gives the tenant's uploads:
// "<tenant>/<24 lowercase hex digits>" and the file name's lower-case
// extension, if any (a "." and no further ".", "/" or "\\").
bool issuedUploadKey(std::string_view tenantID, std::string_view key) {
  // The size test must come before key[tenantID.size()] is read. The slash test keeps similar ids
  // apart: for tenant "t1" the key "t12/..." has the right start but a "2" where the slash
  // belongs.
  if (!s3::ValidKey(key) || tenantID.empty() || !key.starts_with(tenantID) || key.size() <= tenantID.size() ||
      key[tenantID.size()] != '/')
    return false;
  std::string_view name = key.substr(tenantID.size() + 1);
  if (name.size() < 24) return false;
  for (char c : name.substr(0, 24))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  // What follows the 24 digits: a name of 24 digits and ".jpg" is 28 characters long and leaves
  // ".jpg". The length test above makes both substr calls valid.
  std::string_view ext = name.substr(24);
  if (ext.empty()) return true;
  if (ext[0] != '.') return false;
  for (char c : ext.substr(1))
    if (c == '.' || c == '/' || c == '\\' || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

}  // namespace

std::vector<Route> DirectUploads::routes() {
  return {
      VELORA_ROUTE("POST /api/v1/admin/uploads/presign", DirectUploads, adminPresignUpload, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/uploads/confirm", DirectUploads, adminConfirmUpload, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/uploads/presign", DirectUploads, orgPresignUpload, Guard::orgEditor),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/uploads/confirm", DirectUploads, orgConfirmUpload, Guard::orgEditor),
  };
}

// Each refusal writes the answer and returns, so just one answer is sent. The storage settings are
// checked before the body is read, and a server without them refuses whatever the body holds.
void DirectUploads::presign(http::ResponseWriter& w, http::Request& r, const std::string& tenantID) {
  const s3::Config s3cfg = storageSettings(cfg_, http_);
  if (!s3cfg.Configured())
    return refuse(w, RefusalKind::NotConfigured,
                  "S3 upload is not configured on this server (VELORA_S3_* unset) — use the multipart /assets "
                  "upload endpoint instead");
  auto req = readJSON<presignRequest>(w, r);
  if (!req) return;
  if (req->Filename.empty()) return refuse(w, RefusalKind::BadInput, "filename is required");
  try {
    // Only the name and the declared type can be checked now, as the file is not uploaded yet;
    // confirm() looks at the bytes.
    checkUploadName(req->Filename, req->ContentType);
  } catch (const UploadRefused& e) {
    return refuse(w, RefusalKind::BadInput, e.what());
  }
  if (!isSHA256Hex(req->ChecksumSha256))
    return refuse(w, RefusalKind::BadInput,
                  "checksumSha256 is required: the SHA-256 of the file, as 64 hex characters");

  // The key comes from the server, so the client's file name does not decide where the object
  // lies.
  const std::string objectKey = newUploadKey(tenantID, req->Filename);
  s3::PresignedPUT p;
  try {
    p = s3cfg.PresignPUTChecked(objectKey, req->ChecksumSha256, kPresignLifetime);
  } catch (const std::exception& e) {
    logging::info("presign upload: {}", e.what());
    return refuse(w, RefusalKind::Failed, "could not presign upload");
  }
  // The request gives the digest as 64 hex digits, but the storage header takes the same 32 bytes
  // as base64, so the client should send this value and not its own.
  writeJSON(w, 200, presignResponse{p.uploadURL, p.publicURL, objectKey, kChecksumHeader, p.checksumBase64});
}

void DirectUploads::confirm(http::ResponseWriter& w, http::Request& r, const std::string& tenantID) {
  const s3::Config s3cfg = storageSettings(cfg_, http_);
  if (!s3cfg.Configured()) return refuse(w, RefusalKind::NotConfigured, "S3 upload is not configured on this server");
  auto req = readJSON<confirmUploadRequest>(w, r);
  if (!req) return;
  // The key comes from the client here; without this test a caller could record an object that
  // lies under another tenant.
  if (!issuedUploadKey(tenantID, req->Key))
    return refuse(w, RefusalKind::BadInput, "key is required and must belong to this tenant");
  if (!isSHA256Hex(req->ChecksumSha256)) return refuse(w, RefusalKind::BadInput, "checksumSha256 is required");
  std::string mime;
  try {
    // The stored object is compared with the declared checksum and size before its content is
    // looked at. The next steps need only the start of the file.
    if (auto refused = verifyStoredObject(req->Key, req->ChecksumSha256, req->Bytes, cfg_))
      return refuse(w, RefusalKind::BadInput, *refused);
    const std::string head = readUploadHead(s3cfg, req->Key);
    mime = checkUpload(req->Key, head);
    // Storage that cannot be reached and a file that is refused are caught separately, so the
    // client can tell "try again" from "this file will not do".
    checkImagePixels(mime, head, media::pixelBudget(cfg_.MaxImagePixels));
  } catch (const StorageUnavailable& e) {
    return refuse(w, RefusalKind::Unavailable, e.what());
  } catch (const UploadRefused& e) {
    return refuse(w, RefusalKind::BadInput, e.what());
  }

  model::Content c;
  c.ID = newID("c");
  c.TenantID = tenantID;
  c.Name = req->Name;
  if (c.Name.empty()) {
    std::size_t slash = req->Key.rfind('/');
    // For "t1/abc.png" the name becomes "abc.png".
    c.Name = slash == std::string::npos ? req->Key : req->Key.substr(slash + 1);
  }
  c.Type = contentTypeFromMime(mime, uploadExtension(req->Key));
  c.Mime = mime;
  c.URL = s3cfg.publicBase() + "/" + req->Key;
  // Lower case, so the same file gets the same text whichever case the client used.
  c.Checksum = "sha256:" + hexLower(req->ChecksumSha256);
  // A missing or negative size is recorded as 0.
  c.Bytes = req->Bytes > 0 ? req->Bytes : 0;
  c.DurationSec = req->DurationSec;
  c.Tags = req->Tags;
  c.CreatedAt = now_();
  // The record is saved in this state before the judgement starts, so it exists as pending
  // whatever the moderator does.
  c.ModerationStatus = "pending";
  auto saved = store::attempt([&] { store_->AddContent(c); });
  if (!saved.ok()) logging::info("confirmUpload: AddContent: {}", errorText(saved.error));
  // Writes the error answer itself when saving failed; the judgement must not run for a record
  // that was not stored.
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save content"})) return;
  // Comes before the answer is written, as c is what the client gets to see. The pointer is null
  // on a server without a moderator.
  moderateContent(moderator_.get(), *store_, c);
  writeJSON(w, 201, c);
}

void DirectUploads::adminPresignUpload(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  presign(w, r, c.OrgID);
}

void DirectUploads::adminConfirmUpload(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  confirm(w, r, c.OrgID);
}

// Same steps as the console route; the two differ in the guard that fills c.OrgID.
void DirectUploads::orgPresignUpload(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  presign(w, r, c.OrgID);
}

void DirectUploads::orgConfirmUpload(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  confirm(w, r, c.OrgID);
}

}  // namespace velora::api::v1
