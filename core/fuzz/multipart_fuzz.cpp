// The multipart/form-data parser. The input's first line is the request's
// Content-Type, the rest its body; the body reaches the parser in pieces of
// changing sizes, so that delimiters fall across reads. Each input is parsed
// with small limits (files spill to temporary files early, limits are hit)
// and with the defaults. Temporary files never outlive their form.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/http.hpp"

namespace {

using namespace velora;
namespace fs = std::filesystem;

fs::path* tempDir = nullptr;

// Hands out the body in pieces of 1 to 64 bytes, and now and then all that
// is asked for.
class PieceBody final : public http::BodySource {
 public:
  explicit PieceBody(std::string_view data) : data_(data), state_(static_cast<std::uint32_t>(data.size()) * 2654435761u + 1) {}
  std::size_t read(char* buf, std::size_t n) override {
    state_ = state_ * 1103515245u + 12345u;
    std::size_t piece = (state_ >> 16) % 8 == 0 ? n : 1 + (state_ >> 8) % 64;
    std::size_t k = std::min({n, piece, data_.size() - pos_});
    if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
};

bool tempDirEmpty() { return fs::is_empty(*tempDir); }

void parseOnce(std::string_view contentType, std::string_view body, const http::MultipartLimits& limits) {
  http::Headers h;
  h.set("Content-Type", contentType);
  http::Request req("POST", "/upload", std::move(h), std::make_unique<PieceBody>(body));
  try {
    http::MultipartForm form = http::parseMultipart(req, limits);
    std::size_t fieldBytes = 0;
    for (const auto& [name, value] : form.fields()) {
      FUZZ_CHECK(value.size() <= limits.maxFieldSize);
      fieldBytes += name.size() + value.size();
      FUZZ_CHECK(form.hasValue(name));
    }
    FUZZ_CHECK(fieldBytes <= limits.maxFieldBytes);
    auto files = form.files();
    FUZZ_CHECK(form.fields().size() + files.size() <= limits.maxParts);
    for (const auto* f : files) {
      FUZZ_CHECK(f != nullptr);
      FUZZ_CHECK(f->filename().find('/') == std::string::npos);
      FUZZ_CHECK(form.file(f->fieldName()) != nullptr);
      if (!f->inMemory()) {
        FUZZ_CHECK(f->tempPath().parent_path() == *tempDir);
        FUZZ_CHECK(fs::is_regular_file(f->tempPath()));
      }
      auto reader = f->open();
      char buf[4096];
      std::uint64_t total = 0;
      while (std::size_t n = reader.read(buf, sizeof buf)) total += n;
      FUZZ_CHECK(total == f->size());
      reader.rewind();
      FUZZ_CHECK(f->size() == 0 || reader.read(buf, 1) == 1);
    }
  } catch (const http::MultipartError& e) {
    FUZZ_CHECK(std::string_view(e.what()).rfind("multipart: ", 0) == 0);
  }
  FUZZ_CHECK(tempDirEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/velora-fuzz-multipart.XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
  tempDir = new fs::path(tmpl);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(*tempDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view contentType = in.substr(0, nl);
  if (!contentType.empty() && contentType.back() == '\r') contentType.remove_suffix(1);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  http::MultipartLimits small;
  small.maxFieldSize = 64;
  small.maxFieldBytes = 256;
  small.fileMemoryThreshold = 16;
  small.maxMemory = 64;
  small.maxParts = 8;
  small.maxPartHeaderBytes = 256;
  small.tempDir = *tempDir;
  parseOnce(contentType, body, small);

  http::MultipartLimits defaults;
  defaults.tempDir = *tempDir;
  parseOnce(contentType, body, defaults);
  return 0;
}
