#pragma once
// A real HTTP client for tests (libcurl): plain requests with an optional
// cookie jar, and a reader of server-sent event streams.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/http.hpp"

namespace velora::testing {

struct HttpResponse {
  int status = 0;
  http::Headers headers;  // case-insensitive lookup
  std::string body;
  std::string header(std::string_view name) const { return headers.get(name); }
};

struct HttpClientOptions {
  bool cookies = false;          // keep cookies across calls (in memory)
  bool followRedirects = false;  // 3xx answers are returned as they are by default
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// One connection-reusing client; calls are serialised. Paths are sent as
// given (no "." or ".." folding). Transport failures throw
// std::runtime_error.
class HttpClient {
 public:
  // baseURL such as "http://127.0.0.1:1234"; each call appends its path.
  explicit HttpClient(std::string baseURL, HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any method; a non-empty body is sent with its Content-Length (or with
  // chunked coding when headers carry "Transfer-Encoding: chunked").
  HttpResponse request(std::string_view method, std::string_view path, std::string_view body = {},
                       const http::Headers& headers = {});
  HttpResponse get(std::string_view path, const http::Headers& headers = {}) { return request("GET", path, {}, headers); }
  HttpResponse head(std::string_view path, const http::Headers& headers = {}) { return request("HEAD", path, {}, headers); }
  HttpResponse post(std::string_view path, std::string_view body, const http::Headers& headers = {}) {
    return request("POST", path, body, headers);
  }
  HttpResponse put(std::string_view path, std::string_view body, const http::Headers& headers = {}) {
    return request("PUT", path, body, headers);
  }
  HttpResponse patch(std::string_view path, std::string_view body, const http::Headers& headers = {}) {
    return request("PATCH", path, body, headers);
  }
  HttpResponse del(std::string_view path, const http::Headers& headers = {}) { return request("DELETE", path, {}, headers); }

  // The jar's value of a cookie (cookies option), if any.
  std::optional<std::string> cookie(std::string_view name);
  const std::string& baseURL() const { return base_; }

 private:
  struct Impl;
  std::string base_;
  HttpClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// Reads an event stream on a background thread. Events are queued as they
// arrive; next() takes them in order.
class SseReader {
 public:
  // url is the whole address ("http://127.0.0.1:1234/stream").
  explicit SseReader(std::string url, http::Headers headers = {});
  ~SseReader();  // disconnects
  SseReader(const SseReader&) = delete;
  SseReader& operator=(const SseReader&) = delete;

  // The answer's status once its head arrived; 0 when none came in time.
  int waitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  http::Headers headers();
  // The next event not yet taken; nothing when none arrives in time.
  std::optional<http::StreamEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next event with this name; events with other names are skipped.
  std::optional<http::StreamEvent> waitFor(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server ended the stream (or the transfer failed) in time.
  bool waitClosed(std::chrono::milliseconds timeout);
  // Everything the server sent in the body so far (an error answer's text).
  std::string body();
  // Closes the connection now.
  void disconnect();

 private:
  void run(std::string url, http::Headers headers);
  void feed(std::string_view bytes);

  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  bool headDone_ = false;
  http::Headers headers_;
  std::string body_, line_, event_, data_;
  bool haveData_ = false;
  std::deque<http::StreamEvent> events_;
  bool closed_ = false;
  bool stop_ = false;
  void* multi_ = nullptr;  // CURLM*, for the wake-up
  std::thread thread_;
};

}  // namespace velora::testing
