#pragma once
// The box's LAN advertisement: a small mDNS responder that answers A and
// AAAA queries for one ".local" host name on UDP port 5353.
#include <memory>
#include <string>

namespace velora::halvo {

class Mdns {
 public:
  struct Impl;
  explicit Mdns(std::unique_ptr<Impl> impl);
  ~Mdns();  // closes
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;
  // Stops answering and closes the sockets; waits for the responder's
  // thread. Later calls do nothing.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts answering for name on every multicast interface, IPv4 and IPv6:
// sockets bound to 0.0.0.0:5353 and [::]:5353 that share the port with
// other responders, joined to 224.0.0.251 and ff02::fb per interface; each
// answer carries the addresses of the interface the query came in on.
// Throws std::runtime_error "could not open an IPv4 or IPv6 multicast
// socket for mDNS" when neither socket opens, and "mdns: invalid name %q"
// for a name that is no DNS name.
std::unique_ptr<Mdns> StartMdns(const std::string& name);

}  // namespace velora::halvo
