#pragma once
// The HTTP machinery of the server: requests, response writers, the router,
// event streams, multipart forms, the static file server and the listening
// server itself.
//
// Handlers are plain synchronous functions run on a worker pool; they may
// block. Beast and Asio stay inside this package's sources.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::http {

// JSON bodies are read whole up to this bound; larger ones are refused
// (413, with this bound in the text).
//
// The largest documents the server takes are programs, and the domain
// bounds what one scene may say but not how many scenes a program has: a
// scene in its fullest form (seq 30000, a duration such as 3599.75, "fade")
// is about 70 bytes, and each placement on it another 107 at most (slot
// 2500 of a 50 by 50 canvas, a "med_" ID of 16 hex digits, "blank", spans
// of 50, an audio slot). The titles and texts beside the scenes are bounded
// at a little over a kilobyte, and a canvas of 2500 slots is about 200 KB.
// So the bound is sized for the longest programs the server is built to
// save and play (30,000 scenes, 5.4 MB with one full placement each) with
// four full placements on every scene (a wall of four screens laid out in
// each): 30,000 x (70 + 4 x 107) bytes, about 15 MB, within 16 MiB. It also
// bounds what each body read ahead of its handler may hold of the server's
// body budget.
inline constexpr std::size_t kMaxJSONBody = 16 << 20;

// Header fields with case-insensitive names, in the order they were added.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value, "" if none
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string_view value);  // replaces all
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where a request body comes from (the connection, or memory in tests).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 at the end of the body. Throws on a broken connection.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // See Request::claimUploadShare.
  virtual bool claimUploadShare(std::string_view) { return true; }
};

// A request body that cannot be read as sent: one over the reader's bound
// (BodyTooLarge), or one whose framing on the wire is broken (a bad chunk).
// A handler reading a JSON body answers it like an undecodable body
// ("invalid JSON body"); one left uncaught is answered 413 (too large) or
// 400 by the frame, which then closes the connection.
struct BodyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown by Request::readBody when the body is larger than its bound.
struct BodyTooLarge : BodyError {
  BodyTooLarge() : BodyError("http: request body too large") {}
};

// Thrown by ResponseWriter::write/flush and body reads once the client's
// connection is gone (a body that ends before its declared length
// included). The frame lets it end the handler quietly.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("http: client connection lost") {}
};

// The connection's side of Request::onClientGone, supplied by the server.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  virtual void onGone(std::function<void()> notify) = 0;
  virtual bool gone() const = 0;
};

class Request {
 public:
  Request() = default;
  // Builds a request from its parts; the target is split into path and query.
  Request(std::string method, std::string target, Headers headers = {}, std::unique_ptr<BodySource> body = nullptr);
  // A request whose body is held in memory (tests, internal calls).
  static Request withBody(std::string method, std::string target, Headers headers, std::string body);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // as sent
  const std::string& path() const { return path_; }      // percent-decoded
  const std::string& rawPath() const { return rawPath_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // Replaces the path (stripPrefix); rawPath is its escaped form.
  void setPath(std::string path, std::string rawPath);
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }

