/*
 * Turns an account notice into a signed SES request, or into a console line when SES is not set
 * up. A send settles the credentials first, then builds the request, signs it and hands it to a
 * client; an answer outside 200 to 299 and a transport error both end as a std::runtime_error
 * beginning with "ses: ".
 */
#include "mail/mail.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "json/json.hpp"
#include "logging/logging.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::mail {

namespace {
constexpr std::chrono::milliseconds sendTimeout{15000};
constexpr std::size_t maxErrorBody = 512;
}  // namespace

std::string SES::endpoint() const {
  if (!Endpoint.empty()) {
    std::string e = Endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e;
  }
  return "https://email." + Region + ".amazonaws.com";
}

std::string SES::requestBody(const std::string& to, const std::string& subject, const std::string& body) const {
  json::Value v = json::Value::object();
  v["Content"]["Simple"]["Body"]["Text"]["Charset"] = "UTF-8";
  v["Content"]["Simple"]["Body"]["Text"]["Data"] = body;
  v["Content"]["Simple"]["Subject"]["Charset"] = "UTF-8";
  v["Content"]["Simple"]["Subject"]["Data"] = subject;
  v["Destination"]["ToAddresses"] = json::Value::array({to});
  v["FromEmailAddress"] = From;
  return json::encode(v);
}

void SES::Send(const std::string& to, const std::string& subject, const std::string& body) {
  awssig::Credentials creds = Creds;
  // A source that is set replaces Creds; when it answers nothing the send ends here and does not
  // fall back to the static keys.
  if (CredsSource) {
    auto got = CredsSource();
    if (!got) throw awssig::NoCredentialsError("ses: ");
    creds = std::move(*got);
  }

  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint() + "/v2/email/outbound-emails";
  req.body = requestBody(to, subject, body);
  req.headers.set("Content-Type", "application/json");

  httpclient::Response resp;
  try {
    // Signing comes after the URL, body and headers are set: the signature is computed over the
    // request, and a later change could make it invalid.
    awssig::SignV4(req, req.body, Region, "ses", creds, timeutil::Instant::now());
    httpclient::CallOptions call;
    call.maxBody = maxErrorBody;
    std::shared_ptr<httpclient::Client> client = Client;
    // The 15 seconds apply to the sender's own client alone; a supplied one keeps its own limit.
    if (!client) {
      client = own_;
      call.timeout = sendTimeout;
    }
    resp = client->send(req, call);
  } catch (const httpclient::Error& e) {
    throw std::runtime_error(fmt::format("ses: {}", e.what()));
  }
  if (resp.status >= 200 && resp.status <= 299) return;
  std::string text = resp.body.substr(0, maxErrorBody);
  throw std::runtime_error(fmt::format("ses: status {}: {}", resp.status, text));
}

void Logger::Send(const std::string& to, const std::string& subject, const std::string& body) {
  logging::console("mail (not sent, SES not configured) to {}: {}\n{}", to, subject, body);
}

}  // namespace velora::mail
