#pragma once
// A connection to the sound server on a plain main loop that its owning thread iterates
// itself: without blocking while media flows, with a bounded wait while opening.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace tessary::app::pulse {

// The microphone's null sink; as the default sink it doesn't count as an output device,
// or the controller would hear itself.
inline constexpr const char* kMicSink = "tessary_mic";
inline constexpr const char* kMicSource = "tessary_mic_in";

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects unless connected; errors carry "can't connect to the sound server".
  Status connect(const char* name);
  bool connected() const;
  pa_context* context() const { return ctx_; }
  pa_mainloop* loop() const { return ml_; }

  // Dispatches whatever is ready, without waiting.
  void iterate();
  // Iterates until `done` holds, for at most `limit`; false on time-out or a lost connection.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  // Waits (bounded) until a stream whose connect call returned `connected` is ready. On any
  // failure the stream is released and the error carries `what` as its context.
  Status await_stream(pa_stream* s, int connected, const std::string& what);
  // The context's last error as text.
  std::string last_error() const;

  // The default sink's name, asked and awaited; empty when there is none.
  Result<std::string> default_sink();
  // The index of the sink called `name`, asked and awaited.
  Result<std::uint32_t> sink_index(const std::string& name);

 private:
  // Waits for a query's answer (`done`); an operation that couldn't start or didn't finish is an
  // error named after `what`.
  Result<void> await_operation(pa_operation* op, const bool& done, const char* what);
  void reset();
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// The server to connect to: libpulse's own choice, except for a process of root without a
// runtime directory (the agent), which uses the console user's server and cookie.
struct ServerChoice {
  std::optional<std::string> server;
  std::optional<std::string> cookie;
};
ServerChoice choose_server();

}  // namespace tessary::app::pulse
