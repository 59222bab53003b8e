// The version-1 media library through the real server on both stores:
// multipart uploads named by content, the type checks, edits, deletion,
// review and the automatic judgement of new records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/test_support.hpp"
#include "awssig/awssig.hpp"
#include "domain/errors.hpp"
#include "domain/moderator.hpp"
#include "media/media.hpp"
#include "pg/pg.hpp"
#include "testing/image_files.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;

// Drives the upload, listing, edit, review and delete routes over HTTP and compares the answers
// with what the store and the upload folder hold. The byte strings carry just the leading
// signature of a PNG, JPEG, MP4 or QuickTime file; multipart() wraps them in a form body and
// ContentTest::upload posts it with a key. Derived fixtures change the server: one lowers the
// pixel budget, another installs FakeModerator, whose verdict a test sets between requests. Counts
// of files and records include the uploads made earlier in the same test. The stalled-upload test
// runs a second server on the same routes and speaks to it through raw sockets.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pretend image bytes";
const std::string kJPEG = std::string("\xff\xd8\xff\xe0", 4) + "pretend jpeg bytes";
// The explicit length is needed because the text starts with zero bytes, at which a plain C string
// would end. It equals the size written in the box itself: 0x18 = 24 = 4 size bytes, "ftyp",
// "isom", 4 zero bytes, "isom" and "mp42". The literal is split after \x18 because the "f" of
// "ftyp" is a hex digit and would be read as part of the escape.
const std::string kMP4 = std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp42", 24) + "pretend video";
// The same layout with one compatible brand fewer: 0x14 = 20 bytes. The brand "qt  " needs both
// trailing spaces to fill its four bytes.
const std::string kMOV = std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20) + "pretend quicktime";

struct Part {
  std::string name, filename, data;  // a file part when filename is set
};

// The Content-Type header carries this text as it stands, while the body puts two more dashes
// before it, and the closing line two more after it. Part data must not contain it, since
// multipart() escapes nothing.
constexpr const char* kBoundary = "----velora-test-boundary";

// Writes the parts in the order given, so a test decides whether a field comes before or after the
// file. Names and data go in unchanged; a quote in a file name would end the quoted value early.
std::string multipart(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b.append("--").append(kBoundary).append("\r\n");
    b.append("Content-Disposition: form-data; name=\"").append(p.name).append("\"");
    if (!p.filename.empty()) b.append("; filename=\"").append(p.filename).append("\"\r\nContent-Type: application/octet-stream");
    // The empty line ends the part's headers. The line break after the data belongs to the next
    // delimiter and not to the part, so the server sees exactly p.data and its hash can be
    // compared with one taken in the test.
    b.append("\r\n\r\n").append(p.data).append("\r\n");
  }
  b.append("--").append(kBoundary).append("--\r\n");
  return b;
}

// A moderator whose verdict the test sets; counts its calls.
class FakeModerator : public domain::Moderator {
 public:
  // Runs on the server's side of the request while the test waits for the answer. The call is
  // recorded first, so one that then throws is counted too. The lock is held while the hook runs,
  // so a hook must not lead to another Submit on this object.
  moderation::Verdict Submit(std::string_view orgID, const domain::Media& m) override {
    std::lock_guard lk(mu);
    calls.push_back({std::string(orgID), m.Type, m.FileURL});
    // The hook comes before the verdict is returned, which lets a test change the database at the
    // point between the judgement and the attempt to store it.
    if (onSubmit) onSubmit();
    if (fail) throw std::runtime_error("moderator down");
    return verdict;
  }
  struct Call {
    std::string orgID, type, url;
  };
  std::mutex mu;
  std::vector<Call> calls;
  moderation::Verdict verdict{"approved", "automatic check: no concerns"};
  bool fail = false;
  std::function<void()> onSubmit;
};

