#include "httpclient/httpclient.hpp"

#include <array>
#include <cctype>
#include <exception>
#include <map>

#include <boost/url/parse.hpp>
#include <curl/curl.h>

namespace velora::httpclient {

// ---------------------------------------------------------------- headers

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (equalFold(it->first, name)) {
      if (!placed) {
        it->second = std::string(value);
        placed = true;
        ++it;
      } else {
        it = entries_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalFold(e.first, name); });
}

bool Headers::has(std::string_view name) const {
  for (const auto& e : entries_)
    if (equalFold(e.first, name)) return true;
  return false;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (equalFold(e.first, name)) return e.second;
  return std::nullopt;
}

std::string Headers::value(std::string_view name) const { return get(name).value_or(""); }

// ---------------------------------------------------------------- URLs

URLParts parseURL(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) throw URLError("httpclient: invalid URL " + redactURL(url) + ": " + r.error().message());
  const auto& u = *r;
  URLParts p;
  for (char c : u.scheme()) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.scheme != "http" && p.scheme != "https")
    throw URLError("httpclient: unsupported URL scheme \"" + std::string(u.scheme()) + "\" (only http and https)");
  if (!u.has_authority() || u.encoded_host().empty()) throw URLError("httpclient: URL without a host: " + redactURL(url));
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
    p.host.push_back('[');
    p.host.append(std::string_view(u.encoded_host_address()));
    p.host.push_back(']');
  } else {
    p.host = std::string(u.encoded_host());
  }
  if (u.has_port()) p.port = std::string(u.port());
  p.path = std::string(u.encoded_path());
  p.hasQuery = u.has_query();
  p.query = std::string(u.encoded_query());
  return p;
}

std::string redactURL(std::string_view url) {
  std::string_view s = url;
  if (auto h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
  if (auto q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  std::string out;
  auto scheme = s.find("://");
  std::size_t authStart = 0;
  if (scheme != std::string_view::npos) {
    out = std::string(s.substr(0, scheme + 3));
    authStart = scheme + 3;
  }
  auto pathStart = s.find('/', authStart);
  std::string_view authority = s.substr(authStart, pathStart == std::string_view::npos ? std::string_view::npos : pathStart - authStart);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  out += authority;
  if (pathStart != std::string_view::npos) out += s.substr(pathStart);
  return out;
}

// ---------------------------------------------------------------- cancellation

struct CancelToken::State {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> watchers;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled.exchange(true)) return;
  for (auto& [id, fn] : state_->watchers) fn();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(); }

std::uint64_t CancelToken::watch(std::function<void()> fn) const {
  std::lock_guard lock(state_->mu);
  auto id = state_->next++;
  if (state_->cancelled.load()) {
    fn();
    return id;
  }
  state_->watchers.emplace(id, std::move(fn));
  return id;
}

void CancelToken::unwatch(std::uint64_t id) const {
  std::lock_guard lock(state_->mu);
  state_->watchers.erase(id);
}

// ---------------------------------------------------------------- client

namespace {

std::once_flag curlInit;

struct Transfer {
  const CallOptions* call = nullptr;
  const CancelToken* token = nullptr;
  Response resp;
  std::size_t got = 0;
  bool headDelivered = false;
  bool stopped = false;  // stopped by the caller's callbacks or the cap
  std::exception_ptr failure;

  bool deliverHead() {
    if (headDelivered) return true;
    headDelivered = true;
    if (call->onHead) {
      try {
        if (!call->onHead(resp)) {
          stopped = true;
          return false;
        }
      } catch (...) {
        failure = std::current_exception();
        return false;
      }
    }
    return true;
  }
};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  std::string_view trimmed = trimSpace(line);
  if (trimmed.starts_with("HTTP/")) {
    // A new head (after a redirect or a 100 Continue) replaces the last.
    t->resp.headers = Headers{};
    t->resp.status = 0;
    auto sp = trimmed.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[i])); ++i)
        code = code * 10 + (trimmed[i] - '0');
      t->resp.status = code;
    }
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->resp.headers.add(trimSpace(trimmed.substr(0, colon)), trimSpace(trimmed.substr(colon + 1)));
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (t->token && t->token->cancelled()) return 0;
  if (!t->deliverHead()) return 0;
  std::string_view chunk(data, len);
  bool over = false;
  if (t->call->maxBody) {
    std::size_t room = *t->call->maxBody - t->got;
    if (chunk.size() > room) {
      chunk = chunk.substr(0, room);
      over = true;
    }
  }
  t->got += chunk.size();
  if (!chunk.empty()) {
    if (t->call->onData) {
      try {
        if (!t->call->onData(chunk)) {
          t->stopped = true;
          return 0;
        }
      } catch (...) {
        t->failure = std::current_exception();
        return 0;
      }
    } else {
      t->resp.body.append(chunk);
    }
  }
  if (over) {
    t->resp.truncated = true;
    t->stopped = true;
    return 0;
  }
  return len;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return (t->token && t->token->cancelled()) ? 1 : 0;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct Client::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Share*>(userp)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Share*>(userp)->locks[static_cast<std::size_t>(data)].unlock();
  }
  Share() {
    sh = curl_share_init();
    if (!sh) throw Error("httpclient: could not create a curl share handle");
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh); }
};

