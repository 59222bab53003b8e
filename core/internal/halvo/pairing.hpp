#pragma once
// The pairing client: resumes the saved identity, or asks CORE for a code,
// logs it for the operator and polls until the box is claimed.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include "halvo/common.hpp"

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
  std::string DataFile;  // empty: the identity is neither read nor saved
  std::string DeviceName;
  Duration CallTimeout{10000};     // each call to CORE's pairing routes
  Duration PollInterval{0};        // 0: 3 s
  Duration StartRetryFirst{4000};  // back-off of failed starts
  Duration StartRetryMax{60000};
  std::function<void()> OnPaired;

  // Resumes a saved identity (OnPaired on this thread) or starts pairing on
  // a thread of its own, calling CORE through the link; returns at once.
  void Run(CoreLink& link);
  // Ends the pairing task, a call in flight included, and waits for it.
  void Stop();
  ~PairingClient();

  std::optional<pairedIdentity> loadCached() const;
  bool saveCached(const std::string& deviceID, const std::string& key, std::string* err = nullptr) const;

 private:
  void pairInBackground(CoreLink& link, std::stop_token stop);
  struct startAnswer {
    std::string code, token;
  };
  startAnswer start(CoreLink& link, std::stop_token stop);
  struct pollAnswer {
    std::string deviceID, key, status;
  };
  pollAnswer poll(CoreLink& link, const std::string& token, std::stop_token stop);
  bool sleepFor(Duration d);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_source stop_;
  std::thread task_;
};

}  // namespace velora::halvo