// The library of org (its tenant), with org's admin and viewer keys and
// the other organisation's admin key.
class ContentTest : public testfix::TwoOrgsTest {
 protected:
  // With form set, the header announces the boundary multipart() writes; a body sent without it is
  // not read as a form.
  http::Headers as(const std::string& key, bool form = false) {
    http::Headers h = testfix::apiKeyHeaders(key);
    if (form) h.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    return h;
  }
  // The file part is appended last, after the extra fields, which is why extra is taken by value.
  // An empty key stands for adminKey, because a default argument cannot name a non-static member.
  testing::HttpResponse upload(const std::string& filename, const std::string& data,
                               std::vector<Part> extra = {}, const std::string& query = "",
                               const std::string& key = "") {
    extra.push_back({"file", filename, data});
    return client().post("/api/v1/admin/assets" + query, multipart(extra), as(key.empty() ? adminKey : key, true));
  }
  std::filesystem::path tenantDir() { return std::filesystem::path(srv().cfg().UploadDir) / tenant; }
  // A folder that does not exist counts as empty, so a tenant without stored files needs no
  // special case. The names are sorted because a directory is listed in no fixed order, and tests
  // compare the whole vector.
  std::vector<std::string> filesIn(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A reference and not a copy, so it follows org.ID even if that is assigned after this object's
  // members are set up. It keeps naming the fixture's organisation where a test declares a local
  // org.
  const std::string& tenant = org.ID;
};

TEST_P(ContentTest, UploadsAreStoredOnceByContent) {
  const std::string hex = awssig::detail::hashHex(kPNG);
  auto first = upload("Slide.PNG", kPNG, {{"durationSec", "", "7.5"}});
  ASSERT_EQ(first.status, 201) << first.body;
  auto a = bodyOf(first);
  EXPECT_EQ(a["id"].get<std::string>().rfind("c_", 0), 0u);
  // "c_" and 16 more characters make 18.
  EXPECT_EQ(a["id"].get<std::string>().size(), 18u);
  EXPECT_EQ(a["tenantId"], tenant);
  EXPECT_EQ(a["name"], "Slide.PNG");
  EXPECT_EQ(a["type"], "image");
  EXPECT_EQ(a["mime"], "image/png");
  // The stored name takes its extension in lower case from "Slide.PNG", while the record's name
  // keeps the spelling of the upload.
  EXPECT_EQ(a["url"], "/assets/" + tenant + "/" + hex + ".png");
  EXPECT_EQ(a["checksum"], "sha256:" + hex);
  EXPECT_EQ(a["bytes"], kPNG.size());
  EXPECT_EQ(a["durationSec"], 7.5);
  EXPECT_EQ(a["moderationStatus"], "pending");
  EXPECT_FALSE(a.contains("moderationNote"));
  EXPECT_FALSE(a.contains("tags"));

  // The query parameter counts when the form has no value; a value that is
  // not a number gives 0.
  auto second = upload("again.png", kPNG, {}, "?durationSec=3");
  ASSERT_EQ(second.status, 201) << second.body;
  auto b = bodyOf(second);
  // Equal bytes give a new record each time, but the records share one address and one file.
  EXPECT_NE(b["id"], a["id"]);
  EXPECT_EQ(b["url"], a["url"]);
  EXPECT_EQ(b["checksum"], a["checksum"]);
  EXPECT_EQ(b["durationSec"], 3);
  // The cases are a word, a number too large for a double, a "nan" and an empty value. The last
  // shows that a field which is present but empty still wins over the query: the result is 0 and
  // not 4.
  for (const char* bad : {"soon", "1e999", "nan", ""})
    EXPECT_EQ(bodyOf(upload("x.png", kPNG, {{"durationSec", "", bad}}, "?durationSec=4"))["durationSec"], 0) << bad;

  // One file in the folder, and it is what the asset route serves.
  EXPECT_EQ(filesIn(tenantDir()), std::vector<std::string>{hex + ".png"});
  // No key is sent here: stored files are served without one.
  auto served = client().get(a["url"].get<std::string>());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPNG);

  auto list = bodyOf(client().get("/api/v1/admin/content", as(viewerKey)));
  // Six records: the first upload, "again.png" and the four with an unusable duration.
  ASSERT_EQ(list["content"].size(), 6u);
  EXPECT_EQ(store().GetContent(tenant, a["id"]).DurationSec, 7.5);
  // The other organisation sees none of these records. An empty library is answered as null and
  // not as an empty array, so clients must accept both.
  EXPECT_TRUE(bodyOf(client().get("/api/v1/admin/content", as(otherKey)))["content"].is_null());
}