  // A path parameter bound by the router ("{id}"), decoded; "" if none.
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);
  // The first value of a query parameter, decoded; "" if none.
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // The value of a cookie; nothing when absent.
  std::optional<std::string> cookie(std::string_view name) const;

  // Peer address as "ip:port" ("[v6]:port" for IPv6).
  const std::string& remoteAddr() const { return remoteAddr_; }
  void setRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }
  // The client's address, without a port: the one the server gave
  // (setClientAddress), else the host of remoteAddr. Behind a trusted proxy
  // it is the address its X-Forwarded-For names (ServerOptions::
  // trustedProxies); rate limits and shares per client key on it.
  std::string clientAddress() const;
  // proxiesJudged: the server has trusted proxies, so clientAddress is all
  // that X-Forwarded-For may be believed for (it is the peer's own address
  // when the peer is not one of them).
  void setClientAddress(std::string a, bool proxiesJudged) {
    clientAddr_ = std::move(a);
    proxiesJudged_ = proxiesJudged;
  }
  bool proxiesJudged() const { return proxiesJudged_; }
  bool tls() const { return tls_; }
  void setTLS(bool t) { tls_ = t; }
  // The Host header (or the target's authority).
  std::string host() const;
  // Content-Length when the client sent one.
  std::optional<std::uint64_t> contentLength() const;

  // The whole body, at most limit bytes. Read once. Throws BodyTooLarge
  // beyond the limit (at once when the declared Content-Length is larger),
  // BodyError for a body broken on the wire and ClientGone when the client
  // left; so a JSON handler maps BodyError (and json::InvalidBody) to
  // "invalid JSON body" and lets ClientGone pass.
  std::string readBody(std::size_t limit = kMaxJSONBody);
  // Streams the body, with no bound of its own: up to n bytes, 0 at its
  // end. Throws BodyError and ClientGone as readBody does.
  std::size_t readSome(char* buf, std::size_t n);
  // For a body streamed to its handler, once the caller's account is known
  // (after authentication): counts the upload's place against that
  // account's share of the places (ServerOptions::accountSharePercent).
  // False when the account holds its share already: the caller refuses the
  // request. True for every other request.
  bool claimUploadShare(std::string_view account) { return !body_ || body_->claimUploadShare(account); }
  void setBody(std::unique_ptr<BodySource> body) { body_ = std::move(body); }

  // For a handler that waits on something other than its client (work
  // shared with other requests): notify is called once, on another thread,
  // when the client's connection ends while the handler runs, or at once
  // when it has already ended; never after the handler has returned. A
  // later call replaces notify; an empty one stops the calls. The server
  // watches only requests whose body it has read whole; a client that sends
  // more bytes meanwhile (a pipelined request) is no longer watched, and a
  // request without a connection (tests, internal calls) never is. notify
  // must not take a lock held by a thread while it calls onClientGone.
  void onClientGone(std::function<void()> notify) {
    if (watch_) watch_->onGone(std::move(notify));
  }
  // Whether the client's connection was seen to end (once watched).
  bool clientGone() const { return watch_ && watch_->gone(); }
  void setClientWatch(std::shared_ptr<ClientWatch> w) { watch_ = std::move(w); }

 private:
  std::string method_, target_, path_, rawPath_, rawQuery_, authority_;
  std::vector<std::pair<std::string, std::string>> query_;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::string remoteAddr_;
  std::string clientAddr_;
  bool proxiesJudged_ = false;
  bool tls_ = false;
  std::unique_ptr<BodySource> body_;
  std::shared_ptr<ClientWatch> watch_;
};

// One event of a server-sent event stream.
struct StreamEvent {
  std::string name;
  std::string data;
};

// One event as a held stream writes it, encoded once and shared by every
// stream that carries it: the HTTP/1.1 chunk of "event: %s\ndata: %s\n\n"
// (size line, text, CRLF), with the text alone inside it for answers that
// are not chunked.
class EncodedEvent {
 public:
  // The event, shared. A small one and its bytes take one block from a
  // pool of them (given back when its last holder lets go), so that a
  // burst of publishes neither asks the heap for memory per event nor has
  // it grow and shrink with every burst.
  static std::shared_ptr<const EncodedEvent> make(std::string_view name, std::string_view data);
  EncodedEvent(std::string_view name, std::string_view data);
  EncodedEvent(const EncodedEvent&) = delete;
  EncodedEvent& operator=(const EncodedEvent&) = delete;
  std::string_view chunk() const { return std::string_view(bytes_, size_); }
  std::string_view text() const { return std::string_view(bytes_ + textAt_, size_ - textAt_ - 2); }
  std::string_view name() const { return std::string_view(bytes_ + textAt_ + 7, nameLen_); }
  std::string_view data() const {
    const std::size_t at = textAt_ + 7 + nameLen_ + 7;  // "event: ", the name, "\ndata: "
    return std::string_view(bytes_ + at, size_ - at - 4);  // "\n\n" and the CRLF after it
  }

