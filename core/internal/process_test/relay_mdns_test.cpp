// The relay's LAN advertisement against an independent mDNS client: the
// relay runs in one network namespace, python3-zeroconf asks from another,
// the two joined by a veth pair. Needs root (network namespaces); skipped
// without it, except on CI where it must run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process_test/child.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {
namespace {

using namespace std::chrono_literals;

const char* kPython = "/usr/bin/python3";
const char* kIP = "/usr/sbin/ip";

// Asks for A and AAAA records of a name over IPv4 only, then over IPv6
// only, and prints what each way found: "v4 A <addr> ..." and "v6 ...".
const char* kAsk = R"PY(
import socket, sys, time
from zeroconf import Zeroconf, DNSOutgoing, DNSQuestion, IPVersion
from zeroconf.const import _FLAGS_QR_QUERY, _TYPE_A, _TYPE_AAAA, _CLASS_IN
name, wait = sys.argv[1] + ".", float(sys.argv[2])
for label, version in (("v4", IPVersion.V4Only), ("v6", IPVersion.V6Only)):
    zc = Zeroconf(ip_version=version)
    found = {"A": set(), "AAAA": set()}
    try:
        end = time.time() + wait
        while time.time() < end:
            out = DNSOutgoing(_FLAGS_QR_QUERY)
            out.add_question(DNSQuestion(name, _TYPE_A, _CLASS_IN))
            out.add_question(DNSQuestion(name, _TYPE_AAAA, _CLASS_IN))
            zc.send(out)
            time.sleep(0.25)
            for t, key, fam in ((_TYPE_A, "A", socket.AF_INET), (_TYPE_AAAA, "AAAA", socket.AF_INET6)):
                for r in zc.cache.get_all_by_details(name, t, _CLASS_IN):
                    found[key].add(socket.inet_ntop(fam, r.address))
            if found["A"] and any(a.startswith("fd77:") for a in found["AAAA"]):
                break
    finally:
        zc.close()
    print(label, "A", *sorted(found["A"]), "AAAA", *sorted(found["AAAA"]))
)PY";

// A one-shot query from an ordinary port, sent straight to the box from
// the given source address: prints the answer's ID and addresses, or none.
const char* kLegacy = R"PY(
import socket, struct, sys
src, name = sys.argv[1], sys.argv[2]
q = struct.pack(">HHHHHH", 0x1234, 0, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
s.settimeout(1.5)
s.sendto(q, ("10.77.0.1", 5353))
try:
    data, _ = s.recvfrom(9000)
    print("answer", hex(struct.unpack(">H", data[:2])[0]), socket.inet_ntoa(data[-4:]))
except socket.timeout:
    print("none")
)PY";

// Holds port 5353 until killed: "shared" as another responder does (with
// SO_REUSEADDR and SO_REUSEPORT), "exclusive" without, so that no other
// socket can bind it.
const char* kHold = R"PY(
import socket, sys, time
shared = sys.argv[1] == "shared"
for fam, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    s = socket.socket(fam, socket.SOCK_DGRAM)
    if fam == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    if shared:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((addr, 5353))
    globals()["keep_%d" % fam] = s
print("holding", flush=True)
time.sleep(600)
)PY";