TEST_P(ContentTest, LargeUploadIsHashedWhole) {
  // Large enough for the form parser to keep it in a temporary file.
  std::string big = kJPEG + std::string(3 << 20, 'x');
  // Changing the last byte makes the digest depend on the end of the file; a hash over a leading
  // piece alone would not match the one computed here.
  big[big.size() - 1] = 'y';
  auto res = upload("photo.jpeg", big);
  ASSERT_EQ(res.status, 201) << res.body;
  auto c = bodyOf(res);
  const std::string hex = awssig::detail::hashHex(big);
  EXPECT_EQ(c["checksum"], "sha256:" + hex);
  EXPECT_EQ(c["bytes"], big.size());
  EXPECT_EQ(c["mime"], "image/jpeg");
  // ".jpeg" is kept as uploaded and not turned into ".jpg", although both names stand for
  // image/jpeg.
  EXPECT_EQ(filesIn(tenantDir()), std::vector<std::string>{hex + ".jpeg"});
  EXPECT_EQ(std::filesystem::file_size(tenantDir() / (hex + ".jpeg")), big.size());
}

TEST_P(ContentTest, UploadTypeChecks) {
  struct Case {
    std::string name, data;
    int status;
    // The expected MIME type when status is 201, the expected error text when it is 400. The rows
    // show that the bytes decide the type and the name must agree in kind: MP4 and QuickTime may
    // stand in for each other, but a PNG named ".jpg" or ".mp4" is refused.
    std::string mimeOrError;
  } cases[] = {
      {"clip.mov", kMP4, 201, "video/mp4"},
      {"clip.mp4", kMOV, 201, "video/quicktime"},
      {"dir/clip.MOV", kMOV, 201, "video/quicktime"},
      {"tiny.jpg", std::string("\xff\xd8\xff", 3), 201, "image/jpeg"},
      {"photo.jpg", kPNG, 400, "the file contents are image/png but the name says image/jpeg — rename or re-export it"},
      {"clip.mp4", kPNG, 400, "the file contents are image/png but the name says video/mp4 — rename or re-export it"},
      {"anim.gif", "GIF89a....", 400, "file type not allowed — use PNG, JPG, JPEG, MP4 or MOV"},
      {"noext", kPNG, 400, "file type not allowed — use PNG, JPG, JPEG, MP4 or MOV"},
      {"text.png", "hello", 400, "file type not allowed — use PNG, JPG, JPEG, MP4 or MOV"},
      {"empty.png", "", 400, "file type not allowed — use PNG, JPG, JPEG, MP4 or MOV"},
  };
  for (const auto& c : cases) {
    auto res = upload(c.name, c.data);
    ASSERT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 201) {
      auto rec = bodyOf(res);
      EXPECT_EQ(rec["mime"], c.mimeOrError) << c.name;
      EXPECT_EQ(rec["type"], c.mimeOrError.starts_with("video/") ? "video" : "image") << c.name;
      // From the last dot on, in lower case: "dir/clip.MOV" gives ".mov". The address ends with
      // the extension of the name even where the MIME type differs, as for "clip.mov" holding MP4
      // data.
      std::string ext = c.name.substr(c.name.rfind('.'));
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      EXPECT_TRUE(rec["url"].get<std::string>().ends_with(ext)) << rec["url"];
    } else {
      EXPECT_EQ(errorOf(res), c.mimeOrError) << c.name;
    }
  }

  auto notForm = client().post("/api/v1/admin/assets", "{}", as(adminKey));
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(errorOf(notForm), "invalid multipart form");
  // A file under another field name does not count as the upload; the part must be called "file".
  auto noFile = client().post("/api/v1/admin/assets", multipart({{"durationSec", "", "3"}, {"other", "a.png", kPNG}}),
                              as(adminKey, true));
  EXPECT_EQ(noFile.status, 400);
  EXPECT_EQ(errorOf(noFile), "missing 'file'");

  // Refusals leave nothing behind; the accepted ones left one file each.
  EXPECT_EQ(filesIn(tenantDir()).size(), 4u);
  // A stored name is a hex digest and an extension, so it cannot contain "upload-". The four names
  // also show that the extension is part of a file's identity: "clip.mp4" and "dir/clip.MOV" hold
  // the same bytes yet make two files.
  for (const auto& f : filesIn(tenantDir())) EXPECT_EQ(f.find("upload-"), std::string::npos) << f;
  EXPECT_EQ(store().ListContent(tenant).size(), 4u);
}

