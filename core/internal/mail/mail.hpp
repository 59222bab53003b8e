#pragma once
// Plain-text account notices: sent through Amazon SES (version 2 API), or
// written to the console when no sender address is configured.
#include <memory>
#include <string>

#include "awssig/awssig.hpp"
#include "httpclient/httpclient.hpp"

namespace velora::mail {

// Sends one e-mail to one recipient. Send throws std::runtime_error when the
// message was not accepted. Implementations are safe to call from several
// threads at once.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Send(const std::string& to, const std::string& subject, const std::string& body) = 0;
};

// Amazon SES version 2 SendEmail, signed with Signature Version 4. Errors:
// "ses: awssig: no credentials available" (the source answered nothing; no
// request is made), "ses: <transport error>" (time-out included) and
// "ses: status %d: %s" with at most 512 bytes of the answer.
class SES : public Sender {
 public:
  std::string Region;
  std::string From;               // sent as "FromEmailAddress"
  awssig::Credentials Creds;      // static keys; used when CredsSource is empty
  awssig::CredentialsSource CredsSource;  // when set, asked on every send
  // When absent, a client of its own with a 15-second limit per send.
  std::shared_ptr<httpclient::Client> Client;
  // Base URL of the service; empty means the regional endpoint
  // https://email.<Region>.amazonaws.com (tests point it at a stand-in).
  std::string Endpoint;

  void Send(const std::string& to, const std::string& subject, const std::string& body) override;

  // The JSON request body of one send (members in wire order).
  std::string requestBody(const std::string& to, const std::string& subject, const std::string& body) const;
  std::string endpoint() const;

 private:
  std::shared_ptr<httpclient::Client> own_ = std::make_shared<httpclient::Client>();
};

// Writes the notice, link and all, to standard error only (never into the
// per-start log file) in the logger's line format; always succeeds.
class Logger : public Sender {
 public:
  void Send(const std::string& to, const std::string& subject, const std::string& body) override;
};

}  // namespace velora::mail