 private:
  struct Block;  // a pooled event with its bytes
  // Writes the bytes into into (room enough, see make), or into owned_.
  EncodedEvent(std::string_view name, std::string_view data, char* into);

  // Small, so that a pooled event, its count and a small event's bytes
  // share the block's first two cache lines: what a publisher writes and a
  // stream's writer reads of it.
  std::unique_ptr<char[]> owned_;
  const char* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t nameLen_ = 0;
  std::uint8_t textAt_ = 0;  // the chunk's size line
};

using EncodedEventPtr = std::shared_ptr<const EncodedEvent>;

// A source of events for a held stream (a hub subscription). The connection
// reads it without holding a worker thread, through watch and take; the
// defaults of those two build on tryNext and notify, so that a source needs
// only the four below.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next queued event, if any; never blocks.
  virtual std::optional<StreamEvent> tryNext() = 0;
  // True once the source has ended and is drained.
  virtual bool done() = 0;
  // Calls wake (from any thread) once, when an event is queued or the
  // source ends; at once if one is already waiting.
  virtual void notify(std::function<void()> wake) = 0;
  // Called once when the stream ends (client left, shutdown): unsubscribe.
  virtual void close() = 0;

  // The wake of take, set once for the stream's life (before the first
  // take). It must not block nor call into the source.
  virtual void watch(std::function<void()> wake);
  // Appends up to max queued events to out and returns how many; never
  // blocks. When there is none and the source has not ended (see done), the
  // watch is armed: it runs once, from any thread, when an event is queued
  // or the source ends.
  virtual std::size_t take(std::vector<EncodedEventPtr>& out, std::size_t max);

 private:
  std::function<void()> watch_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes (status 200 first when none was written). Throws
  // ClientGone once the client has left.
  virtual void write(std::string_view data) = 0;
  virtual bool canFlush() const { return false; }
  // Sends what was written so far (chunked when no length is known).
  virtual void flush() {}
  // The status written, 0 before writeHeader or write.
  virtual int status() const = 0;
  // Hands the rest of the body to the connection: after the handler
  // returns, length bytes of the open file fd from offset follow what was
  // written, sent by the connection itself, so that no worker waits on a
  // slow client. Only for an answer with a body and a Content-Length. True:
  // the writer owns fd from now on (closes it) and the handler writes
  // nothing more; false (a writer that cannot): the caller keeps fd and
  // writes the bytes itself.
  virtual bool sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)fd, (void)offset, (void)length;
    return false;
  }
  // Hands the rest of an event stream to the connection: after the handler
  // returns, each event of the source is written as "event: %s\ndata: %s\n\n"
  // and flushed, with a "ping" (data {"t":<Unix seconds>}) every ping
  // interval (none when it is 0), until the client leaves (noticed at once),
  // the source is done or the server cuts the connection; then the source is
  // closed. A writer that cannot stream closes the source at once.
  virtual void forward(std::unique_ptr<EventSource> source, std::chrono::milliseconds ping) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Tries to answer a request at once, without blocking: true when it has
// answered, false when it declines, having written nothing (no status,
// header field or byte), so that the request can be handed on as if it had
// not been tried.
using InlineHandler = std::function<bool(ResponseWriter&, Request&)>;

// The end of an answer that a deferring handler (ServerOptions::tryDeferred)
// took and left open. Exactly one of its calls ends it, from any thread; a
// later call does nothing.
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  // The answer is in the writer the handler was given: it goes out.
  virtual void done() = 0;
  // h writes the answer on a worker, with the writer and request the
  // handler was given (the answer is still held whole), and it goes out
  // when h returns; an exception h lets out is answered as a handler's.
  virtual void onWorker(Handler h) = 0;
};

// Takes a request without blocking and ends its answer later through the
// DeferredAnswer (true), or declines having written nothing and read
// nothing of the body (false), so that the request goes on as if it had not
// been tried.
using DeferringHandler = std::function<bool(ResponseWriter&, Request&, const std::shared_ptr<DeferredAnswer>&)>;

