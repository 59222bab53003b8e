/*
 * Drives libcurl in two ways. HttpClient makes blocking requests one at a time on an easy handle
 * that it keeps, while SseReader runs a multi handle on its own thread until the transfer ends or
 * disconnect() stops it. Both turn raw header lines into a status and headers through
 * headerLine(). In SseReader the curl callbacks fill the shared state under mu_ and signal cv_, on
 * which the waiting methods sleep. run() sets closed_ as its last step, and that releases the
 * waiters.
 */
#include "testing/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace velora::testing {

namespace {

void globalInit() {
  // A function-local static is initialised once even when several threads arrive together, so
  // clients and readers built at the same moment share one curl_global_init.
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Reads one header line into status/headers; a status line starts afresh
// (interim 100 answers, followed redirects).
void headerLine(std::string_view line, int& status, http::Headers& headers) {
  line = trimLine(line);
  if (line.empty()) return;
  if (line.substr(0, 5) == "HTTP/") {
    headers = http::Headers();
    auto sp = line.find(' ');
    // "HTTP/1.1 204 No Content" gives 204, the three characters after the first space; a status
    // line without a space gives 0.
    status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.add(trimLine(line.substr(0, colon)), trimLine(line.substr(colon + 1)));
}

// Owns a header list. libcurl keeps just the pointer given to CURLOPT_HTTPHEADER, so the Slist has
// to outlive the transfer.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

void addHeaders(Slist& sl, const http::Headers& headers) {
  // curl takes "Name:" with nothing behind it as an order to leave that header out; "Name;" is its
  // form for sending an empty value.
  for (const auto& [k, v] : headers.all()) sl.add(v.empty() ? k + ";" : k + ": " + v);
}

// The state of one request, which lives on the stack of request() and reaches the callbacks as
// their user pointer. upload views the caller's body and uploaded counts the bytes curl has
// already taken.
struct Transfer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string_view upload;
  std::size_t uploaded = 0;
};

// The callbacks must report size * n bytes as taken; any other count makes curl abort the
// transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  headerLine(std::string_view(data, size * n), t->status, t->headers);
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

// For 40000 bytes and a large enough buffer the calls return 16384, 16384, 7232 and then 0, which
// tells curl that the upload is complete.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Small pieces, so that a chunked upload really comes in several chunks.
  size_t k = std::min({size * n, t->upload.size() - t->uploaded, static_cast<size_t>(16384)});
  std::memcpy(buf, t->upload.data() + t->uploaded, k);
  t->uploaded += k;
  return k;
}

}  // namespace