int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Two namespaces, "box" (10.77.0.1, fd77::1) and "lan" (10.77.0.2,
// fd77::2), joined by a veth pair.
class Lan : public ::testing::Test {
 protected:
  void SetUp() override {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    auto unavailable = [&](const std::string& why) {
      if (ci) {
        FAIL() << why;
      } else {
        GTEST_SKIP() << why;
      }
    };
    const std::string id = std::to_string(::getpid());
    box_ = "vbox" + id;
    lan_ = "vlan" + id;
    if (::geteuid() != 0 || sh(fmt::format("{} netns add {}", kIP, box_)) != 0)
      return unavailable("a network namespace cannot be made here (needs root)");
    made_ = true;
    if (sh(fmt::format("{} -c 'import zeroconf'", kPython)) != 0)
      return unavailable("python3-zeroconf is not installed (scripts/deps installs it)");
    const std::vector<std::string> steps = {
        fmt::format("{} netns add {}", kIP, lan_),
        fmt::format("{} link add va{} type veth peer name vb{}", kIP, id, id),
        fmt::format("{} link set va{} netns {}", kIP, id, box_),
        fmt::format("{} link set vb{} netns {}", kIP, id, lan_),
    };
    for (const auto& s : steps) ASSERT_EQ(sh(s), 0) << s;
    for (const auto& [ns, dev, n] : {std::tuple{box_, "va" + id, 1}, std::tuple{lan_, "vb" + id, 2}}) {
      for (const auto& s : std::vector<std::string>{
               fmt::format("{} netns exec {} sysctl -w net.ipv6.conf.{}.accept_dad=0", kIP, ns, dev),
               fmt::format("{} -n {} addr add 10.77.0.{}/24 dev {}", kIP, ns, n, dev),
               fmt::format("{} -n {} addr add fd77::{}/64 dev {} nodad", kIP, ns, n, dev),
               fmt::format("{} -n {} link set lo up", kIP, ns),
               fmt::format("{} -n {} link set {} up", kIP, ns, dev),
               fmt::format("{} -n {} route add 224.0.0.0/4 dev {}", kIP, ns, dev),
           })
        ASSERT_EQ(sh(s), 0) << s;
    }
    std::ofstream(dir_.file("ask.py")) << kAsk;
    std::ofstream(dir_.file("hold.py")) << kHold;
    std::ofstream(dir_.file("legacy.py")) << kLegacy;
    // A second address on the lan side that is not on the box's link; the
    // box has a route back to it, so only its own check keeps it silent.
    for (const auto& st : std::vector<std::string>{
             fmt::format("{} -n {} addr add 10.99.0.2/24 dev vb{}", kIP, lan_, id),
             fmt::format("{} -n {} route add 10.99.0.0/24 dev va{}", kIP, box_, id),
         })
      ASSERT_EQ(sh(st), 0) << st;
  }
  void TearDown() override {
    relay_.reset();
    holder_.reset();
    if (made_) {
      sh(fmt::format("{} netns del {}", kIP, box_));
      sh(fmt::format("{} netns del {}", kIP, lan_));
    }
  }

  // The relay in the box namespace; waits for its mDNS line.
  void startRelay(std::vector<std::string> extra, const std::string& waitFor) {
    std::vector<std::string> args = {"netns", "exec", box_, veloraBinary(), "-mode", "halvo", "-core-url",
                                     "http://127.0.0.1:9", "-data", dir_.file("data"), "-addr", "127.0.0.1:8080"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay_ = std::make_unique<Child>(kIP, args);
    auto line = relay_->waitForLine([&](const std::string& l) { return l.find(waitFor) != std::string::npos; }, 20s);
    ASSERT_TRUE(line) << joined(relay_->lines());
  }
  void hold(const std::string& how) {
    holder_ = std::make_unique<Child>(kIP, std::vector<std::string>{"netns", "exec", box_, kPython, "-u",
                                                                    dir_.file("hold.py"), how});
    ASSERT_TRUE(holder_->waitForLine([](const std::string& l) { return l == "holding"; }, 10s))
        << joined(holder_->lines());
  }
  // What the client in the lan namespace learns about name.
  std::string ask(const std::string& name, double seconds) {
    Child c(kIP, {"netns", "exec", lan_, kPython, dir_.file("ask.py"), name, fmt::format("{}", seconds)});
    c.wait(60s);
    return joined(c.lines());
  }

  std::string legacy(const std::string& src, const std::string& name) {
    Child c(kIP, {"netns", "exec", lan_, kPython, dir_.file("legacy.py"), src, name});
    c.wait(20s);
    return joined(c.lines());
  }

  testing::TempDir dir_{"velora-mdns"};
  std::string box_, lan_;
  bool made_ = false;
  std::unique_ptr<Child> relay_, holder_;
};

bool answered(const std::string& out, const std::string& way) {
  const auto at = out.find(way + " A 10.77.0.1 AAAA ");
  return at != std::string::npos && out.find("fd77::1", at) != std::string::npos &&
         out.find("fd77::1", at) < out.find('\n', at);
}

// Both ways ran and neither learned an address.
::testing::AssertionResult silent(const std::string& out) {
  if (out.find("v4 A AAAA\n") != std::string::npos && out.find("v6 A AAAA\n") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << out;
}

TEST_F(Lan, TheConfiguredNameIsAnsweredOverIPv4AndIPv6AndNoOtherName) {
  startRelay({"-relay-mdns-name", "Lobby-Box.local"}, "HALVO: mDNS: answering for lobby-box.local (IPv4 on, IPv6 on)");
  EXPECT_TRUE(relay_->waitForLine(
      [](const std::string& l) { return l.find("HALVO: advertising Lobby-Box.local on the LAN") != std::string::npos; },
      10s));
  const std::string out = ask("lobby-box.local", 8);
  EXPECT_TRUE(answered(out, "v4")) << out << joined(relay_->lines());
  EXPECT_TRUE(answered(out, "v6")) << out;
  EXPECT_TRUE(silent(ask("other-box.local", 1.5)));
  // A resolver asking once from an ordinary port gets a plain answer with
  // its query's ID; a sender from off the link gets none.
  EXPECT_EQ(legacy("10.77.0.2", "lobby-box.local"), "answer 0x1234 10.77.0.1\n");
  EXPECT_EQ(legacy("10.99.0.2", "lobby-box.local"), "none\n");
  // Shutting down closes the responder and ends the process cleanly.
  relay_->signal(SIGTERM);
  EXPECT_EQ(relay_->wait(10s), 0) << joined(relay_->lines());
}

TEST_F(Lan, SwitchedOffTheBoxAnswersNothing) {
  startRelay({"-relay-mdns-name", "lobby-box.local", "-relay-mdns-disable"}, "HALVO: mDNS advertisement switched off");
  EXPECT_TRUE(silent(ask("lobby-box.local", 2)));
}

TEST_F(Lan, AnotherResponderHoldingThePortDoesNotStopTheBox) {
  hold("shared");
  startRelay({}, "HALVO: mDNS: answering for velora.local (IPv4 on, IPv6 on)");
  const std::string out = ask("velora.local", 8);
  EXPECT_TRUE(answered(out, "v4")) << out << joined(relay_->lines());
  EXPECT_TRUE(answered(out, "v6")) << out;
}

TEST_F(Lan, WhenNoSocketOpensTheFailureIsLoggedAndTheBoxServesOn) {
  hold("exclusive");
  startRelay({}, "HALVO: mDNS did not start (a manual LAN IP in the kiosk link still works): could not open an IPv4 "
                 "or IPv6 multicast socket for mDNS");
  EXPECT_TRUE(relay_->waitForLine([](const std::string& l) { return l.find("store=file") != std::string::npos; }, 10s));
  EXPECT_FALSE(relay_->wait(500ms)) << "the relay ended:\n" << joined(relay_->lines());
}

}  // namespace
}  // namespace velora::process
