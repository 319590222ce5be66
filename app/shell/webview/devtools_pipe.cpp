#include "app/shell/webview/devtools_pipe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/shell/webview/engine.h"
#include "base/log.h"

namespace tessary::app::shell::webview {

using nlohmann::json;

namespace {
constexpr std::size_t kReadChunk = 65536;
// Reads per wake-up: a browser that never stops sending still lets the loop turn.
constexpr int kReadsPerWake = 16;
}  // namespace

DevToolsPipe::DevToolsPipe(OwnedFd to_browser, OwnedFd from_browser, std::string name,
                           std::function<void(const json&)> event, std::function<void(std::optional<Error>)> ended,
                           PipeLimits limits)
    : to_(std::move(to_browser)),
      from_(std::move(from_browser)),
      name_(std::move(name)),
      event_(std::move(event)),
      ended_(std::move(ended)),
      limits_(limits) {
  GIOChannel* ch = g_io_channel_unix_new(from_.get());
  in_watch_ = g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
  g_io_channel_unref(ch);
}

DevToolsPipe::~DevToolsPipe() {
  *alive_ = false;
  stop();
  if (failed_idle_) g_source_remove(failed_idle_);
}

gboolean DevToolsPipe::on_readable(GIOChannel*, GIOCondition, gpointer data) {
  static_cast<DevToolsPipe*>(data)->read_some();
  return G_SOURCE_CONTINUE;  // a pipe that ended removed this source itself
}

gboolean DevToolsPipe::on_room(GIOChannel*, GIOCondition, gpointer data) {
  auto* p = static_cast<DevToolsPipe*>(data);
  p->out_watch_ = 0;  // flush() adds a new one while something still waits
  p->flush();
  return G_SOURCE_REMOVE;
}

void DevToolsPipe::send(std::string_view method, json params, const std::string& session, Done done) {
  if (to_.get() < 0 || closing_ || stopped_) return;
  std::int64_t id = next_id_++;
  json m{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) m["sessionId"] = session;
  std::string text = m.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::size_t waiting = outbox_.size() - sent_;
  if (waiting + text.size() + 1 > limits_.queue) {
    // The caller goes on with its window: the end is told once it has returned to the loop.
    stop();
    failure_ = Error(fmt::format("the browser left {} bytes of its pipe unread", waiting));
    failed_idle_ = g_idle_add(
        [](gpointer data) {
          auto* p = static_cast<DevToolsPipe*>(data);
          p->failed_idle_ = 0;
          p->end(std::move(p->failure_));
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  if (done) pending_.emplace(id, std::move(done));
  outbox_ += text;
  outbox_.push_back('\0');
  flush();
}

void DevToolsPipe::close_writing() {
  closing_ = true;
  flush();
}

void DevToolsPipe::flush() {
  while (sent_ < outbox_.size() && to_.get() >= 0) {
    ssize_t n = ::write(to_.get(), outbox_.data() + sent_, outbox_.size() - sent_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {  // the browser is gone; its pipe's end tells the rest
      sent_ = outbox_.size();
      break;
    }
    sent_ += static_cast<std::size_t>(n);
  }
  // What went is dropped in large steps, not at every write.
  if (sent_ == outbox_.size()) {
    outbox_.clear();
    sent_ = 0;
  } else if (sent_ > (std::size_t{1} << 20) && sent_ > outbox_.size() / 2) {
    outbox_.erase(0, sent_);
    sent_ = 0;
  }
  if (outbox_.empty() && closing_) {
    to_.reset();
    return;
  }
  if (!outbox_.empty() && !out_watch_ && to_.get() >= 0) {
    GIOChannel* ch = g_io_channel_unix_new(to_.get());
    out_watch_ = g_io_add_watch(ch, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), on_room, this);
    g_io_channel_unref(ch);
  }
}

void DevToolsPipe::read_some() {
  char buf[kReadChunk];
  for (int i = 0; i < kReadsPerWake; ++i) {
    ssize_t n = ::read(from_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return end(std::nullopt);
    inbox_.append(buf, static_cast<std::size_t>(n));
    // Each read is looked at before the next: no more than a message's bound and a read's
    // worth is ever held, and nothing beyond the bound is parsed.
    if (!deliver()) return;
  }
}

bool DevToolsPipe::deliver() {
  std::shared_ptr<bool> alive = alive_;
  std::size_t start = 0;
  for (;;) {
    auto nul = inbox_.find('\0', std::max(start, scanned_));
    if (nul == std::string::npos) break;
    if (nul - start > limits_.message) {
      end(Error(fmt::format("the browser sent a message of {} bytes", nul - start)));
      return false;
    }
    json m = json::parse(std::string_view(inbox_).substr(start, nul - start), nullptr, false);
    start = nul + 1;
    dispatch(m);
    if (!*alive || stopped_) return false;  // the message ended the pipe or its window
  }
  inbox_.erase(0, start);
  scanned_ = inbox_.size();
  if (inbox_.size() > limits_.message) {
    end(Error(fmt::format("the browser sent a message of more than {} bytes", limits_.message)));
    return false;
  }
  return true;
}

void DevToolsPipe::dispatch(const json& m) {
  // What isn't a message of the protocol's shape is skipped; an exception must not cross the
  // GLib callback.
  if (!m.is_object()) return;
  try {
    if (auto id = m.find("id"); id != m.end()) {
      if (!id->is_number_integer()) return;
      auto it = pending_.find(id->get<std::int64_t>());
      if (it == pending_.end()) return;
      Done done = std::move(it->second);
      pending_.erase(it);
      done(m);
    } else {
      auto event = event_;  // the handler may end this pipe
      event(m);
    }
  } catch (const json::exception& e) {
    TLOG_WARN(kWebviewLog, "a message from a window's browser was malformed", log::field("window", name_),
              log::field("error", e.what()));
  }
}

void DevToolsPipe::stop() {
  stopped_ = true;
  if (in_watch_) g_source_remove(std::exchange(in_watch_, 0));
  if (out_watch_) g_source_remove(std::exchange(out_watch_, 0));
  pending_.clear();
  outbox_.clear();
  sent_ = 0;
  inbox_.clear();
  scanned_ = 0;
}

void DevToolsPipe::end(std::optional<Error> why) {
  stop();
  auto ended = ended_;  // the handler may end this pipe
  ended(std::move(why));
}

}  // namespace tessary::app::shell::webview