// Uploads whose header declares more pixels than the budget are refused
// before anything is stored, whatever the file's length; one at the budget
// passes. The budget here is 12 million pixels (the default is 100 million).
class PixelBudgetUploadTest : public ContentTest {
 protected:
  // 4000 x 3000 is exactly this number, which is why the accepted images below have that size.
  void configure(config::Config& c) override { c.MaxImagePixels = 12'000'000; }
};

TEST_P(PixelBudgetUploadTest, OverTheBudgetIsRefusedWith400) {
  using velora::testing::jpegHeader;
  using velora::testing::transparentPNG;
  // The shared end of the messages. One extra column is already too much: 4001 x 3000 = 12,003,000
  // pixels is refused, though the message rounds it to "12.0 million", the same figure as the
  // limit.
  const std::string tooLarge = "over this server's limit of 12 million pixels — scale it down";
  struct Case {
    std::string name, data;
    int status;
    std::string error;
  } cases[] = {
      {"attack.png", transparentPNG(12000, 12000), 400,
       "the image is 12000x12000 pixels (144.0 million), " + tooLarge},
      {"wide.png", transparentPNG(4001, 3000), 400, "the image is 4001x3000 pixels (12.0 million), " + tooLarge},
      {"photo.jpg", jpegHeader(4001, 3000), 400, "the image is 4001x3000 pixels (12.0 million), " + tooLarge},
      // The frame header after 300 KB of metadata is still read.
      {"camera.jpeg", jpegHeader(6000, 4000, 300000, true), 400,
       "the image is 6000x4000 pixels (24.0 million), " + tooLarge},
      {"just.png", transparentPNG(4000, 3000), 201, ""},
      {"just.jpg", jpegHeader(4000, 3000, 300000), 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = upload(c.name, c.data);
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(res), c.error);
    }
  }
  // The two accepted images are all that is stored, so the refused ones left neither a file nor a
  // record.
  EXPECT_EQ(filesIn(tenantDir()).size(), 2u);
  EXPECT_EQ(store().ListContent(tenant).size(), 2u);
}

