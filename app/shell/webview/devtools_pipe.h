#pragma once
// A browser process driven over its DevTools pipe: our commands go in on its fd 3, its answers
// and events come out on its fd 4, each a JSON text ended by a NUL byte. The pipe is a pair of
// GLib sources on the main loop and never blocks it: what the browser doesn't take yet waits
// here and goes when its pipe has room, so a browser that stops reading holds up only itself.

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/webview/engine.h"
#include "base/error.h"

namespace tessary::app::shell::webview {

// The browser as our child: in a process group of its own (so its helpers end with it), killed
// with us, its standard streams on /dev/null and no descriptor of ours but the pipe.
struct BrowserChild {
  pid_t pid = -1;
  OwnedFd to_browser, from_browser;  // non-blocking
};
// `argv[0]` is the program; `env` replaces or adds variables of our environment for the child.
Result<BrowserChild> spawn_browser(const std::vector<std::string>& argv,
                                   const std::vector<std::pair<std::string, std::string>>& env);

// How a wait status reads in the log: "exit status 1", "ended by signal 6".
std::string describe_exit(int wait_status);

class DevToolsPipe {
 public:
  using Done = std::function<void(const nlohmann::json&)>;
  // `event`: a message that answers no call of ours. `ended`: the browser closed its end (or
  // sent a message beyond bounds); nothing more arrives. Either may destroy the pipe.
  DevToolsPipe(OwnedFd to_browser, OwnedFd from_browser, std::string name,
               std::function<void(const nlohmann::json&)> event, std::function<void()> ended);
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a command, to the browser (`session` empty) or to one of its targets; `done` gets
  // the answer ({"result":…} or {"error":…}), never when the browser ends first.
  void send(std::string_view method, nlohmann::json params, const std::string& session = {}, Done done = {});
  // Stops writing: the browser reads the end of its pipe once it has read what was sent.
  void close_writing();

 private:
  static gboolean on_readable(GIOChannel*, GIOCondition, gpointer data);
  static gboolean on_room(GIOChannel*, GIOCondition, gpointer data);
  void read_all();
  void flush();

  OwnedFd to_, from_;
  std::string name_;
  std::function<void(const nlohmann::json&)> event_;
  std::function<void()> ended_;
  guint in_watch_ = 0, out_watch_ = 0;
  std::string outbox_;  // what the browser's pipe hasn't taken yet
  std::string inbox_;
  std::size_t scanned_ = 0;  // no message end in inbox_ before this
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Done> pending_;
  bool closing_ = false;  // write the rest, then close our end
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessary::app::shell::webview