// Server-sent event streams: the answer's headers and the event framing.
class EventStream {
 public:
  // Writes 200 with "Content-Type: text/event-stream", "Cache-Control:
  // no-cache", "Connection: keep-alive", "X-Accel-Buffering: no" and flushes.
  // Nothing (and nothing written) when the writer cannot flush.
  static std::optional<EventStream> open(ResponseWriter& w);
  // Writes "event: %s\ndata: %s\n\n" and flushes.
  void send(std::string_view event, std::string_view data);
  // See ResponseWriter::forward.
  void forward(std::unique_ptr<EventSource> source, std::chrono::milliseconds ping = std::chrono::seconds(20));

 private:
  explicit EventStream(ResponseWriter& w) : w_(&w) {}
  ResponseWriter* w_;
};

// Method-and-path patterns: "GET /api/v1/nodes/{id}", "/kiosk/" (subtree),
// "POST /x". A GET pattern also answers HEAD; the most specific pattern
// wins; path parameters are matched and decoded per segment (%2F stays inside
// its segment). No match: 404 "404 page not found"; a match only with other
// methods: 405 "Method Not Allowed" with "Allow".
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  // Throws std::logic_error for a malformed pattern or one registered twice.
  void handle(std::string_view pattern, Handler h);
  void serve(ResponseWriter& w, Request& r) const;
  // Gives the route of pattern (registered before with handle; else
  // std::logic_error) a try for tryServe, as ServerOptions::tryInline
  // runs it: one that answers at once without blocking, or declines.
  void handleInline(std::string_view pattern, InlineHandler h);
  // Hands the request, its path parameters bound, to the try of the route
  // that serve would run for it; false (nothing written) when that route
  // has none or serve would not run a route (404, 405, a redirect).
  bool tryServe(ResponseWriter& w, Request& r) const;
  // The same for a deferring handler of pattern, run by tryDefer as
  // ServerOptions::tryDeferred runs it.
  void handleDeferred(std::string_view pattern, DeferringHandler h);
  bool tryDefer(ResponseWriter& w, Request& r, const std::shared_ptr<DeferredAnswer>& d) const;
  // The patterns in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Why a request is turned down, the same for every generation of answers
// (CORE's JSON, the relay's plain text); refusalStatus is the status each is
// answered with.
enum class RefusalKind {
  BadInput,             // 400: what the caller sent cannot be used
  Unauthorized,         // 401: no key or token, or one that matches nothing
  Forbidden,            // 403: the caller may not do this
  NotFound,             // 404: there is nothing to give
  Conflict,             // 409: other records stand in the way
  TooLarge,             // 413: over a size bound
  TooMany,              // 429: over a rate or count limit
  Failed,               // 500: the server itself could not do it
  NotConfigured,        // 501: this server is not set up for it
  UpstreamUnreachable,  // 502: the peer asked on the caller's behalf gave no usable answer
  Unavailable,          // 503: not now: busy, or a store that cannot answer
};
int refusalStatus(RefusalKind kind);

// Plain-text error answer ("Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff"), body = message + "\n".
void plainError(ResponseWriter& w, std::string_view message, int status);
// The plain-text answer to a path that names nothing: 404 "404 page not
// found", as the router and serveFile give it.
void notFound(ResponseWriter& w);

// Serves one file: conditional requests (ETag, Last-Modified), a single
// byte range (206, 416), "Content-Type" from the name or the first 512 bytes
// unless already set. A missing file or a directory answers 404.
void serveFile(ResponseWriter& w, Request& r, const std::filesystem::path& file);

// The MIME type of data (its first 512 bytes matter) by its leading bytes;
// "text/plain; charset=utf-8" for text, else "application/octet-stream".
std::string detectContentType(std::string_view data);

// Serves files under root: a directory answers with its index.html, a
// directory without its "/" is redirected to it, conditional and range
// requests, content type by name or first bytes. The request's path (as
// given to this handler, already stripped of any prefix) can never leave
// root: "..", encoded slashes and NUL are refused.
Handler fileServer(std::filesystem::path root);
// Removes prefix from the request's path before calling h; 404 without it.
Handler stripPrefix(std::string prefix, Handler h);