TEST_P(ContentTest, EditReviewAndDelete) {
  std::string id = bodyOf(upload("a.png", kPNG, {{"durationSec", "", "5"}}))["id"];
  std::string url = store().GetContent(tenant, id).URL;
  const std::string path = "/api/v1/admin/content/" + id;

  // Review: the body is judged before the record is looked up.
  struct Case {
    // In this table a blank note counts as no note, decisions are compared with their case, and
    // "pending" cannot be set by hand. The row with both an unknown id and an unusable body
    // expects 400, which fixes the order of the two checks.
    std::string id, body;
    int status;
    std::string error;
  } refusals[] = {
      {"c_missing", R"({"decision":"blocked","note":"   "})", 400, "say why the content is blocked"},
      {id, R"({"decision":"blocked"})", 400, "say why the content is blocked"},
      {id, R"({"decision":"Approved"})", 400, "decision must be approved or blocked"},
      {id, R"({"decision":"pending"})", 400, "decision must be approved or blocked"},
      {id, "", 400, "invalid JSON body"},
      {id, R"({"decision":true})", 400, "invalid JSON body"},
      {"c_missing", R"({"decision":"approved"})", 404, "content not found"},
  };
  for (const auto& c : refusals) {
    auto res = client().post("/api/v1/admin/content/" + c.id + "/review", c.body, as(adminKey));
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }
  // For another organisation's key the record does not exist: the answer is the 404 of an unknown
  // id, not a 403.
  auto otherTenant = client().post(path + "/review", R"({"decision":"approved"})", as(otherKey));
  EXPECT_EQ(otherTenant.status, 404);

  // White space at both ends of the note is dropped, the newline included. A later review replaces
  // the decision and the note together, as the next request shows.
  auto blocked = client().post(path + "/review", R"({"decision":"blocked","note":"  logo is wrong \n"})", as(adminKey));
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_EQ(bodyOf(blocked)["moderationStatus"], "blocked");
  EXPECT_EQ(bodyOf(blocked)["moderationNote"], "logo is wrong");
  auto approved = client().post(path + "/review", R"({"decision":"approved","note":" fixed "})", as(adminKey));
  ASSERT_EQ(approved.status, 200);
  EXPECT_EQ(store().GetContent(tenant, id).ModerationStatus, "approved");
  EXPECT_EQ(store().GetContent(tenant, id).ModerationNote, "fixed");

  // An edit replaces name, duration and tags, also when they are left out,
  // and keeps the review.
  auto edited = client().put(path, R"({"tags":["lobby","spring"],"extra":1})", as(adminKey));
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto e = bodyOf(edited);
  EXPECT_EQ(e["name"], "");
  EXPECT_EQ(e["durationSec"], 0);
  EXPECT_EQ(e["tags"], json::Value::parse(R"(["lobby","spring"])"));
  EXPECT_EQ(e["moderationStatus"], "approved");
  EXPECT_EQ(e["moderationNote"], "fixed");
  auto stored = store().GetContent(tenant, id);
  EXPECT_EQ(stored.Tags, (std::vector<std::string>{"lobby", "spring"}));
  EXPECT_EQ(stored.URL, url);
  auto renamed = bodyOf(client().put(path, R"({"name":"Lobby","durationSec":12.5})", as(adminKey)));
  EXPECT_EQ(renamed["name"], "Lobby");
  EXPECT_EQ(renamed["durationSec"], 12.5);
  EXPECT_FALSE(renamed.contains("tags"));
  // The same broken body gives 400 for a record that exists and 404 for one that does not.
  EXPECT_EQ(client().put(path, "[", as(adminKey)).status, 400);
  // The record is looked up before the body is read.
  auto missing = client().put("/api/v1/admin/content/c_missing", "[", as(adminKey));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "content not found");

  // Deletion removes the record only: the file stays served.
  EXPECT_EQ(client().del(path, as(otherKey)).status, 404);
  auto gone = client().del(path, as(adminKey));
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(errorOf(client().del(path, as(adminKey))), "content not found");
  // Other records with equal bytes may share this file, as the first test shows, so removing it
  // along with one record would break theirs.
  EXPECT_EQ(client().get(url).body, kPNG);
  EXPECT_TRUE(bodyOf(client().get("/api/v1/admin/content", as(adminKey)))["content"].is_null());
}

TEST_P(ContentTest, GuardsOfTheLibrary) {
  std::string id = bodyOf(upload("a.png", kPNG))["id"];
  const std::string path = "/api/v1/admin/content/" + id;
  // The four requests are all sent while the list is built, before the first answer is checked.
  // Each tries one kind of change with a key that may only read.
  for (auto res : {upload("b.png", kPNG, {}, "", viewerKey),
                   client().put(path, R"({"name":"x"})", as(viewerKey)),
                   client().del(path, as(viewerKey)),
                   client().post(path + "/review", R"({"decision":"approved"})", as(viewerKey))}) {
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(errorOf(res), "viewer key is read-only");
  }
  EXPECT_EQ(client().get("/api/v1/admin/content", as(viewerKey)).status, 200);
  EXPECT_EQ(client().get("/api/v1/admin/content").status, 401);
  // Still one record: the refused upload added nothing and the refused deletion removed nothing.
  EXPECT_EQ(store().ListContent(tenant).size(), 1u);

  // A console session works in its organisation's library.
  auto person = testfix::signedIn(store(), clock(), "editor@example.com");
  // Hides the fixture's org for the rest of the test, so org.ID below is the new organisation.
  auto org = testfix::makeOrg(store(), clock(), "Org");
  testfix::addMember(store(), clock(), person.user.ID, org.ID, "editor");
  auto h = person.headers();
  // as() builds headers for API keys, so the session's headers get the form type here.
  h.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  auto res = client().post("/api/v1/admin/assets", multipart({{"file", "s.png", kPNG}}), h);
  ASSERT_EQ(res.status, 201) << res.body;
  // The request names no organisation; the record goes to the one the person was made a member of.
  EXPECT_EQ(bodyOf(res)["tenantId"], org.ID);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(srv().cfg().UploadDir) / org.ID));
}

