// The event-stream load client of scripts/bench, for velora_bench_server.
//
// Opens --streams event streams (GET /bench/stream/s<i>, spread over
// --threads epoll loops and --sources loopback addresses 127.0.0.1..N),
// waits until each has its "hello", and reads the server's resident memory
// before and after. Then it runs --rounds publish rounds: one
// POST /bench/publish per round, which stamps the event with the server's
// CLOCK_MONOTONIC at the round's start and just before the stream's own
// Publish; every stream notes the same clock when the event arrives.
// With --floor-port (and --floor-pid), a child process holds as many
// streams on a second server (velora_stream_floor) and runs its quiet
// rounds in turn with the first server's, so that both meet the machine as
// it is at the same moments; its figures are printed with the prefix
// "floor.". With --load-cmd, a command (e.g. wrk) is started after the
// quiet rounds and the rounds are run again while it runs (on the first
// server alone). With --publish-port, the publish calls go to another
// server (on the same machine, so that the clock is the same) than the one
// holding the streams. Prints one "key value..." line per figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monotonic.hpp"

extern char** environ;

namespace {

void die(const char* what) {
  std::fprintf(stderr, "stream_load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int publishPort = 0;  // 0: the streams' server
  int floorPort = 0, floorPid = 0;  // the server whose quiet rounds are taken in turn
  int streams = 10000;
  int threads = 4;
  int sources = 4;
  int rounds = 20;
  int intervalMs = 200;
  int pid = 0;
  bool perKey = true;  // publish to each key; else one Broadcast
  std::string loadCmd;
  int loadWarmupMs = 1000;
};

constexpr int kMaxRounds = 1000;

// Round numbers: quiet 1.., loaded kMaxRounds + 1.., the floor's quiet
// rounds kFloorSeq + 1...
constexpr int kFloorSeq = 2 * kMaxRounds + 1;
constexpr int kSeqs = 3 * kMaxRounds + 2;

// Arrivals of each round's event, over all streams (index: round number).
std::atomic<int> arrived[kSeqs];
std::atomic<bool> stopAll{false};

// The streams held on one server.
struct Held {
  std::atomic<int> opened{0}, failed{0};
};

struct Sample {
  int seq;
  std::int64_t delayNs;  // from the round's start (the first Publish)
  std::int64_t ownNs;    // from this stream's own Publish call
};

struct Stream {
  int fd = -1;
  int state = 0;  // 0 connecting, 1 waiting for the answer's head, 2 streaming, 3 dead
  std::string in;
  std::string events;  // the de-chunked body
  std::size_t chunkLeft = 0;
  int chunkState = 0;  // 0 size line, 1 data, 2 CRLF after data
  bool hello = false;
};

class Loop {
 public:
  Loop(const Options& o, Held& held, int port, int first, int count) : o_(o), held_(held), port_(port), first_(first), count_(count) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1");
    streams_.resize(static_cast<std::size_t>(count));
  }
  ~Loop() {
    for (auto& s : streams_)
      if (s.fd >= 0) ::close(s.fd);
    ::close(ep_);
  }

  void run() {
    constexpr int kInFlight = 256;  // connects without "hello" yet, per loop
    int next = 0, pending = 0;
    std::vector<epoll_event> evs(512);
    while (!stopAll.load(std::memory_order_relaxed)) {
      while (next < count_ && pending < kInFlight) {
        start(next++);
        ++pending;
      }
      int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 20);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        int idx = static_cast<int>(evs[static_cast<std::size_t>(i)].data.u32);
        Stream& s = streams_[static_cast<std::size_t>(idx)];
        bool wasOpen = s.hello, wasDead = s.state == 3;
        handle(idx, evs[static_cast<std::size_t>(i)].events);
        if (!wasOpen && !wasDead && (s.hello || s.state == 3)) --pending;
      }
    }
  }

  std::vector<Sample> samples;

 private:
  void start(int idx) {
    Stream& s = streams_[static_cast<std::size_t>(idx)];
    int global = first_ + idx;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) die("socket");
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000001u + static_cast<std::uint32_t>(global % o_.sources));
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) die("bind");
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, o_.host.c_str(), &dst.sin_addr);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) die("connect");
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(idx);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) != 0) die("epoll_ctl");
  }

  void kill(Stream& s) {
    if (s.state != 3) held_.failed.fetch_add(1);
    s.state = 3;
    epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
    ::close(s.fd);
    s.fd = -1;
  }

  void handle(int idx, std::uint32_t events) {
    Stream& s = streams_[static_cast<std::size_t>(idx)];
    if (s.state == 3) return;
    if (s.state == 0) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        kill(s);
        return;
      }
      std::string req = "GET /bench/stream/s" + std::to_string(first_ + idx) +
                        " HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n";
      if (::write(s.fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        kill(s);
        return;
      }
      s.state = 1;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(idx);
      epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
      return;
    }
    // One read per readiness unless it filled the buffer: the descriptor is
    // watched level-triggered, so what is left is reported again, and a
    // second read that only finds the socket empty would double the
    // client's system calls per event.
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n > 0) {
        std::int64_t now = monotonicNs();
        s.in.append(buf, static_cast<std::size_t>(n));
        if (!consume(s, now)) {
          kill(s);
          return;
        }
        if (static_cast<std::size_t>(n) < sizeof buf) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      kill(s);  // closed by the server, or an error
      return;
    }
  }

  // Takes what is complete out of s.in; false on a malformed answer.
  bool consume(Stream& s, std::int64_t now) {
    std::size_t pos = 0;
    if (s.state == 1) {
      auto end = s.in.find("\r\n\r\n");
      if (end == std::string::npos) return s.in.size() < 65536;
      std::string_view head(s.in.data(), end);
      if (head.substr(0, 12) != "HTTP/1.1 200" || head.find("chunked") == std::string_view::npos) return false;
      pos = end + 4;
      s.state = 2;
    }
    while (pos < s.in.size()) {
      if (s.chunkState == 0) {
        auto eol = s.in.find("\r\n", pos);
        if (eol == std::string::npos) break;
        s.chunkLeft = std::strtoull(s.in.c_str() + pos, nullptr, 16);
        pos = eol + 2;
        if (s.chunkLeft == 0) return false;  // the server ended the stream
        s.chunkState = 1;
      } else if (s.chunkState == 1) {
        std::size_t take = std::min(s.chunkLeft, s.in.size() - pos);
        s.events.append(s.in, pos, take);
        pos += take;
        s.chunkLeft -= take;
        if (s.chunkLeft == 0) s.chunkState = 2;
      } else {
        if (s.in.size() - pos < 2) break;
        pos += 2;
        s.chunkState = 0;
      }
    }
    s.in.erase(0, pos);
    for (;;) {
      auto end = s.events.find("\n\n");
      if (end == std::string::npos) break;
      std::string_view ev(s.events.data(), end);
      if (ev.rfind("event: hello\n", 0) == 0) {
        if (!s.hello) {
          s.hello = true;
          held_.opened.fetch_add(1);
        }
      } else if (ev.rfind("event: bench\n", 0) == 0) {
        auto sq = ev.find("\"seq\":"), t = ev.find("\"t\":"), tp = ev.find("\"tp\":");
        if (sq != std::string_view::npos && t != std::string_view::npos && tp != std::string_view::npos) {
          int seq = std::atoi(ev.data() + sq + 6);
          std::int64_t sent = std::strtoll(ev.data() + t + 4, nullptr, 10);
          std::int64_t own = std::strtoll(ev.data() + tp + 5, nullptr, 10);
          if (seq > 0 && seq < kSeqs) {
            samples.push_back({seq, now - sent, now - own});
            arrived[seq].fetch_add(1);
          }
        }
      }
      s.events.erase(0, end + 2);
    }
    return true;
  }

  const Options& o_;
  Held& held_;
  int port_;
  int first_, count_;
  int ep_;
  std::vector<Stream> streams_;
};

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One keep-alive connection for the publish calls.
class Publisher {
 public:
  // port: the server published on.
  Publisher(const Options& o, int port) : o_(o), port_(port) {}
  ~Publisher() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The server's own fan-out time in ns.
  std::int64_t publish(int seq) {
    if (fd_ < 0) connectNow();
    std::string req = "POST /bench/publish?seq=" + std::to_string(seq) + "&n=" + std::to_string(o_.perKey ? o_.streams : 0) +
                      " HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("publish write");
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        std::size_t len = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        if (in.size() >= end + 4 + len) {
          auto f = in.find("\"fanout_ns\":", end);
          return f == std::string::npos ? -1 : std::strtoll(in.c_str() + f + 12, nullptr, 10);
        }
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) die("publish read");
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  void connectNow() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, o_.host.c_str(), &dst.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) die("publish connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const Options& o_;
  int port_;
  int fd_ = -1;
};

