// The listening server: an io_context served by a few threads, one coroutine
// per connection, handlers on a worker pool, held event streams written by
// the connection itself.
//
// A connection's coroutine reads a request header, hands the request to a
// worker and waits. The handler's body reads are posted back to the
// connection's strand and waited for, so every socket operation happens on
// the strand. The handler's early writes (flushes) are queued for the
// coroutine, which sends them while the handler goes on; a handler that
// writes more than a connection's queue holds (kWriteAhead) waits for its
// client to read, and bytes queued past each connection's first
// kUnchargedAnswer count against one budget for the whole server, whose
// writers wait their turn for room; a single write larger than a queue
// that the queue cannot take now is spilled instead, with the rest of the
// answer, to an unlinked file (bounded over the server, see
// ServerOptions::spillDisk), and the handler goes on at once. When the
// handler returns, the coroutine writes what is left of the answer (a file
// the handler handed over or a spilled rest included), or takes over the event stream the handler
// forwarded, then drains an unread body and reads the next request. An
// answer that makes no progress for the write time-out ends its connection.
// A body of bounded size is read by the coroutine before the request goes
// to a worker, so that a client that stops sending holds no worker; the
// bytes those bodies hold count against one budget for the whole server.
// A larger body is streamed to its handler, and only a few of those run at
// once. Every body read has a deadline that moves with each byte that
// arrives, and a body must also keep up a minimum rate. A handler that
// waits on other work may ask to hear of its client leaving; the coroutine
// then watches the idle socket for its end while the handler runs.
//
// A request whose body is in hand may instead be taken by a deferred answer
// (ServerOptions::tryDeferred) on the connection's own thread: the coroutine
// then waits, holding no worker, until another thread ends the answer (or
// hands it to a worker), and sends it whole.
#include <pthread.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/body_budget.hpp"
#include "http/http.hpp"
#include "http/internal.hpp"
#include "http/worker_pool.hpp"
#include "http/write_budget.hpp"

namespace velora::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace detail {

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kResponseBuffer = 32 * 1024;  // answers up to this size get a Content-Length
constexpr std::size_t kMaxDrain = 256 * 1024;       // unread body bytes skipped to keep a connection
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
// A chunk's size line (its extensions included) that is longer is refused,
// whether it has ended or is still arriving; so is a last chunk whose
// trailer fields grow past kMaxTrailer before they end.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
constexpr std::size_t kMaxTrailer = 64 * 1024;
// Bytes a handler may have queued for the connection before its next write
// waits for them to go out.
constexpr std::size_t kWriteAhead = 256 * 1024;
// The first bytes queued on each connection are not charged to the
// server's answer budget: an answer that fits goes out whatever slow
// readers hold of the budget.
constexpr std::size_t kUnchargedAnswer = 64 * 1024;
constexpr std::size_t kFileChunk = 1 << 20;  // most file bytes sent in one step

// The request parser, with field sizes checked before Beast's field store
// sees them: it throws (rather than failing the parse) for a name or value
// of 64 KiB or more, which would end the connection without an answer.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
  void on_field_impl(bhttp::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                     error_code& ec) override {
    constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max() - 2;
    if (nameText.size() > kMaxField || value.size() > kMaxField) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions, error_code& ec) override {
    if (extensions.size() > kMaxChunkLine) ec = bhttp::error::bad_chunk_extension;
  }
};

// A failed body read that is the client's fault on the wire (a bad chunk),
// as opposed to a client that left or went silent.
bool isBodyFault(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
}

class Conn;
struct StreamWake;

// A lock for a few instructions between a publisher and an I/O thread: the
// one that waits spins, then yields, but never sleeps, so that the holder
// need not wake it (a wake that often cost the publisher its processor).
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < 128)
          pause();
        else
          std::this_thread::yield();
      }
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> flag_{false};
};

// The held streams of one I/O thread that have something to write. A hub
// publisher adds a connection from its own thread and posts one drain only
// when none is due, so that publishing to thousands of streams costs the
// publisher a short lock per stream rather than a post (and a thread wake)
// per stream. The drain runs on the I/O thread, the only thread that serves
// its context and so every connection's strand on it: it writes each
// stream's events itself (Conn::deliver), without waking its coroutine.
// After a drain that had work, the next one is due a tick later rather
// than at once: the streams that publishers add meanwhile wait for it
// without a post, and the thread sleeps in between instead of polling the
// list. A burst of publishes so wakes each I/O thread once a tick, and a
// lone event after a quiet tick is written at once.
//
// The list is shared with the watches of its streams, which a source may
// keep (and call) after the stream and even the server have gone: once
// closed, when its I/O thread has stopped, it takes nothing more.
//
// The list holds its streams' wakes by plain pointer, so that a publisher
// that lists one touches no count of it: a wake is freed only by the
// drain that follows its last holder's letting go (see retire), after the
// listings made before that, or at once when the list is closed.
class WakeList {
 public:
  explicit WakeList(asio::io_context& ioc) : ioc_(ioc), tick_(std::in_place, ioc) {}
  void add(StreamWake* w);
  // A wake without holders: freed by the next drain.
  static void retire(StreamWake* w);
  // With the I/O thread stopped, before its context goes.
  void close();

 private:
  void drain();
  // Under mu_: the drain is due, posted when it was not.
  void due();

  asio::io_context& ioc_;
  std::optional<asio::steady_timer> tick_;  // the next drain's, in a burst
  SpinLock mu_;
  std::vector<StreamWake*> pending_, retired_;
  bool due_ = false;  // a drain is posted or its tick set: adds post nothing
  bool closed_ = false;
  // The drain's own: the streams it serves, the wakes it frees and the
  // events of one write, kept so that a drain allocates nothing once warm.
  std::vector<StreamWake*> draining_, freeing_;
  std::vector<EncodedEventPtr> batch_;
};

// What a held stream's watch holds of it: the stream's wake list and its
// connection. The publisher that fires the watch lists it without touching
// the connection; the connection is read, and cleared when its stream ends,
// only on the list's I/O thread, where the drain runs. Its holders share it
// through a count kept apart from it, and the watch carries the list beside
// it (see Conn::stream), so that a publisher reads and writes nothing of it.
struct StreamWake {
  std::shared_ptr<WakeList> list;
  Conn* conn;
};

// One I/O thread's io_context. Connections are dealt out to them in turn, so
// a wake from a worker or a publisher reaches the one thread that owns the
// connection; with one context shared by every thread, each such post woke
// an idle thread and all of them contended for its one lock.
struct IoThread {
  IoThread() = default;
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() { wakes->close(); }
  asio::io_context ioc{1};
  std::shared_ptr<WakeList> wakes = std::make_shared<WakeList>(ioc);
};

// The cores this process may run on: its affinity, which a machine's core
// count overstates when the process is pinned to some of them (an I/O
// thread more than the cores then waits for one while it has work).
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Bodies streamed at once: the setting, or a quarter of the workers (at
// least one); never more than the workers.
int streamedMost(const ServerOptions& o, int workers) {
  return o.streamedBodies > 0 ? std::min(o.streamedBodies, workers) : std::max(1, workers / 4);
}
// percent of a budget of bytes (0: no share of its own), and of places (at
// least one place).
std::size_t share(std::size_t budget, int percent) {
  return percent <= 0 || percent >= 100 ? 0 : budget / 100 * static_cast<std::size_t>(percent);
}
int placesShare(int places, int percent) {
  return percent <= 0 || percent >= 100 ? 0 : std::max(1, places * percent / 100);
}

struct ServerCore {
  explicit ServerCore(ServerOptions o)
      : opts(std::move(o)),
        workers(opts.workerThreads > 0 ? opts.workerThreads : 256),
        bodyBudget(opts.bodyMemory, share(opts.bodyMemory, opts.addressSharePercent)),
        uploads(streamedMost(opts, workers), placesShare(streamedMost(opts, workers), opts.addressSharePercent),
                placesShare(streamedMost(opts, workers), opts.accountSharePercent)),
        answerBudget(opts.answerMemory),
        spillBudget(opts.spillDisk),
        addressCap(opts.connectionsPerAddress) {
    int n = opts.ioThreads > 0 ? opts.ioThreads : usableCores();
    for (int i = 0; i < n; ++i) io.push_back(std::make_unique<IoThread>());
  }
  ServerOptions opts;
  int workers = 0;
  BodyBudget bodyBudget;
  // Requests whose bodies their handlers stream, each on a worker.
  UploadSlots uploads;
  WriteBudget answerBudget;
  WriteBudget spillBudget;  // disk bytes of spilled answers
  AddressCap addressCap;
  std::vector<std::unique_ptr<IoThread>> io;
  std::atomic<std::size_t> nextIo{0};
  IoThread& nextIoThread() { return *io[nextIo.fetch_add(1, std::memory_order_relaxed) % io.size()]; }
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<WorkerPool> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> shutting{false};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool listening = false, serving = false, shutdownStarted = false, shutdownDone = false;
  std::uint16_t port = 0;

  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns.emplace(c.get(), c);
  }
  void remove(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<Conn>> snapshot() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<Conn>> out;
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
};

// How long a streamed body waits for a place before it is answered 503.
constexpr auto kStreamedWait = std::chrono::seconds(1);

// A blocking wait on the worker for an operation run on the strand.
struct SyncResult {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  std::size_t n = 0;
  void finish(error_code e, std::size_t k) {
    {
      std::lock_guard lk(m);
      ec = e;
      n = k;
      done = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }
};

// Bytes ready to go out: the head (status line and fields, or a chunk
// header), the body bytes, and a tail (chunk end, last chunk).
struct Pending {
  std::string head, body, tail;
  bool empty() const { return head.empty() && body.empty() && tail.empty(); }
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};

enum class Framing { None, Length, Chunked, Close };

bool isHttpError(const error_code& ec) { return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category(); }

std::string errnoText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void appendEvent(std::string& out, std::string_view name, std::string_view data, Framing framing) {
  std::string text = fmt::format("event: {}\ndata: {}\n\n", name, data);
  if (framing == Framing::Chunked)
    out += fmt::format("{:x}\r\n{}\r\n", text.size(), text);
  else
    out += text;
}

class Conn;

// The handler's response writer. Used by the worker while the handler runs,
// then by the connection's coroutine.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, ServerCore& core, bool head, unsigned version, bool keepAlive, bool inlined)
      : conn_(c), core_(core), head_(head), version_(version), keepAlive_(keepAlive), inline_(inlined) {}
  ~ConnWriter() override { dropFile(); }

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ != 0 || (status >= 100 && status < 200)) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }
  void write(std::string_view d) override;
  bool canFlush() const override { return !inline_; }
  void flush() override;
  int status() const override { return status_; }
  bool sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  void forward(std::unique_ptr<EventSource> source, std::chrono::milliseconds ping) override {
    if (spill_) {
      source->close();  // the answer's bytes are on disk already: no stream can follow them
      return;
    }
    if (source_) source_->close();
    source_ = std::move(source);
    ping_ = ping;
  }

  // The next bytes to send; final closes the body.
  Pending prepare(bool final);
  // After an uncaught exception in the handler: this answer, or a cut
  // connection once the head went out.
  void recover(int status = 500, std::string_view message = "internal error");

  bool bodyAllowed() const { return !head_ && status_ != 204 && status_ != 304; }

  Conn& conn_;
  ServerCore& core_;
  const bool head_;
  const unsigned version_;
  const bool keepAlive_;
  // Run on the connection's own thread: nothing is sent until the handler
  // returns, as a blocking write would wait on this very thread. (A
  // declined deferred try hands its untouched writer on to a worker.)
  bool inline_;
  Headers headers_;
  int status_ = 0;
  bool headerSent_ = false;
  Framing framing_ = Framing::None;
  std::string buf_;
  std::string sniff_;  // HEAD: the first bytes the handler wrote
  std::uint64_t headCount_ = 0;
  std::uint64_t declared_ = 0, sent_ = 0;
  bool mustClose_ = false;
  bool broken_ = false;  // the client is gone
  bool failed_ = false;  // the handler threw after the head went out
  std::unique_ptr<EventSource> source_;
  std::chrono::milliseconds ping_{0};
  // A file handed over with sendFile: sent by the connection after the
  // handler, behind what the handler wrote.
  int fileFd_ = -1;
  std::uint64_t fileOffset_ = 0, fileLength_ = 0;
  // The spilled rest of the answer (see ServerOptions::spillDisk); its
  // descriptor is fileFd_ once the handler has returned.
  std::unique_ptr<SpillFile> spill_;
  void dropFile() {
    if (spill_)
      spill_.reset();  // closes the file and gives back its disk charge
    else if (fileFd_ >= 0)
      ::close(fileFd_);
    fileFd_ = -1;
  }
  // After the handler: the spilled bytes become the file the connection
  // sends, with their length as the answer's when none was declared.
  void handOverSpill();

 private:
  void sendNow(bool final);
  // Spills d (and what is buffered before it) when the connection cannot
  // queue it now; false when it is written the usual way.
  bool spill(std::string_view d);
};

