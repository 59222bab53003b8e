#pragma once
// The pairing client: resumes the saved identity, or asks CORE for a code,
// logs it for the operator and polls until the box is claimed.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "halvo/common.hpp"
#include "httpclient/httpclient.hpp"

namespace velora::halvo {

class CoreLink;

// The box's identity file.
struct pairedIdentity {
  std::string DeviceID;
  std::string Key;
};
void to_json(json::Value& j, const pairedIdentity& p);
void from_json(const json::Value& j, pairedIdentity& p);

class PairingClient {
 public:
  std::string CoreURL;
  std::string DataFile;  // empty: the identity is neither read nor saved
  std::string DeviceName;
  std::shared_ptr<httpclient::Client> Client;  // none: a 10-second client
  Duration PollInterval{0};                     // 0: 3 s
  Duration StartRetryFirst{4000};               // back-off of failed starts
  Duration StartRetryMax{60000};
  std::function<void()> OnPaired;

  // Resumes a saved identity (OnPaired on this thread) or starts pairing on
  // a thread of its own; returns at once.
  void Run(CoreLink& link);
  // Ends the pairing task and waits for it.
  void Stop();
  ~PairingClient();

  std::optional<pairedIdentity> loadCached() const;
  bool saveCached(const std::string& deviceID, const std::string& key, std::string* err = nullptr) const;

 private:
  void pairInBackground(CoreLink& link);
  struct startAnswer {
    std::string code, token;
  };
  startAnswer start();
  struct pollAnswer {
    std::string deviceID, key, status;
  };
  pollAnswer poll(const std::string& token);
  std::string base() const;
  bool sleepFor(Duration d);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread task_;
};

}  // namespace velora::halvo
