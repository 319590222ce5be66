#pragma once
// A connection to the sound server on a plain main loop that its owning thread iterates
// itself: without blocking while media flows, with a bounded wait while opening.

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

  // Dispatches whatever is ready, without waiting; true when something was dispatched. While
  // nothing is (no reply or event on the connection, no timer of the library due) it costs one
  // poll of the connection's descriptors, not a round of the main loop.
  bool iterate();
  // Our own call into the library may have left work for the main loop: the next iterate()
  // runs a full round.
  void touched() { known_ = false; }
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
  // The main loop's poll: notes what it watches and until when, and doesn't wait, while
  // iterate() runs a round; waits as asked otherwise.
  static int poll_noting(pollfd* fds, unsigned long n, int timeout_ms, void* self);
  // Nothing to dispatch since the last full round: no descriptor ready, no timer due.
  bool quiet();
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool noting_ = false;
  bool known_ = false;  // fds_ and next_timer_ hold what the last full round left
  std::vector<pollfd> fds_;
  std::optional<std::chrono::steady_clock::time_point> next_timer_;
};

// The server to connect to: libpulse's own choice, except for a process of root without a
// runtime directory (the agent), which uses the console user's server and cookie.
struct ServerChoice {
  std::optional<std::string> server;
  std::optional<std::string> cookie;
};
ServerChoice choose_server();

}  // namespace tessary::app::pulse