// ---- multipart forms (multipart/form-data request bodies) ----

// Any failure to read a multipart form: a request that is not
// multipart/form-data, a missing or malformed boundary, a missing closing
// delimiter, a part header that is malformed or too long, too many parts, a
// text field over its bound, a body that ends early or is broken on the wire,
// or a temporary file that cannot be written. what() starts "multipart: ".
// Handlers answer it "invalid multipart form". A client that leaves midway
// is ClientGone instead.
struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MultipartLimits {
  // Text fields (parts without a file name) are held in memory: each value
  // at most maxFieldSize bytes, all names and values together at most
  // maxFieldBytes; a larger one is a MultipartError.
  std::size_t maxFieldSize = 1 << 20;
  std::size_t maxFieldBytes = 10 << 20;
  // A file part stays in memory while it is at most fileMemoryThreshold
  // bytes and the file parts held in memory (their headers included) stay
  // within maxMemory together; any other file part goes to a temporary file
  // (mode 0600) as it arrives. The size of a file is not bounded.
  std::size_t fileMemoryThreshold = 256 << 10;
  std::size_t maxMemory = 64 << 20;
  std::size_t maxParts = 1000;
  // The header lines of one part together.
  std::size_t maxPartHeaderBytes = 16 << 10;
  // Where temporary files go; empty: the system's temporary directory.
  std::filesystem::path tempDir;
};

// One file part of a form: a part whose Content-Disposition names a file.
class MultipartFile {
 public:
  // Reads the part's contents from the start; closed when destroyed.
  class Reader {
   public:
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    ~Reader();
    // Up to n bytes, 0 at the end. Throws std::system_error.
    std::size_t read(char* buf, std::size_t n);
    // Back to the start. Throws std::system_error.
    void rewind();
    void close();

   private:
    friend class MultipartFile;
    Reader() = default;
    int fd_ = -1;
    std::shared_ptr<const std::string> mem_;
    std::size_t pos_ = 0;
  };

  MultipartFile(const MultipartFile&) = delete;
  MultipartFile& operator=(const MultipartFile&) = delete;
  ~MultipartFile();  // removes the temporary file

  const std::string& fieldName() const { return fieldName_; }
  // The client's file name without its directories (its last "/"
  // element; "" for a name of slashes only).
  const std::string& filename() const { return filename_; }
  // The part's Content-Type, "" when it has none.
  std::string contentType() const { return headers_.get("Content-Type"); }
  const Headers& headers() const { return headers_; }
  std::uint64_t size() const { return size_; }
  bool inMemory() const { return tempPath_.empty(); }
  // The temporary file holding the contents; empty when held in memory.
  const std::filesystem::path& tempPath() const { return tempPath_; }
  // Throws std::system_error when the temporary file cannot be opened.
  Reader open() const;

 private:
  friend class MultipartParser;
  MultipartFile() = default;
  std::string fieldName_, filename_;
  Headers headers_;
  std::uint64_t size_ = 0;
  std::shared_ptr<const std::string> mem_;
  std::filesystem::path tempPath_;
};

// A parsed form. It owns the temporary files of its file parts and removes
// them when destroyed.
class MultipartForm {
 public:
  MultipartForm();
  ~MultipartForm();
  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;

