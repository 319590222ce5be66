#pragma once
// Every log line of every level, kept while the capture lives; the default filter and standard
// error come back afterwards. Reading is safe while tasks still log.

#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"

namespace tessary::testing {

class SessionLogs {
 public:
  SessionLogs() { log::install(*log::Filter::parse("trace"), sink_, log::Options{false, false}); }
  ~SessionLogs() {
    log::install(log::Filter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr),
                 log::Options{false, false});
  }
  SessionLogs(const SessionLogs&) = delete;
  SessionLogs& operator=(const SessionLogs&) = delete;

  std::string text() const {
    log::flush();
    return sink_->text();
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace tessary::testing
