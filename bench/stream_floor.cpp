// The least a server can do for the stream figures of scripts/bench, as a
// reference beside velora_bench_server (as nginx is for /healthz): it speaks
// just enough HTTP for the stream load client, and a publish is one send of
// a ready chunk to each stream's socket, made by one thread per core over
// its share of the streams, with nothing queued, woken or allocated.
//
//   GET  /bench/stream/{key}    the stream's head and its "hello" event
//   POST /bench/publish?seq=N&n=K
//                               event "bench" {"seq":N,"t":<ns>,"tp":<ns>} to
//                               every stream (each with its own "tp", as when
//                               K keys are published one by one; K = 0: one
//                               body for all); answers {"fanout_ns":<ns>}
//
// Usage: velora_stream_floor ADDR:PORT [THREADS]   (prints "listening <port>")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monotonic.hpp"

namespace {

std::string chunk(std::string_view body) {
  char head[32];
  int n = std::snprintf(head, sizeof head, "%zx\r\n", body.size());
  std::string out(head, static_cast<std::size_t>(n));
  out.append(body);
  out.append("\r\n");
  return out;
}

// The request's head, read whole (blocking); empty when the peer went.
std::string readHead(int fd, std::string& rest) {
  char buf[4096];
  for (;;) {
    auto end = rest.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = rest.substr(0, end);
      rest.erase(0, end + 4);
      return head;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    rest.append(buf, static_cast<std::size_t>(n));
  }
}

std::uint64_t queryNumber(std::string_view head, std::string_view name) {
  auto at = head.find(name);
  return at == std::string_view::npos ? 0 : std::strtoull(head.data() + at + name.size(), nullptr, 10);
}

// One sending thread and its share of the streams.
class Sender {
 public:
  void add(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  // Starts a round; the thread sends it to every stream it holds.
  void start(std::uint64_t seq, std::uint64_t t0, bool perStream) {
    std::lock_guard lock(mu_);
    seq_ = seq;
    t0_ = t0;
    perStream_ = perStream;
    ++round_;
    cv_.notify_one();
  }
  void run() {
    std::uint64_t seen = 0;
    std::vector<int> fds;
    for (;;) {
      std::uint64_t seq, t0;
      bool perStream;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
        seq = seq_;
        t0 = t0_;
        perStream = perStream_;
        fds = fds_;
      }
      // Each stream's chunk is written into one buffer in place: its size
      // line, the event with its own stamp, and the CRLF after it.
      char buf[192];
      auto framed = [&](std::int64_t tp) {
        char body[160];
        const int n = std::snprintf(body, sizeof body, "event: bench\ndata: {\"seq\":%llu,\"t\":%llu,\"tp\":%lld}\n\n",
                                    static_cast<unsigned long long>(seq), static_cast<unsigned long long>(t0),
                                    static_cast<long long>(tp));
        return std::snprintf(buf, sizeof buf, "%x\r\n%.*s\r\n", static_cast<unsigned>(n), n, body);
      };
      int len = perStream ? 0 : framed(static_cast<std::int64_t>(t0));
      for (int fd : fds) {
        if (perStream) len = framed(monotonicNs());
        (void)::send(fd, buf, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::uint64_t round_ = 0, seq_ = 0, t0_ = 0;
  bool perStream_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s ADDR:PORT [THREADS]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string addr = argv[1];
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "velora_stream_floor: the address needs a port\n");
    return 2;
  }
  int threads = argc == 3 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1 ||
      ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 4096) != 0) {
    std::perror("velora_stream_floor: listen");
    return 1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::printf("listening %u\n", static_cast<unsigned>(ntohs(sa.sin_port)));
  std::fflush(stdout);

  std::vector<Sender> senders(static_cast<std::size_t>(threads));
  for (auto& s : senders) std::thread([&s] { s.run(); }).detach();
  std::atomic<std::size_t> next{0};

  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each connection's first request is read on a thread of its own: a
    // stream's is answered and the socket handed to a sender; a publish
    // connection stays on it for its later requests.
    std::thread([fd, &senders, &next] {
      std::string rest;
      for (;;) {
        std::string head = readHead(fd, rest);
        if (head.empty()) break;
        if (head.rfind("GET /bench/stream/", 0) == 0) {
          std::string answer =
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
              chunk("event: hello\ndata: {}\n\n");
          if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
          senders[next++ % senders.size()].add(fd);
          return;
        }
        if (head.rfind("POST /bench/publish", 0) == 0) {
          const auto t0 = static_cast<std::uint64_t>(monotonicNs());
          const std::uint64_t seq = queryNumber(head, "?seq=");
          const bool perStream = queryNumber(head, "&n=") > 0;
          for (auto& s : senders) s.start(seq, t0, perStream);
          std::string body = "{\"fanout_ns\":" + std::to_string(static_cast<std::uint64_t>(monotonicNs()) - t0) + "}\n";
          std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
          if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
          continue;
        }
        const std::string_view notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (::write(fd, notFound.data(), notFound.size()) < 0) break;
      }
      ::close(fd);
    }).detach();
  }
}