  // The first value of a text field, "" if none.
  std::string value(std::string_view name) const;
  bool hasValue(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Text fields in the order they came.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // The first file part of that name; nullptr if none. Valid while the form lives.
  const MultipartFile* file(std::string_view name) const;
  std::vector<const MultipartFile*> files(std::string_view name) const;
  std::vector<const MultipartFile*> files() const;

 private:
  friend class MultipartParser;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<std::unique_ptr<MultipartFile>> files_;
};

// Reads the whole body of a multipart/form-data request through
// Request::readSome and stops after the closing delimiter (an epilogue is
// left unread). Parts without a form-data name are skipped; a part is a file
// when its Content-Disposition has a non-empty "filename". Throws
// MultipartError, or ClientGone when the client leaves; temporary files made
// so far are removed either way.
MultipartForm parseMultipart(Request& r, const MultipartLimits& limits = {});

// A failure to listen; what() reads like Go's net errors, for example
// "listen tcp :8080: bind: address already in use".
class ListenError : public std::system_error {
 public:
  ListenError(std::error_code ec, std::string message) : std::system_error(ec), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The addresses and networks of the proxies (balancers) in front of the
// server whose X-Forwarded-For it believes.
class TrustedProxies {
 public:
  // Comma-separated IPv4 and IPv6 addresses and networks in CIDR form
  // ("10.0.0.0/8, 127.0.0.1, fd00::/8"); blanks around entries and empty
  // entries are skipped. Throws std::invalid_argument naming the first entry
  // that does not read.
  static TrustedProxies parse(std::string_view list);
  bool empty() const { return nets_.empty(); }
  // Whether a bare address (as the server names a peer) is a trusted one.
  bool contains(std::string_view address) const;
  // The client address of a request that the trusted peer sent with these
  // X-Forwarded-For fields: the nearest entry that is not trusted (see the
  // definition for the entries that do not read and chains that are
  // trusted throughout).
  std::string clientOf(const std::string& peer, const std::vector<std::string>& forwardedFor) const;

  struct Address {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
  };

