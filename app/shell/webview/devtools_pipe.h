#pragma once
// A browser's DevTools pipe: our commands go in on the browser's fd 3, its answers and events
// come out on its fd 4, each a JSON text ended by a NUL byte. The pipe is a pair of GLib
// sources on the main loop and never blocks it: what the browser doesn't take yet waits here
// and goes when its pipe has room, so a browser that stops reading holds up only itself. Both
// directions are bounded: a browser that sends a message beyond the bound, or leaves more than
// the bound of ours unread, ends its pipe as a failure.

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/webview/owned_fd.h"
#include "base/error.h"

namespace tessary::app::shell::webview {

struct PipeLimits {
  // The longest message from the browser (the page's calls, which carry files, are the big ones).
  std::size_t message = std::size_t{256} << 20;
  // The most of ours that may wait for the browser's pipe: well above what the page's start
  // asks for at once (the asset table, each asset base64 encoded).
  std::size_t queue = std::size_t{128} << 20;
};

class DevToolsPipe {
 public:
  using Done = std::function<void(const nlohmann::json&)>;
  // `event`: a message that answers no call of ours. `ended`: nothing more arrives, and the
  // calls still waiting are never answered: the browser closed its end (no error) or broke a
  // bound (the error; the browser is the caller's to end). Either handler may destroy the pipe.
  DevToolsPipe(OwnedFd to_browser, OwnedFd from_browser, std::string name,
               std::function<void(const nlohmann::json&)> event, std::function<void(std::optional<Error>)> ended,
               PipeLimits limits = {});
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a command, to the browser (`session` empty) or to one of its targets; `done` gets
  // the answer ({"result":…} or {"error":…}), never when the pipe ends first. Past the queue's
  // bound the pipe ends, told from the main loop (never from inside this call).
  void send(std::string_view method, nlohmann::json params, const std::string& session = {}, Done done = {});
  // Stops writing: the browser reads the end of its pipe once it has read what was sent.
  void close_writing();

 private:
  static gboolean on_readable(GIOChannel*, GIOCondition, gpointer data);
  static gboolean on_room(GIOChannel*, GIOCondition, gpointer data);
  void read_some();
  // Hands over the whole messages read; false when the pipe ended or went meanwhile.
  bool deliver();
  void dispatch(const nlohmann::json& m);
  void flush();
  // Nothing more goes in or out; the calls waiting are forgotten.
  void stop();
  void end(std::optional<Error> why);

  OwnedFd to_, from_;
  std::string name_;
  std::function<void(const nlohmann::json&)> event_;
  std::function<void(std::optional<Error>)> ended_;
  PipeLimits limits_;
  guint in_watch_ = 0, out_watch_ = 0, failed_idle_ = 0;
  std::string outbox_;       // what the browser's pipe hasn't taken yet, from `sent_` on
  std::size_t sent_ = 0;
  std::string inbox_;
  std::size_t scanned_ = 0;  // no message end in inbox_ before this
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Done> pending_;
  bool closing_ = false;  // write the rest, then close our end
  bool stopped_ = false;
  std::optional<Error> failure_;  // told from the loop
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessary::app::shell::webview