// Tells a handler that its client left (Request::onClientGone). The
// connection watches its socket for the end of the stream only once the
// handler asks, and stops when the handler returns.
class ConnWatch final : public ClientWatch, public std::enable_shared_from_this<ConnWatch> {
 public:
  explicit ConnWatch(std::weak_ptr<Conn> c) : conn_(std::move(c)) {}
  void onGone(std::function<void()> notify) override;
  bool gone() const override { return gone_; }

  // On the strand: the connection ended.
  void fire() {
    std::lock_guard lk(mu_);
    if (gone_ || ended_) return;
    gone_ = true;
    if (notify_) notify_();
  }
  // On the worker, once the handler has returned.
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    notify_ = nullptr;
  }

 private:
  std::weak_ptr<Conn> conn_;
  std::mutex mu_;
  std::function<void()> notify_;
  std::atomic<bool> gone_{false};
  bool ended_ = false, started_ = false;
};

class ConnBody;

struct Exchange {
  Exchange(Request r, Conn& c, ServerCore& core, bool head, unsigned version, bool keepAlive, bool inlined)
      : request(std::move(r)), writer(c, core, head, version, keepAlive, inlined) {}
  Request request;
  ConnWriter writer;
  UploadSlot slot;  // a streamed body's place, given back when the handler returns
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // peer: the socket peer's address (peerAddress), which the connection's
  // shares of the server's budgets count against unless it is a trusted
  // proxy; then each request's client does.
  Conn(ServerCore& core, tcp::socket s, std::shared_ptr<WakeList> wakes, std::string peer)
      : core_(core),
        sock_(std::move(s)),
        wakes_(std::move(wakes)),
        headerTimer_(sock_.get_executor()),
        bodyTimer_(sock_.get_executor()),
        writeTimer_(sock_.get_executor()),
        signal_(sock_.get_executor()),
        peer_(std::move(peer)),
        peerTrusted_(core_.opts.trustedProxies.contains(peer_)) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec && !peer_.empty())
      remote_ = peer_.find(':') != std::string::npos ? fmt::format("[{}]:{}", peer_, ep.port())
                                                      : fmt::format("{}:{}", peer_, ep.port());
  }

  ~Conn() {
    std::lock_guard lk(outMu_);
    releaseCharge(0);
  }

  asio::any_io_executor ex() { return sock_.get_executor(); }
  asio::awaitable<void> run();

  // On the I/O thread, from its wake list: a held stream's source has news
  // (see stream). batch is the caller's scratch.
  void deliver(std::vector<EncodedEventPtr>& batch);
  // On the I/O thread, a few streams ahead of deliver: starts to fetch what
  // deliver reads of the connection first, and then of its source.
  void prefetchStream() const {
    __builtin_prefetch(&held_);
    __builtin_prefetch(&closed_);
  }
  void prefetchSource() const {
    if (const EventSource* s = held_.get()) __builtin_prefetch(s);
  }

  // On the strand.
  void onShutdown() {
    if (state_ == State::Idle || (state_ == State::Header && buf_.size() == 0)) cut();
  }
  void cut() {
    closed_ = true;
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_both, ig);
    sock_.close(ig);
    headerTimer_.cancel();
    bodyTimer_.cancel();
    writeTimer_.cancel();
    signal_.cancel();
  }

  // Whether an unread rest of the request body will not be skipped after
  // the answer, so that the connection ends with it: the client still
  // waits for "100 Continue", or more than kMaxDrain bytes are declared to
  // follow. Read while no body read is in flight.
  bool bodyWillNotDrain() const {
    if (!parser_ || parser_->is_done()) return false;
    if (bodyBroken_ || (expectContinue_ && !sent100_)) return true;
    auto left = parser_->content_length_remaining();
    return !parser_->chunked() && left && *left > kMaxDrain;
  }

  // On the strand: watch the socket for the client's leaving on behalf of
  // the running handler's request (see ConnWatch), and stop it.
  void armWatch(const std::shared_ptr<ConnWatch>& w);
  void endWatch();

  // On the worker.
  std::size_t readBodySync(char* buf, std::size_t n);
  // Queues bytes of the answer for the connection to send; waits only while
  // more than kWriteAhead bytes are queued. Throws ClientGone once the
  // connection is gone or a queued write failed.
  void queueWrite(Pending p);
  void runHandler(Exchange& ex);
  // On the strand: ServerOptions::tryInline; true when it answered (or
  // failed, answered as a handler's failure).
  bool runTry(Exchange& ex);
  // In a catch block: answers the exception the handler let out.
  void handlerFailed(Exchange& ex);
  // From any thread: a deferred answer has ended (see runDeferred), or was
  // dropped without an end.
  void deferredEnded();
  void deferredDropped(std::shared_ptr<Exchange> ex);
  // On a worker: h writes the deferred answer of ex.
  void runDeferredOnWorker(const Handler& h, Exchange& ex);

  std::atomic<bool> closed_{false};
  std::atomic<bool> responseStarted_{false};
  // Bytes the connection's queue takes now without its writer waiting.
  std::size_t queueRoom();
  const std::string& remote() const { return remote_; }
  const std::string& peer() const { return peer_; }
  bool peerTrusted() const { return peerTrusted_; }
  // The connection as a log line names one of its requests: its client
  // and, when a trusted proxy forwarded it, the proxy's end too.
  std::string servedTo(const Request& r) const {
    std::string client = r.clientAddress();
    return client == peer_ ? remote_ : client + " (via " + remote_ + ")";
  }

 private:
  enum class State { Idle, Header, Active };

  asio::awaitable<void> readOp(std::shared_ptr<Conn> self, std::shared_ptr<SyncResult> res, char* buf, std::size_t n);
  asio::awaitable<error_code> readBodyStep(char* buf, std::size_t n, std::size_t& got);
  asio::awaitable<error_code> parseSome();
  bool chunkLineTooLong() const;
  // The body's rate rule (see ServerOptions::bodyMinRate).
  void startBody();
  bool rateRuled() const { return core_.opts.bodyMinRate > 0 && core_.opts.bodyRateWindow.count() > 0; }
  bool windowMet() const;
  void nextWindow();
  void armBodyTimer(std::uint64_t gen, Clock::time_point idleAt);
  void onBodyTimer(std::uint64_t gen, Clock::time_point idleAt);
  struct Preread {
    HeldBody data;
    BodyHold hold;  // what data holds of the body budget
    BodyBudget::Take refusal = BodyBudget::Take::ok;  // why the budget refused more
    error_code ec;
  };
  asio::awaitable<Preread> preread();
  asio::awaitable<error_code> send100();
  // The next queued write; nothing when the queue is empty or has failed.
  std::optional<Pending> popQueued();
  void queuedWritten(std::size_t n, const error_code& ec);
  // Under outMu_: gives back what the queue's charge holds beyond what
  // queued bytes need.
  void releaseCharge(std::size_t queued);
  bool queueFailed();
  // Sends the file a handler handed over (see ResponseWriter::sendFile).
  asio::awaitable<error_code> sendFileBody(ConnWriter& w);
  asio::awaitable<error_code> writePending(Pending& p);
  // The write time-out's clock: started and stopped around each write of
  // an answer, moved on by each byte that goes out.
  void writeBegun();
  void writeProgressed() { lastWrite_ = Clock::now(); }
  void writeEnded() { writing_ = false; }
  void armWriteTimer();
  asio::awaitable<void> writeSimple(int status, std::string_view body);
  // The steps of one exchange in run(); a step that answers false (or
  // nothing) has ended the connection's requests, having written the
  // refusal it owes the client.
  // The idle wait between requests, up to the first byte of the next one.
  asio::awaitable<bool> awaitNextRequest();
  // The request's header, within the header time-out.
  asio::awaitable<bool> readHeader();
  // The request of the header when the server takes it: target, Host,
  // framing and expectation checked.
  struct Incoming {
    Request req;
    ConnBody* body;  // the request's body reader, owned by req
  };
  asio::awaitable<std::optional<Incoming>> acceptRequest();
  // A body of JSON size read ahead into the reader, and a place taken for
  // one the handler streams.
  asio::awaitable<bool> readBodyAhead(ConnBody& body, UploadSlot& slot);
  // Runs the handler on a worker and sends what it queues, in order, until
  // it returns.
  asio::awaitable<void> runOnWorker(const std::shared_ptr<Exchange>& exch);
  // ServerOptions::tryDeferred: false when it declined; else returns once
  // the answer has ended.
  asio::awaitable<bool> runDeferred(const std::shared_ptr<Exchange>& exch);
  asio::awaitable<bool> finish(Exchange& ex, bool keepAlive);
  asio::awaitable<bool> drain(std::size_t limit);
  asio::awaitable<void> stream(std::unique_ptr<EventSource> src, std::chrono::milliseconds ping, Framing framing);
  asio::awaitable<void> closeOut();
  void startProbe();

  ServerCore& core_;
  tcp::socket sock_;
  // stream phase: the source is held here so that deliver can read it
  // while the coroutine waits (parked_); what the socket did not take of
  // deliver's write waits in backlog_ (the first backlogSkip_ bytes went).
  // Kept beside the socket, so that a delivery to a stream that has been
  // quiet touches few of its connection's cache lines.
  bool streaming_ = false, gone_ = false, parked_ = false, chunked_ = false;
  std::unique_ptr<EventSource> held_;
  std::vector<EncodedEventPtr> backlog_;
  std::size_t backlogSkip_ = 0;
  std::chrono::milliseconds streamPing_{0};  // and the ping and framing of held_, from finish to stream
  Framing streamFraming_ = Framing::None;
  std::shared_ptr<WakeList> wakes_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  asio::steady_timer headerTimer_;  // the header's time-out, and the idle one between requests
  asio::steady_timer bodyTimer_;    // the current body read's deadline
  asio::steady_timer writeTimer_;   // the current answer write's deadline
  Clock::time_point lastWrite_{};
  bool writing_ = false, writeTimerArmed_ = false, writeTimedOut_ = false;
  // Answer bytes from the worker, sent by the coroutine in order.
  std::mutex outMu_;
  std::condition_variable outCv_;
  // A list holds nothing while empty, as it is between a connection's
  // answers and for a held stream's whole life.
  std::list<Pending> outQueue_;
  std::size_t outBytes_ = 0;  // queued or being written
  std::size_t outCharged_ = 0;  // of them, what is charged to the server's answer budget
  bool outFailed_ = false;
  std::uint64_t bodyGen_ = 0;
  bool bodyTimedOut_ = false;  // the idle deadline passed, or the body fell below its rate
  // The rate rule counts only the time spent waiting for body bytes: how
  // much of it has passed (up to stepStart_, when the current wait began
  // or was last counted), when the current window ends in that time, and
  // the body bytes the window has brought.
  Clock::time_point stepStart_;
  Clock::duration bodyWaited_{}, windowEnd_{};
  std::uint64_t windowBytes_ = 0;
  asio::steady_timer signal_;  // woken by the handler's end and by stream events
  std::string peer_;    // the socket peer's address
  std::string remote_;  // and its port, as the logs name the connection
  bool peerTrusted_ = false;  // a trusted proxy (ServerOptions::trustedProxies)
  std::string client_;  // the current request's client (Request::clientAddress)
  State state_ = State::Idle;
  std::uint64_t headerGen_ = 0;
  bool handlerDone_ = false;
  bool deferredDone_ = false;  // the deferred answer being waited for has ended
  bool slotReady_ = false;  // a streamed body's wait for a place has been granted
  bool expectContinue_ = false;
  bool sent100_ = false;
  bool bodyBroken_ = false;  // the body read before the handler ended in a wire error
  std::array<char, 16> probe_{};
  // the running handler's client watch
  std::shared_ptr<ConnWatch> watch_;
  bool watchArmed_ = false;
  // Ends the watch's wait alone: a queued write may be in flight beside it.
  asio::cancellation_signal watchCancel_;
};