// The library with an automatic moderator.
class ModeratedContentTest : public ContentTest {
 protected:
  void parts(ServerParts& p) override { p.moderator = mod; }
  // Shared with the server, so a test can change the verdict and read the recorded calls on the
  // object the server uses.
  const std::shared_ptr<FakeModerator> mod = std::make_shared<FakeModerator>();
};

TEST_P(ModeratedContentTest, AutomaticJudgement) {
  auto approved = upload("a.png", kPNG);
  ASSERT_EQ(approved.status, 201) << approved.body;
  // The first answer already carries the verdict: the judgement happens within the upload request,
  // and the client need not ask again.
  auto a = bodyOf(approved);
  EXPECT_EQ(a["moderationStatus"], "approved");
  EXPECT_EQ(a["moderationNote"], "automatic check: no concerns");
  auto stored = store().GetContent(tenant, a["id"]);
  EXPECT_EQ(stored.ModerationStatus, "approved");
  EXPECT_EQ(stored.ModerationNote, "automatic check: no concerns");
  // Ends the test here if the call is missing, as the next lines index the vector.
  ASSERT_EQ(mod->calls.size(), 1u);
  EXPECT_EQ(mod->calls[0].orgID, tenant);
  EXPECT_EQ(mod->calls[0].type, "image");
  EXPECT_EQ(mod->calls[0].url, a["url"]);

  mod->verdict = {"blocked", "automatic check: Violence (91%)"};
  auto b = bodyOf(upload("v.mp4", kMP4));
  EXPECT_EQ(b["moderationStatus"], "blocked");
  EXPECT_EQ(b["moderationNote"], "automatic check: Violence (91%)");
  EXPECT_EQ(mod->calls.back().type, "video");

  // A pending verdict keeps nothing of its note; a failing moderator leaves
  // the record as uploaded.
  mod->verdict = {"pending", "automatic check flagged for review: Drugs (60%)"};
  // These are the bytes of "a.png", approved above, and the new record still gets its own verdict.
  // The judgement belongs to the record and not to the file content.
  auto p = bodyOf(upload("p.png", kPNG));
  EXPECT_EQ(p["moderationStatus"], "pending");
  EXPECT_FALSE(p.contains("moderationNote"));
  mod->fail = true;
  auto f = upload("f.png", kPNG);
  ASSERT_EQ(f.status, 201);
  EXPECT_EQ(bodyOf(f)["moderationStatus"], "pending");
  // The upload succeeds although the moderator threw, and the store agrees with the answer.
  EXPECT_EQ(store().GetContent(tenant, bodyOf(f)["id"]).ModerationStatus, "pending");
}

// Runs on PostgreSQL alone, whose table can be made to refuse a write.
class ContentPostgresTest : public ModeratedContentTest {};

// When the verdict cannot be stored, the answer shows the record as it is
// stored ("pending"), not the verdict that was lost.
TEST_P(ContentPostgresTest, LostVerdictIsNotReported) {
  auto db = harness().pg()->db();
  // PostgreSQL does not check existing rows against a NOT VALID constraint but applies it to later
  // writes. The change from "pending" to the fake's default "approved" is therefore refused, while
  // a pending row may stand.
  mod->onSubmit = [db] {
    db->exec("ALTER TABLE content ADD CONSTRAINT test_no_verdicts CHECK (moderation_status = 'pending') NOT VALID");
  };
  auto res = upload("a.png", kPNG);
  ASSERT_EQ(res.status, 201) << res.body;
  auto c = bodyOf(res);
  EXPECT_EQ(c["moderationStatus"], "pending");
  EXPECT_FALSE(c.contains("moderationNote"));
  EXPECT_EQ(store().GetContent(tenant, c["id"]).ModerationStatus, "pending");
}