 private:
  struct Net {
    Address base;
    int bits = 0;
    bool holds(const Address& a) const;
  };
  bool trusts(const Address& a) const;
  std::vector<Net> nets_;
};

struct ServerOptions {
  std::string addr = ":8080";  // host:port; empty host listens on all
  Handler handler;
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  // A request body must keep arriving: this long without a byte of it ends
  // the request with 408 and closes the connection. Bodies of at most
  // kMaxJSONBody bytes (declared, or chunked and ending within it) are read
  // whole by the connection before the handler runs, so that a client that
  // stops sending holds no worker; a larger body is streamed to the
  // handler as it arrives.
  std::chrono::milliseconds bodyReadTimeout = std::chrono::seconds(30);
  // A body must also keep up a rate, so that bytes trickled in just inside
  // the deadline cannot hold it open without end: each bodyRateWindow of
  // waiting for it (the first one is its grace period) must bring at least
  // bodyMinRate bytes a second on average, or the body's end; else the
  // request ends with 408 and the connection closes. Only the time spent
  // waiting for the client counts, not a handler's time between its reads.
  // A bodyMinRate of 0 turns the rule off.
  std::size_t bodyMinRate = 1024;
  std::chrono::milliseconds bodyRateWindow = std::chrono::seconds(10);
  // The bodies read ahead of their handlers hold at most this many bytes
  // together, over all connections (the first 16 KiB of each body are not
  // counted, so small JSON bodies always get through). A body that would
  // need more is answered 503 and its connection closed: waiting would
  // keep the connection, and a client can try again once the bodies in
  // progress have ended.
  std::size_t bodyMemory = 256 << 20;
  // The bodies of one client address (Request::clientAddress) hold at most this
  // percentage of bodyMemory, and of the places of streamed bodies (at
  // least one), so that one client that trickles many bodies cannot take
  // them from the others; more is answered 429 and the connection closed.
  // 0 (or 100) gives no address a share of its own: for a server behind a
  // balancer, whose clients all have its address.
  int addressSharePercent = 25;
  // The uploads of one account hold at most this percentage of the places
  // of streamed bodies (at least one): see Request::claimUploadShare. 0 (or
  // 100): no share of its own.
  int accountSharePercent = 25;
  // Bodies larger than that are streamed to their handlers, each holding a
  // worker while it arrives: at most this many at once (0: a quarter of
  // the workers, at least one), so that slow uploads never take the
  // workers that other requests need. One more is answered 503 at once and
  // its connection closed.
  int streamedBodies = 0;
  // A keep-alive connection with no request this long after the last
  // answer is closed. Held event streams are not idle connections.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // An answer must keep going out: a client that takes no byte of it for
  // this long has its connection closed (and a handler still writing gets
  // ClientGone). Held event streams keep their own rule: one that falls
  // behind loses its oldest events.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // Answer bytes queued to clients but not yet taken by them, over all
  // connections. A handler that writes more than its connection's queue
  // holds (256 KiB) waits for its client to read; bytes queued past each
  // connection's first 64 KiB also count against this bound, and a
  // handler that would go over it waits its turn (first come, first
  // served) until clients read or the write time-out ends their
  // connections. One that finds no room for the write time-out has its
  // connection closed.
  std::size_t answerMemory = 64 << 20;
  // A single write larger than a connection's queue (256 KiB) that the
  // queue cannot take now goes, with everything the handler
  // writes after it, to an unlinked file in spillDir (the system's
  // temporary directory when empty), and the handler goes on at once: the
  // connection sends the file after the handler returns, as a file handed
  // over with sendFile. Answers whose head went out chunked, HEAD answers
  // and event streams are not spilled. spillDisk bounds the bytes of all
  // spilled answers at once (0: none are); when it is full a writer waits
  // for its client as above.
  std::filesystem::path spillDir;
  std::size_t spillDisk = std::size_t{1} << 30;
  // Open connections one client address (the socket's peer) may hold;
  // 0 for no cap. One more is answered a fixed 503 at once, without its
  // request being read, and closed. Trusted proxies are not capped.
  std::size_t connectionsPerAddress = 0;
  // The peers whose X-Forwarded-For names the client of each request they
  // send (Request::clientAddress): the address the shares of the body
  // memory and of the upload places count against, and the one handlers
  // see. Empty: every client is the socket's peer.
  TrustedProxies trustedProxies;
  int ioThreads = 0;    // 0: one per core
  int workerThreads = 0;  // most handler threads at once; 0: 256 (threads start on demand)
  // Requests this accepts are answered on the connection's own I/O thread
  // rather than on a worker, saving two thread hand-offs. Only for handlers
  // that never block (no store, no network, no waiting): their answer is
  // held whole and sent when they return, flush() sends nothing early, and
  // a request that carries a body always goes to a worker.
  std::function<bool(const Request&)> runInline;
  // For answers that are ready only at times (one held in a cache): tried
  // on the connection's own I/O thread for every request without a body
  // (nor "Expect: 100-continue") that runInline did not take. It answers
  // at once, never blocking (no store, disk or network, no lock held
  // across any of them), under the rules of runInline; or it declines
  // having written nothing, and the request goes to a worker and the
  // handler as any other, in its turn on the connection.
  InlineHandler tryInline;
  // For answers that wait on work done elsewhere without holding a worker
  // (writes that concurrent requests share): tried on the connection's own
  // I/O thread for every request that runInline and tryInline did not
  // answer, once its body (if any) has been read whole and none is to be
  // streamed. It never blocks; it declines (see DeferringHandler), and the
  // request goes to a worker and the handler as any other; or it takes the
  // request and its DeferredAnswer ends it later. The answer is held whole
  // and sent at that end, as runInline's; the connection reads nothing of
  // the next request meanwhile.
  DeferringHandler tryDeferred;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  // Binds and listens. Throws ListenError (a std::system_error) whose
  // what() reads like "listen tcp :8080: bind: address already in use".
  void listen();
  // The bound port (after listen).
  std::uint16_t port() const;
  // The bytes that bodies read ahead of their handlers now hold against
  // ServerOptions::bodyMemory.
  std::size_t bodyMemoryInUse() const;
  // The answer bytes now charged against ServerOptions::answerMemory.
  std::size_t answerMemoryInUse() const;
  // The bytes of spilled answers now on disk (ServerOptions::spillDisk).
  std::size_t spillDiskInUse() const;
  // Serves until shutdown; returns after shutdown has finished. Listens
  // first when listen() was not called.
  void serve();
  // Stops accepting, lets idle connections close and waits for active
  // requests (held event streams included) until the deadline; then cuts
  // what remains. Safe to call from any thread; later calls wait for the
  // first one to finish.
  void shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::http