void ConnWatch::onGone(std::function<void()> notify) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    notify_ = std::move(notify);
    if (!notify_) return;
    if (gone_) {
      auto once = std::move(notify_);
      once();
      return;
    }
    if (started_) return;
    started_ = true;
    c = conn_.lock();
  }
  if (!c) {
    fire();
    return;
  }
  asio::post(c->ex(), [c, self = shared_from_this()] { c->armWatch(self); });
}

void Conn::armWatch(const std::shared_ptr<ConnWatch>& w) {
  if (w != watch_) return;  // the handler has returned
  if (closed_ || !sock_.is_open()) {
    w->fire();
    return;
  }
  watchArmed_ = true;
  sock_.async_wait(tcp::socket::wait_read, asio::bind_cancellation_slot(watchCancel_.slot(), [c = shared_from_this(), w](error_code ec) {
    if (w != c->watch_) return;
    c->watchArmed_ = false;
    if (ec) {
      w->fire();  // cut by the server, or a socket error
      return;
    }
    // Readable without a read posted: the end of the stream, a reset, or
    // the client's next request.
    char b;
    ssize_t n = ::recv(c->sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      w->fire();
    } else if (n < 0) {
      c->armWatch(w);
    }
    // n > 0: bytes of a next request wait in the socket; it stays unread.
  }));
}

void Conn::endWatch() {
  watch_.reset();
  if (watchArmed_) {
    watchArmed_ = false;
    watchCancel_.emit(asio::cancellation_type::all);
  }
}

// ---- ConnWriter ----

void ConnWriter::write(std::string_view d) {
  if (broken_) throw ClientGone();
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed()) {
    if (head_ && !headerSent_) {
      headCount_ += d.size();
      if (sniff_.size() < 512) sniff_.append(d.substr(0, 512 - sniff_.size()));
      if (headCount_ > kResponseBuffer && !inline_) sendNow(false);
    }
    return;
  }
  if (inline_) {
    buf_.append(d);
    return;
  }
  if (spill(d)) return;
  // A large write goes out piece by piece, each queued once the
  // connection has room for it: the writer never holds more than a
  // piece of it.
  while (!d.empty()) {
    std::size_t room = buf_.size() < kResponseBuffer ? kResponseBuffer - buf_.size() : 0;
    std::size_t take = std::min(d.size(), room);
    buf_.append(d.substr(0, take));
    d.remove_prefix(take);
    if (buf_.size() >= kResponseBuffer) sendNow(false);
  }
}

void ConnWriter::flush() {
  if (broken_) throw ClientGone();
  if (status_ == 0) writeHeader(200);
  if (!inline_ && !spill_) sendNow(false);  // spilled bytes go out after the handler
}

bool ConnWriter::spill(std::string_view d) {
  const auto deadline = [&] { return Clock::now() + core_.opts.writeTimeout; };
  const auto gone = [this] { return conn_.closed_.load(); };
  if (spill_) {
    bool ok = false;
    try {
      ok = spill_->append(d, {}, deadline(), gone);
    } catch (const std::system_error& e) {
      spdlog::error("http: connection {}: the spilled answer cannot be written: {}; closing it", conn_.remote(), e.what());
    }
    if (!ok) {
      if (!conn_.closed_)
        spdlog::warn("http: connection {}: no room for its spilled answer for {}ms; closing it", conn_.remote(),
                     core_.opts.writeTimeout.count());
      broken_ = true;
      mustClose_ = true;
      asio::post(conn_.ex(), [c = conn_.shared_from_this()] { c->cut(); });
      throw ClientGone();
    }
    return true;
  }
  // Writes no larger than a queue (answers streamed piece by piece),
  // answers already going out chunked and a queue with room keep to the
  // usual path: the writer holds at most what one queue holds.
  if (d.size() <= kWriteAhead || core_.opts.spillDisk == 0) return false;
  if (headerSent_ && framing_ != Framing::Length) return false;
  if (buf_.size() + d.size() <= conn_.queueRoom()) return false;
  auto f = SpillFile::open(core_.spillBudget, core_.opts.spillDir);
  if (!f) {
    spdlog::warn("http: connection {}: no spill file can be made in {}: {}; the handler waits for its client",
                 conn_.remote(), core_.opts.spillDir.empty() ? std::string("the temporary directory") : core_.opts.spillDir.string(),
                 std::strerror(errno));
    return false;
  }
  try {
    // The bound full: no wait here, the handler waits for its client instead.
    if (!f->append(buf_, d, Clock::now(), nullptr)) return false;
  } catch (const std::system_error& e) {
    spdlog::warn("http: connection {}: the answer cannot be spilled: {}; the handler waits for its client", conn_.remote(),
                 e.what());
    return false;
  }
  buf_.clear();
  buf_.shrink_to_fit();
  spill_ = std::move(f);
  return true;
}

void ConnWriter::handOverSpill() {
  if (!spill_) return;
  if (!headerSent_ && !headers_.has("Content-Length")) headers_.set("Content-Length", std::to_string(spill_->size()));
  fileFd_ = spill_->fd();
  fileOffset_ = 0;
  fileLength_ = spill_->size();
}

void ConnWriter::sendNow(bool final) {
  Pending p = prepare(final);
  if (p.empty()) return;
  try {
    conn_.queueWrite(std::move(p));
  } catch (...) {
    broken_ = true;
    mustClose_ = true;
    throw;
  }
}

bool ConnWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (inline_ || broken_ || fileFd_ >= 0 || spill_ || fd < 0) return false;
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed() || !headers_.has("Content-Length")) return false;
  fileFd_ = fd;
  fileOffset_ = offset;
  fileLength_ = length;
  return true;
}