// Uploads that stall after their first bytes do not take the workers: on a
// server with four, one runs (its body streamed to the handler) and is cut
// at the rate rule, the others are answered 503 after a moment's wait, and
// a console call is answered at once meanwhile; nothing is left on disk and
// an upload afterwards is stored.
TEST_P(ContentTest, StalledUploadsLeaveWorkersFree) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  // The routes of the fixture's server, so both servers share one store and one upload folder, and
  // filesIn() below sees what this one writes.
  o.handler = srv().Routes();
  o.ioThreads = 2;
  o.workerThreads = 4;
  o.bodyRateWindow = 2s;  // 1 KiB a second by default; longer than a wait for a place
  // All from one address and one account: the server-wide place is what is tried here.
  o.addressSharePercent = 0;
  o.accountSharePercent = 0;
  http::Server server(std::move(o));
  // Listening comes before the thread starts: port 0 lets the system choose, so the port must be
  // known when the address is built, and connections made before serve() runs wait in the queue.
  server.listen();
  std::thread serving([&] { server.serve(); });
  // Also runs when an ASSERT leaves the test early. The thread must be joined on that path too, as
  // destroying a joinable std::thread ends the program.
  struct Stop {
    http::Server& s;
    std::thread& t;
    ~Stop() {
      s.shutdown(200ms);
      t.join();
    }
  } stop{server, serving};
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // More than the four workers: if each stalled upload held one, none would be left for the
  // console calls.
  constexpr int kUploads = 6;
  std::vector<int> fds;
  // Declared after Stop and so destroyed before it: the sockets are closed first, and the shutdown
  // has no open uploads from this test to wait for.
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } closer{fds};
  // Announces 100,000,000 bytes but sends only the start of the file part, so the server keeps
  // expecting more.
  const std::string stalled = "POST /api/v1/admin/assets HTTP/1.1\r\nHost: x\r\nX-API-Key: " + adminKey +
                              "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                              "\r\nContent-Length: 100000000\r\n\r\n--" + kBoundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\"\r\n\r\n" + kMP4;
  auto t0 = Clock::now();
  for (int i = 0; i < kUploads; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
    ASSERT_EQ(::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stalled.size()));
  }
  testing::HttpClient console(base);
  // The calls are spread over about 300 ms, while the uploads still hang, and each must be
  // answered within a second.
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    EXPECT_EQ(console.get("/api/v1/admin/content", as(adminKey)).status, 200);
    EXPECT_LT(Clock::now() - t, 1s);
    std::this_thread::sleep_for(100ms);
  }
  // Each upload's answer, read until the server closes it.
  std::vector<std::string> got(kUploads);
  std::vector<bool> closed(kUploads, false);
  // Counted from before the first connection: room for the two-second rate window and some delay,
  // after which the test fails instead of hanging.
  auto until = t0 + 5s;
  while (std::count(closed.begin(), closed.end(), true) < kUploads && Clock::now() < until) {
    std::vector<pollfd> p;
    // Closed sockets stay in the list so that index i means the same upload in p, fds, closed and
    // got; the loop below skips them.
    for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    for (int i = 0; i < kUploads; ++i) {
      if (closed[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result a reset; either ends this answer. What was
      // received before is kept for the check of the status line.
      if (n <= 0)
        closed[i] = true;
      else
        got[i].append(buf, static_cast<std::size_t>(n));
    }
  }
  int refused = 0, cut = 0;
  for (int i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(closed[i]) << "upload " << i << " left open";
    if (got[i].rfind("HTTP/1.1 503 ", 0) == 0) ++refused;
    if (got[i].rfind("HTTP/1.1 408 ", 0) == 0) ++cut;
  }
  // One upload got the place and was cut for being too slow; the other five were turned away,
  // which accounts for all six.
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(refused, kUploads - 1);
  EXPECT_TRUE(filesIn(tenantDir()).empty());

  http::Headers h = as(adminKey, true);
  // Sent to the same server after the stalled upload was cut, so a 201 shows that its place was
  // given back.
  auto res = console.post("/api/v1/admin/assets", multipart({{"file", "clip.mp4", kMP4}}), h);
  EXPECT_EQ(res.status, 201) << res.body;
}

}  // namespace

VELORA_API_BOTH_STORES(ContentTest);
VELORA_API_BOTH_STORES(PixelBudgetUploadTest);
VELORA_API_BOTH_STORES(ModeratedContentTest);
// One store only, since the test needs harness().pg(). Deriving from ModeratedContentTest brings
// its set-up but not its tests, which belong to the suite they were declared for.
INSTANTIATE_TEST_SUITE_P(Stores, ContentPostgresTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace velora::api