double pct(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1e6;
}

// Processor time in ms: the server's (all its threads, from /proc) and
// this client's own; -1 when unknown.
double serverCpuMs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const char* p = text.c_str() + close + 2;
  unsigned long long v[13] = {};
  int got = std::sscanf(p, "%*c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]);
  if (got < 12) return -1;
  return static_cast<double>(v[10] + v[11]) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ownCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct RoundStats {
  std::vector<std::int64_t> fanout, order;  // sorted, and in round order
  int missing = 0;
  double serverCpu = -1, clientCpu = -1;  // ms over the rounds
};

// One server's rounds: where they are published, what they reach, and
// what they cost.
struct Target {
  Publisher& pub;
  int pid;
  Held& held;
  int firstSeq;
  RoundStats st;
};

// Publishes round i (of firstSeq + i) and waits for it to arrive everywhere
// (5 s at most), then for the interval; its processor time is counted up to
// the interval's end.
void runRound(const Options& o, Target& t, int i) {
  if (i == 0) t.st.serverCpu = t.st.clientCpu = 0;
  const int seq = t.firstSeq + i, expected = t.held.opened.load() - t.held.failed.load();
  const double server0 = serverCpuMs(t.pid), client0 = ownCpuMs();
  t.st.fanout.push_back(t.pub.publish(seq));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (arrived[seq].load() < expected && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  t.st.missing += std::max(0, expected - arrived[seq].load());
  std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
  const double server1 = serverCpuMs(t.pid);
  if (server0 < 0 || server1 < 0 || t.st.serverCpu < 0) t.st.serverCpu = -1;
  else t.st.serverCpu += server1 - server0;
  t.st.clientCpu += ownCpuMs() - client0;
}

// Opens the streams on o.port, each loop on a thread of its own, and waits
// (a minute at most) until each has its "hello" or has failed; the seconds
// that took.
double openStreams(const Options& o, Held& held, std::vector<std::unique_ptr<Loop>>& loops, std::vector<std::thread>& threads) {
  auto t0 = std::chrono::steady_clock::now();
  int per = (o.streams + o.threads - 1) / o.threads;
  for (int first = 0; first < o.streams; first += per)
    loops.push_back(std::make_unique<Loop>(o, held, o.port, first, std::min(per, o.streams - first)));
  for (auto& l : loops) threads.emplace_back([l = l.get()] { l->run(); });
  auto openUntil = t0 + std::chrono::seconds(60);
  while (held.opened.load() + held.failed.load() < o.streams && std::chrono::steady_clock::now() < openUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// After the last round: the fan-out times in round order and sorted.
void finish(Target& t) {
  t.st.order = t.st.fanout;
  std::sort(t.st.fanout.begin(), t.st.fanout.end());
}

void report(const char* phase, std::vector<Sample>& all, int firstSeq, int n, RoundStats& st) {
  std::vector<std::int64_t> delays, own;
  std::vector<std::int64_t> roundAll(static_cast<std::size_t>(n), 0);
  for (const auto& s : all) {
    if (s.seq < firstSeq || s.seq >= firstSeq + n) continue;
    delays.push_back(s.delayNs);
    own.push_back(s.ownNs);
    auto& m = roundAll[static_cast<std::size_t>(s.seq - firstSeq)];
    m = std::max(m, s.delayNs);
  }
  std::sort(delays.begin(), delays.end());
  std::sort(own.begin(), own.end());
  std::sort(roundAll.begin(), roundAll.end());
  std::printf("%s.deliveries %zu missing %d\n", phase, delays.size(), st.missing);
  std::printf("%s.delay_ms p50 %.2f p99 %.2f max %.2f\n", phase, pct(delays, 50), pct(delays, 99), pct(delays, 100));
  std::printf("%s.own_publish_ms p50 %.2f p99 %.2f max %.2f\n", phase, pct(own, 50), pct(own, 99), pct(own, 100));
  std::printf("%s.all_streams_ms p50 %.2f max %.2f\n", phase, pct(roundAll, 50), pct(roundAll, 100));
  std::printf("%s.fanout_ms p50 %.2f max %.2f\n", phase, pct(st.fanout, 50), pct(st.fanout, 100));
  // Processor time per round (the server's includes whatever else it served
  // meanwhile, such as the wrk clients of the loaded rounds).
  std::printf("%s.cpu_ms_per_round server %.1f client %.1f\n", phase, st.serverCpu / n, st.clientCpu / n);
  if (std::getenv("STREAM_LOAD_ROUNDS")) {
    std::vector<std::int64_t> last(static_cast<std::size_t>(n), 0);
    for (const auto& s : all)
      if (s.seq >= firstSeq && s.seq < firstSeq + n) last[static_cast<std::size_t>(s.seq - firstSeq)] = std::max(last[static_cast<std::size_t>(s.seq - firstSeq)], s.delayNs);
    for (int i = 0; i < n; ++i)
      std::printf("%s.round %d fanout_ms %.2f last_ms %.2f\n", phase, i, st.order[static_cast<std::size_t>(i)] / 1e6, last[static_cast<std::size_t>(i)] / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--publish-port") o.publishPort = std::atoi(v.c_str());
    else if (k == "--floor-port") o.floorPort = std::atoi(v.c_str());
    else if (k == "--floor-pid") o.floorPid = std::atoi(v.c_str());
    else if (k == "--streams") o.streams = std::atoi(v.c_str());
    else if (k == "--threads") o.threads = std::atoi(v.c_str());
    else if (k == "--sources") o.sources = std::atoi(v.c_str());
    else if (k == "--rounds") o.rounds = std::atoi(v.c_str());
    else if (k == "--interval-ms") o.intervalMs = std::atoi(v.c_str());
    else if (k == "--pid") o.pid = std::atoi(v.c_str());
    else if (k == "--publish") o.perKey = v != "broadcast";
    else if (k == "--load-cmd") o.loadCmd = v;
    else if (k == "--load-warmup-ms") o.loadWarmupMs = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "stream_load: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  const bool floor = o.floorPort > 0;
  if (o.port <= 0 || o.pid <= 0 || o.streams <= 0 || o.threads <= 0 || o.sources <= 0 || o.rounds <= 0 ||
      o.rounds > kMaxRounds || (floor && o.floorPid <= 0)) {
    std::fprintf(stderr, "usage: stream_load --port P --pid SERVER_PID [--publish-port P --floor-port P --floor-pid PID --streams N "
                         "--threads T --sources S --rounds R --interval-ms MS --publish per-key|broadcast --load-cmd CMD "
                         "--load-warmup-ms MS]\n");
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(o.streams) + 100) {
    std::fprintf(stderr, "stream_load: open-file limit %lu is below %d streams\n", static_cast<unsigned long>(rl.rlim_cur),
                 o.streams);
    return 1;
  }

  // The floor's streams are held by a child of this process (each side of
  // a stream is a descriptor, and one process may not have room for both
  // servers' streams): it opens them, then runs one round whenever it is
  // told ("round I"), answers "done", and prints its figures on "end".
  FILE* toChild = nullptr;
  FILE* fromChild = nullptr;
  pid_t floorChild = -1;
  if (floor) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) die("pipe");  // not for the load command
    ::signal(SIGPIPE, SIG_IGN);  // a child that has gone fails its round
    std::fflush(stdout);
    floorChild = ::fork();
    if (floorChild < 0) die("fork");
    if (floorChild == 0) {
      ::close(down[1]);
      ::close(up[0]);
      FILE* in = ::fdopen(down[0], "r");
      FILE* out = ::fdopen(up[1], "w");
      o.port = o.floorPort;
      o.pid = o.floorPid;
      o.publishPort = 0;
      std::vector<std::unique_ptr<Loop>> loops;
      std::vector<std::thread> threads;
      Held bare;
      const double secs = openStreams(o, bare, loops, threads);
      std::fprintf(out, "open %d %.2f %d\n", bare.opened.load() - bare.failed.load(), secs, bare.failed.load());
      std::fflush(out);
      Publisher pub(o, o.port);
      Target quiet{pub, o.pid, bare, kFloorSeq + 1, {}};
      int rounds = 0;
      char line[64];
      while (std::fgets(line, sizeof line, in)) {
        if (std::strncmp(line, "round ", 6) == 0) {
          runRound(o, quiet, std::atoi(line + 6));
          ++rounds;
          std::fputs("done\n", out);
          std::fflush(out);
        } else {
          break;  // "end", or the parent has gone
        }
      }
      stopAll = true;
      for (auto& t : threads) t.join();
      std::vector<Sample> all;
      for (auto& l : loops) all.insert(all.end(), l->samples.begin(), l->samples.end());
      if (rounds > 0) {
        finish(quiet);
        report("floor.quiet", all, kFloorSeq + 1, rounds, quiet.st);
      }
      std::printf("floor.streams.lost %d\n", bare.failed.load());
      std::fflush(stdout);
      std::_Exit(quiet.st.missing > 0 ? 1 : 0);
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild = ::fdopen(down[1], "w");
    fromChild = ::fdopen(up[0], "r");
  }
  // Tells the child to run round i and waits for it; false when it failed.
  auto floorRound = [&](int i) {
    std::fprintf(toChild, "round %d\n", i);
    std::fflush(toChild);
    char line[64];
    return std::fgets(line, sizeof line, fromChild) && std::strncmp(line, "done", 4) == 0;
  };

  Held server;
  long before = rssKiB(o.pid);
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  const double openSecs = openStreams(o, server, loops, threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server settle
  long after = rssKiB(o.pid);
  int open = server.opened.load() - server.failed.load();
  std::printf("streams.open %d of %d in %.2f s (failed %d)\n", open, o.streams, openSecs, server.failed.load());
  std::printf("streams.rss_kib before %ld after %ld\n", before, after);
  std::printf("streams.kib_per_stream %.2f\n", open > 0 ? static_cast<double>(after - before) / open : 0.0);
  bool floorOpen = false;
  if (floor) {
    char line[128];
    int n = 0, lost = 0;
    double secs = 0;
    if (std::fgets(line, sizeof line, fromChild) && std::sscanf(line, "open %d %lf %d", &n, &secs, &lost) == 3) {
      std::printf("floor.streams.open %d of %d in %.2f s (failed %d)\n", n, o.streams, secs, lost);
      floorOpen = n == o.streams;
    }
  }
  std::fflush(stdout);

  int status = 0;
  if (open == o.streams && (!floor || floorOpen)) {
    Publisher pub(o, o.publishPort > 0 ? o.publishPort : o.port);
    Target quiet{pub, o.pid, server, 1, {}};
    for (int i = 0; i < o.rounds; ++i) {
      runRound(o, quiet, i);
      if (floor && !floorRound(i)) status = 1;
    }
    finish(quiet);
    long afterRounds = rssKiB(o.pid);
    pid_t child = -1;
    Target loaded{pub, o.pid, server, kMaxRounds + 1, {}};
    if (!o.loadCmd.empty()) {
      const char* args[] = {"/bin/sh", "-c", o.loadCmd.c_str(), nullptr};
      if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(args), environ) != 0) die("posix_spawn");
      std::this_thread::sleep_for(std::chrono::milliseconds(o.loadWarmupMs));
      for (int i = 0; i < o.rounds; ++i) runRound(o, loaded, i);
      finish(loaded);
    }
    long afterLoad = rssKiB(o.pid);
    if (child > 0) {
      int ws = 0;
      waitpid(child, &ws, 0);
      if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
    }
    stopAll = true;
    for (auto& t : threads) t.join();
    std::vector<Sample> all;
    for (auto& l : loops) all.insert(all.end(), l->samples.begin(), l->samples.end());
    report("quiet", all, 1, o.rounds, quiet.st);
    std::printf("quiet.rss_kib after_rounds %ld\n", afterRounds);
    if (child > 0) {
      report("loaded", all, kMaxRounds + 1, o.rounds, loaded.st);
      std::printf("loaded.rss_kib during_load %ld\n", afterLoad);
    }
    if (quiet.st.missing > 0 || loaded.st.missing > 0) status = 1;
  } else {
    stopAll = true;
    for (auto& t : threads) t.join();
    status = 1;
  }
  if (floorChild > 0) {
    // The child prints its figures after these.
    std::fflush(stdout);
    std::fputs("end\n", toChild);
    std::fclose(toChild);
    int ws = 0;
    waitpid(floorChild, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
    std::fclose(fromChild);
  }
  std::printf("streams.lost %d\n", server.failed.load());
  std::fflush(stdout);
  loops.clear();  // closes every stream
  return status;
}