Pending ConnWriter::prepare(bool final) {
  Pending p;
  if (!headerSent_) {
    if (status_ == 0) status_ = 200;
    headers_.del("Transfer-Encoding");
    std::optional<std::uint64_t> cl;
    if (headers_.has("Content-Length")) {
      std::string v(trim(headers_.get("Content-Length")));
      std::uint64_t n = 0;
      bool ok = !v.empty() && v.size() < 20;
      for (char c : v) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok)
        cl = n;
      else
        headers_.del("Content-Length");
    }
    bool statusHasBody = status_ != 204 && status_ != 304;
    if (statusHasBody && !headers_.has("Content-Type") && trim(headers_.get("Content-Encoding")).empty()) {
      std::string_view sample = head_ ? std::string_view(sniff_) : std::string_view(buf_);
      if (!sample.empty()) headers_.set("Content-Type", detectContentType(sample));
    }
    if (!statusHasBody) {
      framing_ = Framing::None;
      if (status_ == 204) headers_.del("Content-Length");
    } else if (head_) {
      framing_ = Framing::None;
      if (final && !cl && headCount_ > 0) headers_.set("Content-Length", std::to_string(headCount_));
    } else if (cl) {
      framing_ = Framing::Length;
      declared_ = *cl;
    } else if (final) {
      framing_ = Framing::Length;
      declared_ = buf_.size();
      headers_.set("Content-Length", std::to_string(buf_.size()));
    } else if (version_ >= 11) {
      framing_ = Framing::Chunked;
      headers_.set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::Close;
      mustClose_ = true;
    }
    if (iequals(trim(headers_.get("Connection")), "close")) mustClose_ = true;
    if (conn_.bodyWillNotDrain()) mustClose_ = true;
    if (mustClose_ || !keepAlive_ || core_.shutting) {
      mustClose_ = true;
      if (!headers_.has("Connection")) headers_.set("Connection", "close");
    } else if (version_ < 11 && !headers_.has("Connection")) {
      headers_.set("Connection", "keep-alive");
    }
    if (!headers_.has("Date")) headers_.set("Date", httpDate(std::time(nullptr)));

    std::string& h = p.head;
    h.reserve(256);
    h += fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
    for (const auto& [k, v] : headers_.all()) {
      if (!validHeaderName(k)) continue;
      h += k;
      h += ": ";
      for (char c : v) h.push_back(c == '\r' || c == '\n' ? ' ' : c);
      h += "\r\n";
    }
    h += "\r\n";
    headerSent_ = true;
    conn_.responseStarted_ = true;
  }
  if (!buf_.empty() && framing_ == Framing::Length) {
    std::uint64_t room = declared_ > sent_ ? declared_ - sent_ : 0;
    if (buf_.size() > room) {
      buf_.resize(static_cast<std::size_t>(room));  // more than the declared length: dropped
      mustClose_ = true;
    }
  }
  if (!buf_.empty()) {
    if (framing_ == Framing::Chunked) {
      p.head += fmt::format("{:x}\r\n", buf_.size());
      p.tail = "\r\n";
    }
    sent_ += buf_.size();
    p.body.swap(buf_);
  }
  if (final && !failed_) {
    if (framing_ == Framing::Chunked) p.tail += "0\r\n\r\n";
    if (framing_ == Framing::Length && sent_ < declared_) mustClose_ = true;
  }
  return p;
}

void ConnWriter::recover(int status, std::string_view message) {
  if (source_) {
    source_->close();
    source_.reset();
  }
  dropFile();
  if (headerSent_) {
    failed_ = true;
    mustClose_ = true;
    return;
  }
  headers_ = Headers();
  buf_.clear();
  sniff_.clear();
  headCount_ = 0;
  status_ = 0;
  try {
    plainError(*this, message, status);
  } catch (...) {
    broken_ = true;
  }
}

// ---- worker side of a connection ----

class ConnBody final : public BodySource {
 public:
  explicit ConnBody(Conn& c) : conn_(c) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (!prefix_.drained()) {
      std::size_t k = prefix_.read(buf, n, hold_);
      if (prefix_.drained()) {
        prefix_ = HeldBody();
        hold_.reset();
      }
      if (k > 0) return k;
    }
    if (!fault_.empty()) throw BodyError(fault_);
    return done_ ? 0 : conn_.readBodySync(buf, n);
  }
  bool claimUploadShare(std::string_view account) override {
    return !slot_ || slot_->claimAccount(std::string(account));
  }
  // The whole body has been read with the header (there is none).
  void markDone() { done_ = true; }
  // Whether every byte of the body is here, so that reading it never waits.
  bool whole() const { return done_ && fault_.empty(); }
  // The body's first bytes, read by the connection before the handler ran:
  // the whole body when complete, else the rest follows from the
  // connection; fault is the error the bytes ended with ("" for none).
  // hold is what data holds of the body budget, given back with it.
  void preload(HeldBody data, BodyHold hold, bool complete, std::string fault) {
    prefix_ = std::move(data);
    hold_ = std::move(hold);
    done_ = complete;
    fault_ = std::move(fault);
  }
  // The place the streamed body holds, kept by the exchange.
  void setSlot(UploadSlot* s) { slot_ = s; }

 private:
  Conn& conn_;
  bool done_ = false;
  HeldBody prefix_;
  BodyHold hold_;
  std::string fault_;
  UploadSlot* slot_ = nullptr;
};

std::size_t Conn::readBodySync(char* buf, std::size_t n) {
  if (n == 0) return 0;
  auto res = std::make_shared<SyncResult>();
  asio::co_spawn(ex(), readOp(shared_from_this(), res, buf, n), asio::detached);
  res->wait();
  if (res->ec) {
    // A body that stopped arriving was answered 408 by the connection.
    if (isBodyFault(res->ec)) throw BodyError("http: malformed request body: " + res->ec.message());
    throw ClientGone();
  }
  return res->n;
}

void Conn::queueWrite(Pending p) {
  if (closed_) throw ClientGone();
  const std::size_t n = p.size();
  bool wake = false;
  {
    std::unique_lock lk(outMu_);
    outCv_.wait(lk, [&] { return outFailed_ || outBytes_ < kWriteAhead; });
    if (outFailed_) throw ClientGone();
    // What the queue will hold past its uncharged part is taken from the
    // server's budget first, waiting (without the queue's lock) for room.
    const std::size_t after = outBytes_ + n;
    const std::size_t charge = after > kUnchargedAnswer ? after - kUnchargedAnswer : 0;
    if (charge > outCharged_) {
      const std::size_t need = charge - outCharged_;
      lk.unlock();
      const auto deadline = Clock::now() + core_.opts.writeTimeout;
      if (!core_.answerBudget.take(need, deadline, [this] { return closed_.load(); })) {
        if (!closed_) {
          spdlog::warn("http: connection {}: no room among the answers queued to clients for {}ms; closing it", remote_,
                       core_.opts.writeTimeout.count());
          asio::post(ex(), [self = shared_from_this()] { self->cut(); });
        }
        throw ClientGone();
      }
      lk.lock();
      outCharged_ += need;
      if (outFailed_) {
        releaseCharge(0);
        throw ClientGone();
      }
    }
    wake = outQueue_.empty();
    outQueue_.push_back(std::move(p));
    outBytes_ += n;
  }
  // The coroutine looks at the queue again after each write, so only a
  // queue that was empty needs it woken.
  if (wake) asio::post(ex(), [self = shared_from_this()] { self->signal_.cancel(); });
}

void Conn::runHandler(Exchange& ex) {
  if (closed_) return;
  try {
    if (core_.opts.handler)
      core_.opts.handler(ex.writer, ex.request);
    else
      plainError(ex.writer, "404 page not found", 404);
  } catch (...) {
    handlerFailed(ex);
  }
}

bool Conn::runTry(Exchange& ex) {
  try {
    return core_.opts.tryInline(ex.writer, ex.request);
  } catch (...) {
    handlerFailed(ex);  // answered: a try that fails midway may have written
    return true;
  }
}

void Conn::handlerFailed(Exchange& ex) {
  try {
    throw;
  } catch (const ClientGone&) {
    ex.writer.broken_ = true;
    ex.writer.mustClose_ = true;
  } catch (const BodyError& e) {
    // The client's fault, not the handler's: answered, not logged. The rest
    // of the body is not read, so the connection ends.
    ex.writer.mustClose_ = true;
    if (dynamic_cast<const BodyTooLarge*>(&e))
      ex.writer.recover(413, "413 Request Entity Too Large");
    else
      ex.writer.recover(400, "400 Bad Request");
  } catch (const std::exception& e) {
    spdlog::error("http: uncaught exception serving {}: {}", servedTo(ex.request), e.what());
    ex.writer.recover();
  } catch (...) {
    spdlog::error("http: uncaught exception serving {}: unknown exception", servedTo(ex.request));
    ex.writer.recover();
  }
}

// The end of a deferred answer: holds the connection and the exchange until
// it is called, then hands them on (to the strand, or to a worker first).
class ConnDeferred final : public DeferredAnswer {
 public:
  ConnDeferred(std::shared_ptr<Conn> c, std::shared_ptr<Exchange> ex, WorkerPool& pool)
      : conn_(std::move(c)), exch_(std::move(ex)), pool_(pool) {}
  // Dropped without an end: the answer is a handler's failure, so that
  // the connection does not wait for ever.
  ~ConnDeferred() override {
    if (!ended_.load(std::memory_order_acquire) && conn_) conn_->deferredDropped(std::move(exch_));
  }
  void done() override {
    if (ended_.exchange(true, std::memory_order_acq_rel)) return;
    std::shared_ptr<Conn> c = std::move(conn_);
    exch_.reset();
    c->deferredEnded();
  }
  void onWorker(Handler h) override {
    if (ended_.exchange(true, std::memory_order_acq_rel)) return;
    pool_.submit([c = std::move(conn_), ex = std::move(exch_), h = std::move(h)] {
      if (h) c->runDeferredOnWorker(h, *ex);
      c->deferredEnded();
    });
  }
  // Ends it for the frame (the handler declined or threw): true when no
  // call had ended it before.
  bool claim() {
    if (ended_.exchange(true, std::memory_order_acq_rel)) return false;
    conn_.reset();
    exch_.reset();
    return true;
  }

 private:
  std::atomic<bool> ended_{false};
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Exchange> exch_;
  WorkerPool& pool_;
};

void Conn::deferredEnded() {
  asio::post(ex(), [self = shared_from_this()] {
    self->deferredDone_ = true;
    self->signal_.cancel();
  });
}

void Conn::deferredDropped(std::shared_ptr<Exchange> ex) {
  asio::post(this->ex(), [self = shared_from_this(), ex = std::move(ex)] {
    spdlog::error("http: a deferred answer to {} was dropped without an end", self->servedTo(ex->request));
    ex->writer.recover();
    self->deferredDone_ = true;
    self->signal_.cancel();
  });
}

void Conn::runDeferredOnWorker(const Handler& h, Exchange& ex) {
  if (closed_) return;
  try {
    h(ex.writer, ex.request);
  } catch (...) {
    handlerFailed(ex);
  }
}

// ---- strand side ----

asio::awaitable<void> Conn::readOp(std::shared_ptr<Conn> self, std::shared_ptr<SyncResult> res, char* buf, std::size_t n) {
  error_code ec;
  std::size_t got = 0;
  if (closed_ || !parser_) {
    res->finish(asio::error::operation_aborted, 0);
    co_return;
  }
  if (!responseStarted_ && (ec = co_await send100())) {
    res->finish(ec, 0);
    co_return;
  }
  // Beast reads at most the buffer's free capacity at a time; give it room
  // for large bodies (released again after the request).
  if (buf_.capacity() < kBodyReadBuffer) buf_.reserve(kBodyReadBuffer);
  while (!parser_->is_done()) {
    ec = co_await readBodyStep(buf, n, got);
    if (ec || got > 0) break;
  }
  if (ec == asio::error::timed_out) {
    // The client stopped sending: answered here (unless the handler has
    // answered already) and the connection ends; the handler's read
    // reports the client gone.
    closed_ = true;
    if (!responseStarted_) {
      responseStarted_ = true;
      co_await writeSimple(408, "408 Request Timeout");
    }
    error_code ig;
    sock_.shutdown(tcp::socket::shutdown_both, ig);
  }
  res->finish(ec, got);
}

