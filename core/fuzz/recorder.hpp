/*
 * Records what a handler answers: the first status set wins, body bytes arriving before any status
 * make it 200, and status() stays 0 until either happens. Event sources are closed at once, with
 * nothing streamed from them.
 */
#pragma once
// A response writer that keeps the answer in memory.
#include <string>

#include "http/http.hpp"

namespace velora::fuzz {

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int status() const override { return status_; }
  void forward(std::unique_ptr<http::EventSource> source, std::chrono::milliseconds) override {
    if (source) source->close();
  }
  const std::string& body() const { return body_; }

 private:
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace velora::fuzz
