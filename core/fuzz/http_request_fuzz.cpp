// Whole requests fed to the real server: the input is sent as it stands
// over a loopback connection (then the client stops sending), and the
// answer is read until the server closes. Each input may hold several
// pipelined requests, chunked bodies, ranges, cookies and so on. The
// handlers read what a handler reads: path, query, cookies, headers and
// the body, whole or in pieces; files come from the real file server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/spdlog.h>

#include "check.hpp"
#include "http/http.hpp"

namespace {

using namespace velora;
namespace fs = std::filesystem;

// Two events, then the end of the stream.
class ShortSource final : public http::EventSource {
 public:
  std::optional<http::StreamEvent> tryNext() override {
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  bool done() override { return events_.empty(); }
  void notify(std::function<void()> wake) override { wake(); }
  void close() override {}

 private:
  std::deque<http::StreamEvent> events_{{"hello", "{\"n\":1}"}, {"bye", "{}"}};
};

http::Router makeRouter(const fs::path& files) {
  http::Router r;
  r.handle("GET /echo/{name}", [](http::ResponseWriter& w, http::Request& req) {
    std::string out = req.method() + " " + req.path() + " " + req.pathValue("name") + "\n";
    out += "q=" + req.queryValue("q") + (req.hasQuery("x") ? " x" : "") + "\n";
    out += "cookie=" + req.cookie("session").value_or("-") + "\n";
    out += "host=" + req.host() + "\n";
    if (auto n = req.contentLength()) out += "length=" + std::to_string(*n) + "\n";
    for (const auto& [k, v] : req.headers().all()) out += k + ": " + v + "\n";
    w.header().set("X-Echo", req.header("X-Echo"));
    w.write(out);
  });
  r.handle("POST /body", [](http::ResponseWriter& w, http::Request& req) {
    try {
      std::string body = req.readBody(1024);
      w.header().set("Content-Type", "application/octet-stream");
      w.write(body);
    } catch (const http::BodyTooLarge&) {
      http::plainError(w, "request body too large", 413);
    }
  });
  r.handle("PUT /pieces/{name}", [](http::ResponseWriter& w, http::Request& req) {
    char buf[7];
    std::size_t total = 0;
    while (std::size_t n = req.readSome(buf, sizeof buf)) total += n;
    w.writeHeader(201);
    w.write(std::to_string(total));
  });
  r.handle("GET /chunked", [](http::ResponseWriter& w, http::Request& req) {
    w.write("first part\n");
    w.flush();
    w.write(req.rawQuery());
  });
  r.handle("GET /events", [](http::ResponseWriter& w, http::Request&) {
    auto stream = http::EventStream::open(w);
    if (!stream) return;
    stream->send("hello", "{}");
    stream->forward(std::make_unique<ShortSource>(), std::chrono::milliseconds(0));
  });
  r.handle("GET /fail", [](http::ResponseWriter& w, http::Request& req) {
    if (req.hasQuery("late")) w.flush();
    throw std::runtime_error("handler failed");
  });
  r.handle("/files/", http::stripPrefix("/files", http::fileServer(files)));
  return r;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::uint16_t port = 0;
};
Fixture* fixture = nullptr;

void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void stop() {
  if (!fixture) return;
  fixture->server->shutdown(std::chrono::milliseconds(100));
  if (fixture->serving.joinable()) fixture->serving.join();
  fixture->server.reset();
  std::error_code ec;
  fs::remove_all(fixture->dir, ec);
  delete fixture;
  fixture = nullptr;
}

// Sends the input, stops sending, and reads until the server closes.
// False when the server neither closes nor answers within the deadline.
bool exchange(std::string_view input, std::string& answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0);
  linger lg{1, 0};  // a reset on close: no TIME_WAIT left for every input
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(fixture->port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) FUZZ_CHECK(errno == EINPROGRESS);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t sent = 0;
  bool sending = true, ok = false;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // the server stopped reading
      if (sent == input.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ok = true;  // closed (or reset) by the server
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // malformed requests are logged by design
  fixture = new Fixture();
  char tmpl[] = "/tmp/velora-fuzz-http.XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
  fixture->dir = tmpl;
  writeFile(fixture->dir / "index.html", "<!doctype html><title>kiosk</title>\n");
  writeFile(fixture->dir / "a.txt", std::string(1500, 'a'));
  writeFile(fixture->dir / "sub" / "b.json", "{\"b\":true}\n");
  writeFile(fixture->dir / "sub" / "c.bin", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));

  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [router = std::make_shared<http::Router>(makeRouter(fixture->dir))](http::ResponseWriter& w,
                                                                                 http::Request& r) { router->serve(w, r); };
  o.readHeaderTimeout = std::chrono::seconds(5);
  o.ioThreads = 1;
  o.workerThreads = 2;
  fixture->server = std::make_unique<http::Server>(std::move(o));
  fixture->server->listen();
  fixture->port = fixture->server->port();
  fixture->serving = std::thread([] { fixture->server->serve(); });
  std::atexit(stop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string answer;
  bool closed = exchange(std::string_view(reinterpret_cast<const char*>(data), size), answer);
  if (!closed) {
    std::fprintf(stderr, "the server neither answered nor closed the connection; answer so far:\n%s\n", answer.c_str());
    std::abort();
  }
  // Whatever comes back is a sequence of HTTP/1.1 answers.
  FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