// One multi handle with one easy handle: the multi keeps the connection
// cache between calls, so a slot taken again reuses its open connections.
struct Client::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      throw Error("httpclient: could not create a curl handle");
    }
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

Client::Client(Options opts) : opts_(opts) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_ = std::make_unique<Share>();
}

Client::~Client() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

std::unique_ptr<Client::Slot> Client::takeSlot() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

void Client::giveBack(std::unique_ptr<Slot> slot) {
  curl_easy_reset(slot->easy);
  std::lock_guard lock(mu_);
  if (idle_.size() < 32) idle_.push_back(std::move(slot));
}

Response Client::send(const Request& req, const CallOptions& call) {
  URLParts parts = parseURL(req.url);
  const std::string where = req.method + " " + redactURL(req.url);

  // Header lines; a value with a line break would let it add headers of its own.
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list.get(), line.c_str());
    if (!n) throw Error("httpclient: out of memory");
    (void)list.release();
    list.reset(n);
  };
  std::string host = req.host;
  for (const auto& [name, value] : req.headers.entries()) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos)
      throw Error(where + ": invalid header name or value for \"" + (hasLineBreak(name) ? std::string("?") : name) + "\"");
    if (equalFold(name, "host")) {
      if (host.empty()) host = value;
      continue;
    }
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // The Host header always goes out as the signer saw it: the URL's host
  // with its port as written (curl would drop a written default port).
  if (host.empty()) host = parts.hostPort();
  if (hasLineBreak(host)) throw Error(where + ": invalid Host");
  append("Host: " + host);
  if (!req.headers.has("Expect")) append("Expect:");
  const bool withBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (withBody && !req.headers.has("Content-Type")) append("Content-Type:");

  auto slot = takeSlot();
  CURL* e = slot->easy;
  Transfer t;
  t.call = &call;
  t.token = call.cancel ? &*call.cancel : nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  const bool signedRequest = req.headers.has("Authorization") || req.headers.has("X-Amz-Security-Token");
  const bool follow = call.followRedirects.value_or(opts_.followRedirects) && !signedRequest;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  auto timeout = call.timeout.value_or(opts_.timeout);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  auto connectTimeout = opts_.connectTimeout.count() > 0 ? opts_.connectTimeout : std::chrono::milliseconds(30000);
  if (timeout.count() > 0 && timeout < connectTimeout) connectTimeout = timeout;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  std::uint64_t watchId = 0;
  CURLM* multi = slot->multi;
  if (t.token) watchId = t.token->watch([multi] { curl_multi_wakeup(multi); });

  CURLcode result = CURLE_OK;
  CURLMcode mc = curl_multi_add_handle(multi, e);
  if (mc != CURLM_OK) {
    if (t.token) t.token->unwatch(watchId);
    throw Error(where + ": " + curl_multi_strerror(mc));
  }
  bool done = false;
  while (!done) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (t.token && t.token->cancelled()) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, e);
  if (t.token) t.token->unwatch(watchId);
  giveBack(std::move(slot));

  if (t.failure) std::rethrow_exception(t.failure);
  if (!done) {
    if (t.token && t.token->cancelled()) throw CancelledError(where + ": request cancelled");
    throw Error(where + ": " + curl_multi_strerror(mc));
  }
  if (result == CURLE_OK || (t.stopped && result == CURLE_WRITE_ERROR)) {
    if (result == CURLE_OK && !t.headDelivered) {
      t.deliverHead();
      if (t.failure) std::rethrow_exception(t.failure);
    }
    return std::move(t.resp);
  }
  if (t.token && t.token->cancelled()) throw CancelledError(where + ": request cancelled");
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (result == CURLE_OPERATION_TIMEDOUT)
    throw TimeoutError(where + ": timed out (" + detail + ")");
  if (result == CURLE_UNSUPPORTED_PROTOCOL) throw URLError(where + ": " + detail);
  throw Error(where + ": " + detail);
}

}  // namespace velora::httpclient
