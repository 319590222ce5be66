/*
 * Installs a sink that appends each formatted line to a string, which tests then search through
 * copies. What was installed before is not remembered: the destructor puts in a fresh standard
 * error sink.
 */
#pragma once
// Every log line that passes `filter`, kept while the capture lives; the default filter and
// standard error come back afterwards. Reading is safe while tasks still log.

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"

namespace tessary::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace") {
    // `filter` has to be one that parse accepts, as the result is dereferenced at once.
    log::install(*log::Filter::parse(filter), sink_, log::Options{false, false});
  }
  ~LogCapture() {
    log::install(log::Filter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr),
                 log::Options{false, false});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    log::flush();
    return sink_->text();
  }
  bool has(std::string_view s) const { return text().find(s) != std::string::npos; }
  std::size_t count(std::string_view s) const {
    auto t = text();
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      // The base class holds this same mutex around sink_it_, so the copy never catches a line
      // half appended.
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    // Runs with mutex_ already held; locking it again here would deadlock.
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