struct HttpClient::Impl {
  std::mutex mu;
  CURL* curl = nullptr;
  char err[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(std::string baseURL, HttpClientOptions opts)
    : base_(std::move(baseURL)), opts_(opts), impl_(std::make_unique<Impl>()) {
  globalInit();
  CURL* c = impl_->curl = curl_easy_init();
  if (!c) throw std::runtime_error("http client: curl_easy_init failed");
  // Options that hold for every call. The handle is never reset (that
  // would leak inside libcurl with the cookie engine on); each call sets
  // the options that change.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->err);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  // Setting a cookie file is what switches on curl's cookie engine, whose list cookie() reads.
  if (opts_.cookies) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
}

HttpClient::~HttpClient() { curl_easy_cleanup(impl_->curl); }

HttpResponse HttpClient::request(std::string_view method, std::string_view path, std::string_view body,
                                 const http::Headers& headers) {
  // Held for the whole transfer, since the handle, its options and the error buffer are shared by
  // all calls.
  std::lock_guard lk(impl_->mu);
  CURL* c = impl_->curl;
  Transfer t;
  std::string url = base_ + std::string(path);
  std::string m(method);
  // Cleared so that the error text below cannot be one left by an earlier call.
  impl_->err[0] = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Back to a plain GET, then the method's own settings.
  // (POSTFIELDS switches curl to POST, so HTTPGET comes last.)
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);

  bool chunked = headers.get("Transfer-Encoding") == "chunked";
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!(m == "GET" && body.empty())) {
    // A GET with a body also takes the POST settings, and CUSTOMREQUEST below puts its own method
    // name back. POST, PUT and PATCH take them even when the body is empty; a DELETE without a
    // body only has its name replaced.
    if (!body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (chunked) {
        t.upload = body;
        curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(c, CURLOPT_READDATA, &t);
      } else {
        // curl does not copy these bytes, so body must stay valid until the transfer returns. The
        // size is given because a string_view need not end in a null byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  Slist sl;
  addHeaders(sl, headers);
  // Without a type of its own, curl would label a POST body as application/x-www-form-urlencoded.
  if (!body.empty() && !headers.has("Content-Type")) sl.add("Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, sl.list);

  CURLcode rc = curl_easy_perform(c);
  // sl frees its list on leaving this function, also by the throw below, so the longer-lived
  // handle must drop the pointer first.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK)
    throw std::runtime_error(std::string("http client: ") + m + " " + url + ": " +
                             (impl_->err[0] ? impl_->err : curl_easy_strerror(rc)));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  HttpResponse r;
  r.status = static_cast<int>(code);
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  return r;
}

std::optional<std::string> HttpClient::cookie(std::string_view name) {
  std::lock_guard lk(impl_->mu);
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(impl_->curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return std::nullopt;
  std::optional<std::string> out;
  // Netscape format: domain, flag, path, secure, expiry, name, value (tabs).
  for (auto* p = list; p; p = p->next) {
    std::string_view line(p->data);
    std::string_view fields[7];
    int i = 0;
    // Cuts the line at its tabs. One with fewer than seven fields leaves i below 7 and is ignored.
    while (i < 7) {
      auto tab = line.find('\t');
      fields[i++] = line.substr(0, tab);
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    if (i == 7 && fields[5] == name) out = std::string(fields[6]);
  }
  curl_slist_free_all(list);
  return out;
}

// ---- SseReader ----

SseReader::SseReader(std::string url, http::Headers headers) {
  globalInit();
  thread_ = std::thread([this, url = std::move(url), headers = std::move(headers)]() mutable { run(std::move(url), std::move(headers)); });
}

SseReader::~SseReader() {
  // Must come before the join, which would otherwise last until the server ended the stream.
  disconnect();
  if (thread_.joinable()) thread_.join();
}

namespace {
// Lets plain curl callbacks reach the reader's private state: the two functions are lambdas made
// inside run(), which has that access.
struct SseContext {
  SseReader* reader;
  std::function<void(std::string_view)> onHeader;
  std::function<void(std::string_view)> onBody;
};
size_t sseHeader(char* data, size_t size, size_t n, void* user) {
  static_cast<SseContext*>(user)->onHeader(std::string_view(data, size * n));
  return size * n;
}
size_t sseBody(char* data, size_t size, size_t n, void* user) {
  static_cast<SseContext*>(user)->onBody(std::string_view(data, size * n));
  return size * n;
}
}  // namespace

void SseReader::run(std::string url, http::Headers headers) {
  CURL* c = curl_easy_init();
  CURLM* m = curl_multi_init();
  SseContext ctx{this,
                 [this](std::string_view line) {
                   std::lock_guard lk(mu_);
                   headerLine(line, status_, headers_);
                   // An empty line ends a head, but interim 1xx answers have heads too. After a
                   // 100 and then a 200, only the second sets headDone_, so waitStatus() answers
                   // 200.
                   if (trimLine(line).empty() && status_ >= 200) {
                     headDone_ = true;
                     cv_.notify_all();
                   }
                 },
                 [this](std::string_view bytes) { feed(bytes); }};
  Slist sl;
  addHeaders(sl, headers);
  if (!headers.has("Accept")) sl.add("Accept: text/event-stream");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, sl.list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, sseHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sseBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  curl_multi_add_handle(m, c);
  {
    // disconnect() may use the handle from here until multi_ is cleared under the same lock.
    // Clearing it before the cleanup keeps a wake-up from touching a freed handle.
    std::lock_guard lk(mu_);
    multi_ = m;
  }
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) break;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK || running == 0) break;
    // Sleeps until there is socket activity, a wake-up or a second has passed. A disconnect() just
    // after the stop_ check is not lost, because a pending wake-up makes this call return at once.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lk(mu_);
    multi_ = nullptr;
  }
  curl_multi_remove_handle(m, c);
  curl_easy_cleanup(c);  // closes the connection
  curl_multi_cleanup(m);
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Bytes may be split anywhere, so the partial line and the event being built are members that
// survive between calls. The lines "data: a", "data: b" and an empty one queue a single event
// "message" whose data is a and b joined by a newline.
void SseReader::feed(std::string_view bytes) {
  std::lock_guard lk(mu_);
  body_.append(bytes);
  for (char ch : bytes) {
    if (ch != '\n') {
      line_.push_back(ch);
      continue;
    }
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // An event name without data still makes an event, with empty data; an empty line after
      // nothing but comments makes none.
      if (haveData_ || !event_.empty()) {
        events_.push_back({event_.empty() ? "message" : event_, data_});
        cv_.notify_all();
      }
      event_.clear();
      data_.clear();
      haveData_ = false;
    } else if (line.front() != ':') {
      auto colon = line.find(':');
      std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "event") {
        event_ = std::string(value);
      } else if (field == "data") {
        // haveData_ rather than data_.empty() decides this, so that an empty first data line still
        // counts and gets its newline.
        if (haveData_) data_.push_back('\n');
        data_.append(value);
        haveData_ = true;
      }
    }
    line_.clear();
  }
}

int SseReader::waitStatus(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return headDone_ || closed_; });
  // A stream that closed before a full head arrived gives 0 even if status_ was already read.
  return headDone_ ? status_ : 0;
}

http::Headers SseReader::headers() {
  std::lock_guard lk(mu_);
  return headers_;
}

std::optional<http::StreamEvent> SseReader::next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return !events_.empty() || closed_; });
  // closed_ ends the wait but does not discard events: those still queued are handed out first.
  if (events_.empty()) return std::nullopt;
  auto ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

std::optional<http::StreamEvent> SseReader::waitFor(std::string_view name, std::chrono::milliseconds timeout) {
  // One deadline spans all skipped events. With 5000 ms, an unwanted event after 1200 ms leaves
  // about 3800 ms for the next wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto ev = next(left);
    if (!ev) return std::nullopt;
    if (ev->name == name) return ev;
  }
}

bool SseReader::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

std::string SseReader::body() {
  std::lock_guard lk(mu_);
  return body_;
}

void SseReader::disconnect() {
  std::lock_guard lk(mu_);
  stop_ = true;
  // Before run() has set multi_ there is nothing to wake; stop_ is enough, as the loop checks it
  // before its first transfer step.
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

}  // namespace velora::testing