// Asks a client that waits for it to send the body.
asio::awaitable<error_code> Conn::send100() {
  error_code ec;
  if (expectContinue_ && !sent100_ && !parser_->is_done()) {
    sent100_ = true;
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(sock_, asio::buffer(k100.data(), k100.size()), asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

// One read of body bytes into buf (got: how many) within the body deadline
// and the rate rule; asio::error::timed_out when nothing came in time or
// the body fell below its rate.
asio::awaitable<error_code> Conn::readBodyStep(char* buf, std::size_t n, std::size_t& got) {
  auto& body = parser_->get().body();
  body.data = buf;
  body.size = n;
  body.more = true;
  bodyTimedOut_ = false;
  std::uint64_t gen = ++bodyGen_;
  stepStart_ = Clock::now();
  armBodyTimer(gen, stepStart_ + core_.opts.bodyReadTimeout);
  error_code ec = co_await parseSome();
  ++bodyGen_;
  bodyTimer_.cancel();
  got = n - parser_->get().body().size;
  parser_->get().body().data = nullptr;
  parser_->get().body().size = 0;
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec && bodyTimedOut_) ec = asio::error::timed_out;
  if (!ec && rateRuled()) {
    bodyWaited_ += Clock::now() - stepStart_;
    windowBytes_ += got;
    // A body that has ended is never too slow.
    if (bodyWaited_ >= windowEnd_ && !parser_->is_done()) {
      if (!windowMet()) co_return asio::error::timed_out;
      nextWindow();
    }
  }
  co_return ec;
}

// Feeds the parser from the socket until it has made progress, as Beast's
// read_some does, but refuses a chunk line (or a last chunk's trailer)
// that grows past its bound while it waits for the rest: Beast would
// buffer it without end.
asio::awaitable<error_code> Conn::parseSome() {
  error_code ec;
  for (;;) {
    if (buf_.size() > 0) {
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec != bhttp::error::need_more) co_return ec;
      if (parser_->chunked() && chunkLineTooLong()) co_return bhttp::error::bad_chunk_extension;
    }
    std::size_t size = boost::beast::read_size(buf_, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    std::size_t k = co_await sock_.async_read_some(buf_.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
    buf_.commit(k);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser_->put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// The parser waits for the end of a chunk line, or of the last chunk's
// trailer, in the bytes buffered: whether they are over their bound.
bool Conn::chunkLineTooLong() const {
  std::string_view pending(static_cast<const char*>(buf_.data().data()), buf_.size());
  if (pending.size() <= kMaxChunkLine) return false;
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);  // the end of the chunk before
  auto eol = pending.find('\n');
  if (eol == std::string_view::npos) return true;  // a chunk line still arriving
  return pending.size() > kMaxTrailer;             // the last chunk's line has come; its trailer has not ended
}

void Conn::startBody() {
  bodyWaited_ = Clock::duration::zero();
  windowEnd_ = core_.opts.bodyRateWindow;
  windowBytes_ = 0;
}

// The current window has brought its share of bytes.
bool Conn::windowMet() const {
  auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(core_.opts.bodyRateWindow).count();
  long double need = static_cast<long double>(core_.opts.bodyMinRate) * static_cast<long double>(windowMs) / 1000.0L;
  return static_cast<long double>(windowBytes_) >= need;
}

void Conn::nextWindow() {
  windowBytes_ = 0;
  windowEnd_ = bodyWaited_ + core_.opts.bodyRateWindow;
}

// The body timer of the read gen: the idle deadline idleAt, or the end of
// the current rate window when that comes first.
void Conn::armBodyTimer(std::uint64_t gen, Clock::time_point idleAt) {
  auto at = idleAt;
  if (rateRuled()) at = std::min(at, stepStart_ + (windowEnd_ - bodyWaited_));
  bodyTimer_.expires_at(at);
  bodyTimer_.async_wait([w = weak_from_this(), gen, idleAt](error_code e) {
    if (e) return;
    auto c = w.lock();
    if (c && c->bodyGen_ == gen) c->onBodyTimer(gen, idleAt);
  });
}

void Conn::onBodyTimer(std::uint64_t gen, Clock::time_point idleAt) {
  auto now = Clock::now();
  if (now < idleAt && rateRuled()) {
    // A window has ended while the read waits: it counts.
    bodyWaited_ += now - stepStart_;
    stepStart_ = now;
    if (bodyWaited_ < windowEnd_ || windowMet()) {
      if (bodyWaited_ >= windowEnd_) nextWindow();
      armBodyTimer(gen, idleAt);
      return;
    }
  }
  bodyTimedOut_ = true;
  error_code ig;
  sock_.cancel(ig);
}

// Reads the body on the connection, up to one byte over kMaxJSONBody: all
// of it unless it is chunked and longer. Stops at the first error; the
// body is held in chunks that are added as bytes come, each charged to the
// body budget first, and a body the budget (or its address's share of it)
// cannot hold ends with asio::error::no_buffer_space.
asio::awaitable<Conn::Preread> Conn::preread() {
  Preread out;
  out.hold = BodyHold(core_.bodyBudget, client_);
  if ((out.ec = co_await send100())) co_return out;
  while (!parser_->is_done() && out.data.size() <= kMaxJSONBody) {
    std::size_t room = std::min(kBodyReadBuffer, kMaxJSONBody + 1 - out.data.size());
    // A declared body's last chunk is as long as what is left; a chunked
    // one starts with what every body holds uncharged.
    std::size_t chunk = out.data.size() == 0 ? kUnchargedBody : HeldBody::kBodyChunk;
    if (auto left = parser_->content_length_remaining(); left && *left > 0) {
      if (*left < room) room = static_cast<std::size_t>(*left);
      chunk = static_cast<std::size_t>(std::min<std::uint64_t>(*left, HeldBody::kBodyChunk));
    }
    char* at = out.data.room(room, chunk, out.hold, out.refusal, room);
    if (!at) {
      out.ec = asio::error::no_buffer_space;
      break;
    }
    if (buf_.capacity() < room + 4096) buf_.reserve(room + 4096);
    std::size_t got = 0;
    out.ec = co_await readBodyStep(at, room, got);
    out.data.filled(got);
    if (out.ec) break;
  }
  co_return out;
}

std::optional<Pending> Conn::popQueued() {
  std::lock_guard lk(outMu_);
  if (closed_ && !outFailed_) {
    outFailed_ = true;
    outQueue_.clear();
    outBytes_ = 0;
    releaseCharge(0);
    outCv_.notify_all();
  }
  if (outFailed_ || outQueue_.empty()) return std::nullopt;
  Pending p = std::move(outQueue_.front());
  outQueue_.pop_front();
  return p;
}

void Conn::queuedWritten(std::size_t n, const error_code& ec) {
  std::lock_guard lk(outMu_);
  outBytes_ -= std::min(n, outBytes_);
  if (ec) {
    outFailed_ = true;
    outQueue_.clear();
    outBytes_ = 0;
  }
  releaseCharge(outBytes_);
  outCv_.notify_all();
}

void Conn::releaseCharge(std::size_t queued) {
  const std::size_t keep = queued > kUnchargedAnswer ? queued - kUnchargedAnswer : 0;
  if (outCharged_ > keep) {
    core_.answerBudget.give(outCharged_ - keep);
    outCharged_ = keep;
  }
}

std::size_t Conn::queueRoom() {
  std::lock_guard lk(outMu_);
  return outBytes_ < kWriteAhead ? kWriteAhead - outBytes_ : 0;
}

bool Conn::queueFailed() {
  std::lock_guard lk(outMu_);
  return outFailed_;
}

void Conn::writeBegun() {
  writing_ = true;
  lastWrite_ = Clock::now();
  if (!writeTimerArmed_) armWriteTimer();
}

void Conn::armWriteTimer() {
  writeTimerArmed_ = true;
  writeTimer_.expires_at(lastWrite_ + core_.opts.writeTimeout);
  writeTimer_.async_wait([w = weak_from_this()](error_code e) {
    auto c = w.lock();
    if (!c) return;
    c->writeTimerArmed_ = false;
    if (e || !c->writing_ || c->closed_) return;
    if (Clock::now() - c->lastWrite_ < c->core_.opts.writeTimeout) {
      c->armWriteTimer();  // bytes went out meanwhile
      return;
    }
    // The client takes nothing of the answer: the connection ends, which
    // fails the write in flight (and frees a handler waiting to write).
    spdlog::info("http: connection {}: no byte of the answer taken for {}ms; closing it", c->remote_,
                 c->core_.opts.writeTimeout.count());
    c->writeTimedOut_ = true;
    c->cut();
  });
}

asio::awaitable<error_code> Conn::writePending(Pending& p) {
  error_code ec;
  if (p.empty()) co_return ec;
  std::array<asio::const_buffer, 3> b{asio::buffer(p.head), asio::buffer(p.body), asio::buffer(p.tail)};
  writeBegun();
  // The completion condition runs after each partial write: each is
  // progress for the write time-out.
  co_await asio::async_write(
      sock_, b,
      [this](const error_code& e, std::size_t) -> std::size_t {
        if (e) return 0;
        writeProgressed();
        return 64 * 1024;
      },
      asio::redirect_error(asio::use_awaitable, ec));
  writeEnded();
  if (ec && writeTimedOut_) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<error_code> Conn::sendFileBody(ConnWriter& w) {
  error_code ec;
  const int fd = w.fileFd_;
  std::uint64_t off = w.fileOffset_, left = w.fileLength_;
  if (w.framing_ != Framing::Length) {
    w.mustClose_ = true;  // sendFile takes only answers with a length
    w.dropFile();
    co_return ec;
  }
  std::uint64_t room = w.declared_ > w.sent_ ? w.declared_ - w.sent_ : 0;
  if (left > room) {
    left = room;  // more than the declared length: dropped
    w.mustClose_ = true;
  }
  sock_.native_non_blocking(true, ec);
  if (ec) co_return ec;
  bool copy = false;  // the file system cannot splice: read and write instead
  std::string buf;
  writeBegun();
  while (left > 0 && !closed_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    ssize_t n;
    if (!copy) {
      auto o = static_cast<off_t>(off);
      n = ::sendfile(sock_.native_handle(), fd, &o, want);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && off == w.fileOffset_) {
        copy = true;
        continue;
      }
    } else {
      buf.resize(std::min<std::size_t>(want, 64 * 1024));
      n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        Pending p;
        p.body.swap(buf);
        ec = co_await writePending(p);
        writeBegun();
        if (ec) break;
      }
    }
    if (n > 0) {
      writeProgressed();
      off += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
      w.sent_ += static_cast<std::uint64_t>(n);
      // Let the thread's other connections have their turn.
      if (static_cast<std::size_t>(n) == want && left > 0) co_await asio::post(ex(), asio::use_awaitable);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !copy) {
      co_await sock_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    // The client left, or the file ended early (it shrank) or cannot be
    // read: the answer cannot be completed.
    ec = error_code(n == 0 ? EIO : errno, boost::system::system_category());
    if (n == 0 || ec.value() == EIO) spdlog::error("http: connection {}: sending a file: {}", remote_, n == 0 ? "file ended early" : ec.message());
    break;
  }
  writeEnded();
  w.dropFile();
  if (!ec && closed_) ec = asio::error::operation_aborted;
  if (ec && writeTimedOut_) ec = asio::error::timed_out;
  co_return ec;
}

asio::awaitable<void> Conn::writeSimple(int status, std::string_view body) {
  Pending p;
  p.head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
      status, statusText(status), body);
  co_await writePending(p);
}

asio::awaitable<void> Conn::run() {
  auto self = shared_from_this();
  bool first = true;
  try {
    for (;;) {
      state_ = State::Idle;
      if (core_.shutting || closed_) break;
      if (!first && buf_.size() == 0 && !co_await awaitNextRequest()) break;
      first = false;

      if (!co_await readHeader()) break;
      std::optional<Incoming> in = co_await acceptRequest();
      if (!in) break;
      const auto& msg = parser_->get();
      bool keepAlive = msg.keep_alive();
      bool head = in->req.method() == "HEAD";
      // A request without a body may be answered right here when the
      // server was told its handler never blocks.
      const bool bodyless = !expectContinue_ && parser_->is_done();
      bool inlined = bodyless && core_.opts.runInline && core_.opts.runInline(in->req);
      if (bodyless) in->body->markDone();
      // Or it may be answered here when its answer turns out to be ready;
      // a declined try leaves no trace, as its writer is dropped.
      if (!inlined && bodyless && core_.opts.tryInline) {
        auto tried = std::make_shared<Exchange>(std::move(in->req), *this, core_, head, msg.version(), keepAlive, true);
        if (runTry(*tried)) {
          if (!co_await finish(*tried, keepAlive)) break;
          continue;
        }
        in->req = std::move(tried->request);
      }
      startBody();
      UploadSlot slot;
      if (!parser_->is_done() && !inlined && !co_await readBodyAhead(*in->body, slot)) break;
      // Or it may be taken here by an answer that waits without a worker,
      // once its body is read whole.
      std::shared_ptr<Exchange> exch;
      if (!inlined && parser_->is_done() && in->body->whole() && core_.opts.tryDeferred) {
        exch = std::make_shared<Exchange>(std::move(in->req), *this, core_, head, msg.version(), keepAlive, true);
        if (co_await runDeferred(exch)) {
          if (!co_await finish(*exch, keepAlive)) break;
          continue;
        }
        exch->writer.inline_ = false;  // declined, having written nothing: on to a worker
      }
      if (!exch)
        exch = std::make_shared<Exchange>(std::move(in->req), *this, core_, head, msg.version(), keepAlive, inlined);
      // A handler may ask to hear of its client leaving once the body
      // is read: the socket then carries nothing it still needs.
      if (!inlined && parser_->is_done()) {
        watch_ = std::make_shared<ConnWatch>(weak_from_this());
        exch->request.setClientWatch(watch_);
      }
      exch->slot = std::move(slot);
      in->body->setSlot(&exch->slot);

      if (inlined)
        runHandler(*exch);
      else
        co_await runOnWorker(exch);
      if (!co_await finish(*exch, keepAlive)) break;
    }
    // The event stream the last handler forwarded (see finish).
    if (held_) co_await stream(std::move(held_), streamPing_, streamFraming_);
  } catch (const std::exception& e) {
    spdlog::error("http: connection {}: {}", remote_, e.what());
  }
  co_await closeOut();
}

asio::awaitable<bool> Conn::awaitNextRequest() {
  // Between requests the idle time-out runs; the header's clock starts with
  // its first bytes.
  std::uint64_t idleGen = ++headerGen_;
  headerTimer_.expires_after(core_.opts.idleTimeout);
  headerTimer_.async_wait([w = weak_from_this(), idleGen](error_code e) {
    if (e) return;
    auto c = w.lock();
    if (c && c->state_ == State::Idle && c->headerGen_ == idleGen) {
      error_code ig;
      c->sock_.close(ig);
    }
  });
  error_code ec;
  co_await sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  headerTimer_.cancel();
  co_return !(ec || closed_ || core_.shutting);
}

asio::awaitable<bool> Conn::readHeader() {
  state_ = State::Header;
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);
  std::uint64_t gen = ++headerGen_;
  headerTimer_.expires_after(core_.opts.readHeaderTimeout);
  headerTimer_.async_wait([w = weak_from_this(), gen](error_code e) {
    if (e) return;
    auto c = w.lock();
    if (c && c->state_ == State::Header && c->headerGen_ == gen) {
      error_code ig;
      c->sock_.close(ig);
    }
  });
  error_code ec;
  co_await bhttp::async_read_header(sock_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
  headerTimer_.cancel();
  state_ = State::Active;
  if (!ec) co_return true;
  if (ec == bhttp::error::header_limit)
    co_await writeSimple(431, "431 Request Header Fields Too Large");
  else if (isHttpError(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    co_await writeSimple(400, "400 Bad Request");
  co_return false;
}

asio::awaitable<std::optional<Conn::Incoming>> Conn::acceptRequest() {
  auto& msg = parser_->get();
  std::string target(msg.target());
  bool targetOK = !target.empty() && (target[0] == '/' || target == "*" || target.rfind("http://", 0) == 0 ||
                                       target.rfind("https://", 0) == 0);
  Headers headers;
  for (const auto& f : msg) headers.add(std::string(f.name_string()), std::string(f.value()));
  auto body = std::make_unique<ConnBody>(*this);
  ConnBody& bodyRef = *body;
  Request req(std::string(msg.method_string()), target, std::move(headers), std::move(body));
  std::string scratch;
  if (!targetOK || !unescape(req.rawPath(), scratch, false)) {
    co_await writeSimple(400, "400 Bad Request");
    co_return std::nullopt;
  }
  if (msg.version() >= 11 && msg.find(bhttp::field::host) == msg.end()) {
    co_await writeSimple(400, "400 Bad Request: missing required Host header");
    co_return std::nullopt;
  }
  // An HTTP/1.0 request cannot be framed by a transfer coding: its end
  // is unknown, so nothing after it on the connection can be trusted.
  if (msg.version() < 11 && req.headers().has("Transfer-Encoding")) {
    co_await writeSimple(400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request");
    co_return std::nullopt;
  }
  // Only chunked framing is spoken; any other transfer coding leaves
  // the body's length unknown.
  if (auto te = req.headers().values("Transfer-Encoding");
      !te.empty() && !(te.size() == 1 && iequals(trim(te[0]), "chunked"))) {
    co_await writeSimple(501, "501 Not Implemented: unsupported transfer encoding");
    co_return std::nullopt;
  }
  std::string expect(trim(req.header("Expect")));
  expectContinue_ = false;
  sent100_ = false;
  bodyBroken_ = false;
  responseStarted_ = false;
  if (!expect.empty()) {
    if (msg.version() >= 11 && iequals(expect, "100-continue")) {
      expectContinue_ = true;
    } else {
      co_await writeSimple(417, "417 Expectation Failed");
      co_return std::nullopt;
    }
  }
  req.setRemoteAddr(remote_);
  // From a trusted proxy the client is the one its X-Forwarded-For names;
  // its body and upload shares count against that address.
  client_ = peerTrusted_ ? core_.opts.trustedProxies.clientOf(peer_, req.headers().values("X-Forwarded-For")) : peer_;
  req.setClientAddress(client_, !core_.opts.trustedProxies.empty());
  co_return Incoming{std::move(req), &bodyRef};
}

asio::awaitable<bool> Conn::readBodyAhead(ConnBody& bodyRef, UploadSlot& slot) {
  // A body the size of a JSON one (or chunked) is read here; only a
  // larger one is left to the handler to stream.
  auto declared = parser_->content_length();
  if (!declared || *declared <= kMaxJSONBody) {
    Preread pre = co_await preread();
    if (pre.ec == asio::error::timed_out) {
      co_await writeSimple(408, "408 Request Timeout");
      co_return false;
    }
    if (pre.ec == asio::error::no_buffer_space) {
      if (pre.refusal == BodyBudget::Take::addressFull)
        co_await writeSimple(429, "429 Too Many Requests: too many request bodies in progress from this address; try again later");
      else
        co_await writeSimple(503, "503 Service Unavailable: too many request bodies in progress; try again later");
      co_return false;
    }
    if (pre.ec && !isBodyFault(pre.ec)) co_return false;  // the client left
    // A body broken on the wire is the handler's to answer, as when
    // it reads the body itself.
    std::string fault = pre.ec ? "http: malformed request body: " + pre.ec.message() : std::string();
    bodyBroken_ = !fault.empty();
    bodyRef.preload(std::move(pre.data), std::move(pre.hold), parser_->is_done(), std::move(fault));
  }
  // A body the handler streams holds its worker while it arrives:
  // only a few run at once, so that they never take every worker.
  // One more waits a moment (here, holding no worker) for a place.
  if (!parser_->is_done() && !bodyBroken_) {
    slotReady_ = false;
    const std::string addr = client_;
    auto wait = core_.uploads.wait(addr, [w = weak_from_this()] {
      if (auto c = w.lock())
        asio::post(c->ex(), [c] {
          c->slotReady_ = true;
          c->signal_.cancel();
        });
    });
    if (!wait) {
      // This address holds its share of the places already.
      co_await writeSimple(429, "429 Too Many Requests: too many uploads in progress from this address; try again later");
      co_return false;
    }
    if (!wait->granted) {
      signal_.expires_after(kStreamedWait);
      error_code ec;
      while (!slotReady_ && !closed_) {
        co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // the wait is over
      }
      if (!slotReady_ && core_.uploads.abandon(*wait, addr)) {
        if (!closed_) co_await writeSimple(503, "503 Service Unavailable: too many uploads in progress; try again later");
        co_return false;
      }
    }
    slot = UploadSlot(core_.uploads, addr);
  }
  co_return true;
}

asio::awaitable<void> Conn::runOnWorker(const std::shared_ptr<Exchange>& exch) {
  handlerDone_ = false;
  core_.pool->submit([self = shared_from_this(), exch, watch = watch_] {
    self->runHandler(*exch);
    if (watch) watch->end();
    exch->slot.release();  // before the answer goes out: a client that has it may start another
    asio::post(self->ex(), [self] {
      self->handlerDone_ = true;
      self->endWatch();
      self->signal_.cancel();
    });
  });
  // What the handler writes meanwhile is sent from here, in order.
  for (;;) {
    if (auto next = popQueued()) {
      error_code wec = co_await writePending(*next);
      queuedWritten(next->size(), wec);
      continue;
    }
    if (handlerDone_) break;
    signal_.expires_at(Clock::time_point::max());
    error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<bool> Conn::runDeferred(const std::shared_ptr<Exchange>& exch) {
  deferredDone_ = false;
  auto d = std::make_shared<ConnDeferred>(shared_from_this(), exch, *core_.pool);
  bool taken = false, failed = false;
  try {
    taken = core_.opts.tryDeferred(exch->writer, exch->request, d);
  } catch (...) {
    // Answered as a handler's failure, unless the answer's end was handed
    // on and has come or is coming: then that end is waited for.
    taken = true;
    if (d->claim()) {
      handlerFailed(*exch);
      failed = true;
    }
  }
  if (!taken) d->claim();
  d.reset();
  if (!taken || failed) co_return taken;
  while (!deferredDone_) {
    signal_.expires_at(Clock::time_point::max());
    error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

asio::awaitable<bool> Conn::finish(Exchange& ex, bool keepAlive) {
  auto& w = ex.writer;
  ex.request = Request();  // release the request's fields
  if (w.broken_ || closed_ || queueFailed()) {
    if (w.source_) w.source_->close();
    co_return false;
  }
  if (w.source_) {
    Pending p = w.prepare(false);
    auto src = std::move(w.source_);
    if (!p.empty() && co_await writePending(p)) {
      src->close();
      co_return false;
    }
    // Served by run() once the exchange and this step are gone, so that a
    // held stream keeps neither.
    held_ = std::move(src);
    streamPing_ = w.ping_;
    streamFraming_ = w.framing_;
    co_return false;  // a stream's connection is not reused
  }
  w.handOverSpill();
  if (w.fileFd_ >= 0) {
    Pending head = w.prepare(false);
    if (co_await writePending(head)) co_return false;
    if (co_await sendFileBody(w)) co_return false;
    w.dropFile();  // a spilled answer's file and disk charge go now
  }
  Pending p = w.prepare(true);
  if (co_await writePending(p)) co_return false;
  if (w.mustClose_ || w.failed_) co_return false;
  if (parser_ && !parser_->is_done()) {
    if (expectContinue_ && !sent100_) co_return false;  // the client has not sent the body
    if (bodyBroken_) co_return false;                    // nothing more can be read of it
    if (!co_await drain(kMaxDrain)) co_return false;
  }
  parser_.reset();
  if (buf_.capacity() > 16 * 1024) buf_.shrink_to_fit();  // keeps a pipelined request's bytes
  co_return keepAlive && !core_.shutting;
}

asio::awaitable<bool> Conn::drain(std::size_t limit) {
  std::string scratch(8192, '\0');
  std::size_t total = 0;
  while (!parser_->is_done()) {
    if (total >= limit) co_return false;
    std::size_t got = 0;
    error_code ec = co_await readBodyStep(scratch.data(), scratch.size(), got);
    total += got;
    if (ec) co_return false;
  }
  co_return true;
}

void Conn::startProbe() {
  sock_.async_read_some(asio::buffer(probe_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) {
      self->gone_ = true;
      self->signal_.cancel();
      return;
    }
    if (self->streaming_) self->startProbe();  // the client sent something: ignore it
  });
}

// The bytes of an event as a stream with this framing writes them.
std::string_view streamBytes(const EncodedEvent& e, bool chunked) { return chunked ? e.chunk() : e.text(); }

// Events taken from a source for one write, and how many bytes of them one
// write of a stream's coroutine carries at most before it looks again.
constexpr std::size_t kTakeBatch = 8;
constexpr std::size_t kStreamWriteBytes = 64 * 1024;

// An event costs one write here while the coroutine waits: the drain has
// the I/O thread, and sends what the source holds without blocking. What the
// socket does not take at once, the source's end, a failed write and a flood
// of events go back to the coroutine, which then writes as it waits.
void Conn::deliver(std::vector<EncodedEventPtr>& batch) {
  if (!held_ || !parked_ || closed_ || gone_ || !backlog_.empty()) return;  // the coroutine is at work, and looks again
  std::size_t sent = 0;
  for (;;) {
    batch.clear();
    if (held_->take(batch, kTakeBatch) == 0) {
      if (held_->done()) signal_.cancel();
      return;  // the source's watch is armed again
    }
    std::array<iovec, kTakeBatch> iov{};
    std::size_t total = 0, parts = 0;
    for (const auto& e : batch) {
      std::string_view b = streamBytes(*e, chunked_);
      iov[parts++] = iovec{const_cast<char*>(b.data()), b.size()};
      total += b.size();
      if (parts == iov.size()) break;
    }
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = parts;
    ssize_t n;
    // One event (nearly always) goes with a plain send, which spares the
    // kernel taking in a vector of parts.
    do {
      n = parts == 1 ? ::send(sock_.native_handle(), iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                     : ::sendmsg(sock_.native_handle(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      gone_ = true;
      batch.clear();
      signal_.cancel();
      return;
    }
    const std::size_t wrote = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (wrote < total) {
      backlog_.swap(batch);
      backlogSkip_ = wrote;
      batch.clear();
      signal_.cancel();
      return;
    }
    sent += total;
    if (sent >= kStreamWriteBytes) {
      batch.clear();
      signal_.cancel();  // not armed: the coroutine takes the rest in its turn
      return;
    }
  }
}

asio::awaitable<void> Conn::stream(std::unique_ptr<EventSource> src, std::chrono::milliseconds ping, Framing framing) {
  // A held stream keeps only what it needs: the request is gone, and the
  // read buffer and parser are released.
  parser_.reset();
  buf_.consume(buf_.size());
  buf_.shrink_to_fit();
  if (framing == Framing::None || closed_) {
    src->close();
    co_return;
  }
  held_ = std::move(src);
  chunked_ = framing == Framing::Chunked;
  streaming_ = true;
  gone_ = parked_ = false;
  startProbe();
  // Whichever way the stream ends (an exception too), the drain finds no
  // connection behind its wake from then on.
  std::shared_ptr<StreamWake> wake(new StreamWake{wakes_, this}, &WakeList::retire);
  struct Unwake {
    StreamWake& w;
    ~Unwake() { w.conn = nullptr; }
  } unwake{*wake};
  // The list is kept in the watch itself, beside the wake that keeps it:
  // a publisher reads the watch's own memory and nothing of the wake.
  held_->watch([wake, list = wake->list.get()] { list->add(wake.get()); });
  const bool pings = ping.count() > 0;
  auto next = pings ? Clock::now() + ping : Clock::time_point::max();
  // The timer is set again only after a ping: a wait that an event ends
  // leaves it as it is.
  signal_.expires_at(next);
  bool ended = false;
  std::vector<EncodedEventPtr> batch;
  std::vector<asio::const_buffer> bufs;
  std::string out;
  for (;;) {
    error_code ec;
    if (gone_ || closed_) break;
    // What the socket did not take of deliver's write goes first.
    std::size_t skip = 0;
    if (!backlog_.empty()) {
      batch.swap(backlog_);
      skip = std::exchange(backlogSkip_, 0);
    } else {
      std::size_t bytes = 0;
      while (bytes < kStreamWriteBytes) {
        std::size_t had = batch.size();
        if (held_->take(batch, kTakeBatch) == 0) break;
        for (std::size_t i = had; i < batch.size(); ++i) bytes += streamBytes(*batch[i], chunked_).size();
      }
    }
    if (!batch.empty()) {
      bufs.clear();
      for (const auto& e : batch) {
        std::string_view b = streamBytes(*e, chunked_);
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        bufs.emplace_back(b.data() + skip, b.size() - skip);
        skip = 0;
      }
      co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
      batch.clear();
      if (ec) break;
      continue;
    }
    if (held_->done()) {
      ended = true;
      break;
    }
    auto now = Clock::now();
    if (now >= next) {
      auto unix = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      out.clear();
      appendEvent(out, "ping", fmt::format("{{\"t\":{}}}", unix), framing);
      co_await asio::async_write(sock_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      next += ping;
      if (next <= now) next = now + ping;
      signal_.expires_at(next);
      continue;
    }
    // The source's watch is armed (the last take found nothing): wait for
    // the ping, the client's leaving, or what deliver leaves to us. An idle
    // stream keeps no buffers of a backlog it once had.
    if (batch.capacity() > kTakeBatch) std::vector<EncodedEventPtr>().swap(batch);
    if (bufs.capacity() > kTakeBatch) std::vector<asio::const_buffer>().swap(bufs);
    parked_ = true;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    parked_ = false;
  }
  streaming_ = false;
  parked_ = false;
  backlog_.clear();
  // Taken out first: the drain finds no source from here on.
  src = std::move(held_);
  src->close();
  src.reset();
  if (ended && !gone_ && !closed_ && framing == Framing::Chunked) {
    Pending p;
    p.tail = "0\r\n\r\n";
    co_await writePending(p);
  }
}

asio::awaitable<void> Conn::closeOut() {
  error_code ec;
  if (sock_.is_open() && parser_ && !parser_->is_done() && !closed_) {
    // The client may still be sending a body we did not read: stop
    // sending, and read for a moment so that our answer is not lost to a
    // reset.
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    headerTimer_.expires_after(std::chrono::milliseconds(500));
    headerTimer_.async_wait([w = weak_from_this()](error_code e) {
      if (e) return;
      if (auto c = w.lock()) {
        error_code ig;
        c->sock_.close(ig);
      }
    });
    std::array<char, 4096> scratch;
    for (;;) {
      co_await sock_.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    headerTimer_.cancel();
  }
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

// The post is made under the lock, so that close, which takes it, knows
// that none is under way; it is one per burst.
void WakeList::add(StreamWake* w) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  pending_.push_back(w);
  due();
}

void WakeList::due() {
  if (!std::exchange(due_, true)) asio::post(ioc_, [this] { drain(); });
}

// The wake's own hold on its list keeps the list while it is used here.
void WakeList::retire(StreamWake* w) {
  const std::shared_ptr<WakeList> list = w->list;
  {
    std::lock_guard lk(list->mu_);
    if (!list->closed_) {
      list->retired_.push_back(w);
      list->due();
      return;
    }
  }
  delete w;
}

void WakeList::close() {
  std::vector<StreamWake*> retired;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    pending_.clear();
    retired.swap(retired_);
  }
  draining_.clear();
  for (StreamWake* w : freeing_) delete w;
  freeing_.clear();
  for (StreamWake* w : retired) delete w;
  tick_.reset();
}

// A drain serves what is listed, a few rounds of it, and leaves the thread
// to its other work (the requests of its connections) between rounds.
// Once a round finds the list empty, the next drain is due a tick later;
// a drain that finds it empty at once ends the burst, and the next add
// posts again.
void WakeList::drain() {
  constexpr int kRounds = 4;
  constexpr auto kTick = std::chrono::microseconds(200);
  for (int round = 0; round < kRounds; ++round) {
    bool listed = false;
    {
      std::lock_guard lk(mu_);
      listed = !pending_.empty() || !retired_.empty();
      if (listed) {
        draining_.swap(pending_);
        freeing_.swap(retired_);
      } else if (round == 0) {
        due_ = false;
      }
    }
    if (!listed) {
      if (round > 0) {
        tick_->expires_after(kTick);
        tick_->async_wait([this](error_code ec) {
          if (!ec) drain();
        });
      }
      return;
    }
    // Each stream's state lies in blocks of its own, far apart and last
    // written by a publisher: they are fetched a few streams ahead, one
    // level further at each step (the wake, its connection, the source), so
    // that the thread waits for memory once per few streams instead of at
    // each level of every stream.
    const std::size_t n = draining_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 6 < n) __builtin_prefetch(draining_[i + 6]);
      if (i + 3 < n)
        if (const Conn* c = draining_[i + 3]->conn) c->prefetchStream();
      if (i + 1 < n)
        if (const Conn* c = draining_[i + 1]->conn) c->prefetchSource();
      if (Conn* c = draining_[i]->conn) c->deliver(batch_);
    }
    draining_.clear();
    batch_.clear();
    // Listed no more (retired after its last listing, which is served above).
    for (StreamWake* w : freeing_) delete w;
    freeing_.clear();
  }
  asio::post(ioc_, [this] { drain(); });  // this thread's own queue: no wake
}

// The client address a connection counts against: the socket's peer,
// without its port ("" when the socket no longer has one).
std::string peerAddress(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// The per-address cap on open connections (ServerOptions::
// connectionsPerAddress): a connection over it gets a fixed 503, sent
// without waiting and without reading the request, and is closed at once.
bool admitConnection(ServerCore& c, tcp::socket& s, const std::string& peer) {
  bool first = false;
  if (peer.empty() || c.opts.trustedProxies.contains(peer) || c.addressCap.enter(peer, first)) return true;
  if (first)
    spdlog::warn("http: {} holds {} connections, the most one address may keep open; refusing more until it has none open",
                 peer, c.opts.connectionsPerAddress);
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 64\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable: too many connections from your address\n";
  [[maybe_unused]] ssize_t n = ::send(s.native_handle(), kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
  return false;
}

asio::awaitable<void> acceptLoop(ServerCore& c) {
  auto& acc = *c.acceptor;
  auto backoff = std::chrono::milliseconds(5);
  bool starved = false;  // out of descriptors since the last accepted connection
  for (;;) {
    error_code ec;
    IoThread& owner = c.nextIoThread();
    tcp::socket s(asio::make_strand(owner.ioc));
    co_await acc.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || c.shutting || !acc.is_open()) co_return;
      // Out of descriptors (or kernel memory): the open connections go on
      // being served and free descriptors as they end; the new client
      // waits in the backlog. Said once per spell, retried soon.
      bool exhausted = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                       (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
      if (exhausted) {
        if (!starved) spdlog::warn("http: accept: {}; new connections wait until a descriptor is free", ec.message());
        starved = true;
      } else {
        spdlog::error("http: accept error: {}; retrying in {}ms", ec.message(), backoff.count());
      }
      asio::steady_timer t(acc.get_executor(), backoff);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(exhausted ? 100 : 1000));
      continue;
    }
    starved = false;
    backoff = std::chrono::milliseconds(5);
    if (c.shutting) {
      s.close(ec);
      co_return;
    }
    std::string peer = peerAddress(s);
    if (!admitConnection(c, s, peer)) continue;
    s.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(c, std::move(s), owner.wakes, std::move(peer));
    c.add(conn);
    asio::co_spawn(conn->ex(), conn->run(), [conn, &c](std::exception_ptr) {
      if (!conn->peerTrusted()) c.addressCap.leave(conn->peer());
      c.remove(conn.get());
    });
  }
}

}  // namespace detail

// ---- Server ----

struct Server::Impl : detail::ServerCore {
  using detail::ServerCore::ServerCore;
};

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  impl_->pool = std::make_unique<detail::WorkerPool>(static_cast<std::size_t>(impl_->workers));
}

Server::~Server() {
  auto& c = *impl_;
  shutdown(std::chrono::milliseconds(0));
  // Connections end once their handlers have; only then is the pool gone, as
  // a connection may still be handing it a request read just before.
  {
    std::unique_lock lk(c.mu);
    c.cv.wait(lk, [&] { return c.conns.empty(); });
  }
  c.pool.reset();
  c.work.clear();
  for (auto& t : c.io) t->ioc.stop();
  for (auto& t : c.ioThreads)
    if (t.joinable()) t.join();
  c.acceptor.reset();
}

void Server::listen() {
  auto& c = *impl_;
  std::lock_guard lk(c.mu);
  if (c.listening) return;
  const std::string& addr = c.opts.addr;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    throw ListenError(std::make_error_code(std::errc::invalid_argument),
                      fmt::format("listen tcp: address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon), portText = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']')
      throw ListenError(std::make_error_code(std::errc::invalid_argument),
                        fmt::format("listen tcp: address {}: missing ']' in address", addr));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw ListenError(std::make_error_code(std::errc::invalid_argument),
                      fmt::format("listen tcp: address {}: too many colons in address", addr));
  }
  unsigned long port = 0;
  bool portOK = !portText.empty() && portText.size() <= 5 &&
                std::all_of(portText.begin(), portText.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (portOK) port = std::stoul(portText);
  if (!portOK || port > 65535)
    throw ListenError(std::make_error_code(std::errc::invalid_argument), fmt::format("listen tcp: address {}: invalid port", addr));

  error_code ec;
  tcp::endpoint ep;
  std::string shown;
  bool any = host.empty();
  if (any) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    shown = fmt::format(":{}", port);
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(c.io.front()->ioc);
      auto results = resolver.resolve(host, portText, ec);
      if (ec || results.empty())
        throw ListenError(ec ? std::error_code(ec.value(), std::system_category()) : std::make_error_code(std::errc::host_unreachable),
                          fmt::format("listen tcp: lookup {}: no such host", host));
      ep = results.begin()->endpoint();
      a = ep.address();
    } else {
      ep = tcp::endpoint(a, static_cast<unsigned short>(port));
    }
    shown = a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port) : fmt::format("{}:{}", a.to_string(), port);
  }

  auto fail = [&](const char* op, const error_code& e) {
    throw ListenError(std::error_code(e.value(), std::system_category()),
                      fmt::format("listen tcp {}: {}: {}", shown, op, detail::errnoText(e)));
  };
  tcp::acceptor acc(asio::make_strand(c.io.front()->ioc));
  acc.open(ep.protocol(), ec);
  if (ec && any) {  // no IPv6 here: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
  }
  if (ec) fail("socket", ec);
  if (any && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec && any && ep.protocol() == tcp::v6() &&
      (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT)) {
    // IPv6 switched off: all IPv4 interfaces instead.
    error_code ig;
    acc.close(ig);
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
    if (ec) fail("socket", ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
  }
  if (ec) fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen", ec);
  c.port = acc.local_endpoint(ec).port();
  c.acceptor.emplace(std::move(acc));
  c.listening = true;
}

std::size_t Server::bodyMemoryInUse() const { return impl_->bodyBudget.used(); }

std::size_t Server::answerMemoryInUse() const { return impl_->answerBudget.used(); }

std::size_t Server::spillDiskInUse() const { return impl_->spillBudget.used(); }

std::uint16_t Server::port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

void Server::serve() {
  auto& c = *impl_;
  listen();
  {
    std::unique_lock lk(c.mu);
    if (c.shutdownStarted) {
      c.cv.wait(lk, [&] { return c.shutdownDone; });
      return;
    }
    if (c.serving) throw std::logic_error("http: serve called twice");
    c.serving = true;
    for (auto& t : c.io) c.work.push_back(asio::make_work_guard(t->ioc));
    asio::co_spawn(c.acceptor->get_executor(), detail::acceptLoop(c), asio::detached);
    for (auto& t : c.io) {
      c.ioThreads.emplace_back([&ioc = t->ioc] {
        // A file sent to a client that has left raises SIGPIPE on this
        // thread (sendfile has no MSG_NOSIGNAL); the write's EPIPE says it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            spdlog::error("http: io thread: {}", e.what());
          }
        }
      });
    }
    c.cv.wait(lk, [&] { return c.shutdownDone; });
  }
}

void Server::shutdown(std::chrono::milliseconds deadline) {
  auto& c = *impl_;
  std::unique_lock lk(c.mu);
  if (c.shutdownStarted) {
    c.cv.wait(lk, [&] { return c.shutdownDone; });
    return;
  }
  c.shutdownStarted = true;
  c.shutting = true;
  const bool running = c.serving;
  lk.unlock();

  if (c.acceptor) {
    if (running) {
      asio::post(c.acceptor->get_executor(), [&c] {
        error_code ig;
        c.acceptor->close(ig);
      });
    } else {
      error_code ig;
      c.acceptor->close(ig);
    }
  }
  auto until = Clock::now() + deadline;
  for (auto& conn : c.snapshot()) asio::post(conn->ex(), [conn] { conn->onShutdown(); });

  lk.lock();
  c.cv.wait_until(lk, until, [&] { return c.conns.empty(); });
  if (!c.conns.empty()) {
    lk.unlock();
    for (auto& conn : c.snapshot()) {
      conn->closed_ = true;
      asio::post(conn->ex(), [conn] { conn->cut(); });
    }
    lk.lock();
    // Connections whose handler is still running end when it returns.
    c.cv.wait_for(lk, std::chrono::seconds(1), [&] { return c.conns.empty(); });
  }
  c.shutdownDone = true;
  c.cv.notify_all();
}

}  // namespace velora::http
