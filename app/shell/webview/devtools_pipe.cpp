#include "app/shell/webview/devtools_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"

extern char** environ;

namespace tessary::app::shell::webview {

using nlohmann::json;

namespace {
// The most an unfinished message from the browser may take (the page's calls are the big ones).
constexpr std::size_t kInboxLimit = 256u << 20;
}  // namespace

Result<BrowserChild> spawn_browser(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      return v.size() > kv.first.size() && v.starts_with(kv.first) && v[kv.first.size()] == '=';
    });
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [k, val] : env) vars.push_back(k + "=" + val);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return fail(Error::os("pipe2", errno).context("can't make the browser's pipe"));
  OwnedFd down_r(down[0]), down_w(down[1]);
  if (::pipe2(up, O_CLOEXEC) != 0) return fail(Error::os("pipe2", errno).context("can't make the browser's pipe"));
  OwnedFd up_r(up[0]), up_w(up[1]);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // the browser and its helpers, to be killed as one group
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int r = ::fcntl(down[0], F_DUPFD_CLOEXEC, 10), wr = ::fcntl(up[1], F_DUPFD_CLOEXEC, 10);
    if (r < 0 || wr < 0 || ::dup2(r, 3) < 0 || ::dup2(wr, 4) < 0) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Only the pipe passes: whatever else the program holds without close-on-exec (the
    // console's sockets among them) must not live on in the browser.
    if (::close_range(5, ~0U, 0) != 0)
      for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return fail(Error::os("fork", errno).context("can't start the browser"));
  ::setpgid(pid, pid);
  ::fcntl(up_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(down_w.get(), F_SETFL, O_NONBLOCK);
  BrowserChild c;
  c.pid = pid;
  c.to_browser = std::move(down_w);
  c.from_browser = std::move(up_r);
  return c;
}

std::string describe_exit(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("ended by signal {}", WTERMSIG(st));
  return "ended";
}

DevToolsPipe::DevToolsPipe(OwnedFd to_browser, OwnedFd from_browser, std::string name,
                           std::function<void(const json&)> event, std::function<void()> ended)
    : to_(std::move(to_browser)),
      from_(std::move(from_browser)),
      name_(std::move(name)),
      event_(std::move(event)),
      ended_(std::move(ended)) {
  GIOChannel* ch = g_io_channel_unix_new(from_.get());
  in_watch_ = g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
  g_io_channel_unref(ch);
}

DevToolsPipe::~DevToolsPipe() {
  *alive_ = false;
  if (in_watch_) g_source_remove(in_watch_);
  if (out_watch_) g_source_remove(out_watch_);
}

gboolean DevToolsPipe::on_readable(GIOChannel*, GIOCondition, gpointer data) {
  static_cast<DevToolsPipe*>(data)->read_all();
  return G_SOURCE_CONTINUE;  // a pipe that ended removed this source itself
}

gboolean DevToolsPipe::on_room(GIOChannel*, GIOCondition, gpointer data) {
  auto* p = static_cast<DevToolsPipe*>(data);
  p->out_watch_ = 0;  // flush() adds a new one while something still waits
  p->flush();
  return G_SOURCE_REMOVE;
}

void DevToolsPipe::send(std::string_view method, json params, const std::string& session, Done done) {
  std::int64_t id = next_id_++;
  json m{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) m["sessionId"] = session;
  if (to_.get() < 0 || closing_) return;
  if (done) pending_.emplace(id, std::move(done));
  outbox_ += m.dump(-1, ' ', false, json::error_handler_t::replace);
  outbox_.push_back('\0');
  flush();
}

void DevToolsPipe::close_writing() {
  closing_ = true;
  flush();
}

void DevToolsPipe::flush() {
  std::size_t off = 0;
  while (off < outbox_.size() && to_.get() >= 0) {
    ssize_t n = ::write(to_.get(), outbox_.data() + off, outbox_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {  // the browser is gone; its pipe's end tells the rest
      off = outbox_.size();
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  outbox_.erase(0, off);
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

void DevToolsPipe::read_all() {
  char buf[65536];
  bool ended = false;
  for (;;) {
    ssize_t n = ::read(from_.get(), buf, sizeof buf);
    if (n > 0) {
      inbox_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
    break;
  }
  std::shared_ptr<bool> alive = alive_;
  std::size_t start = 0;
  for (;;) {
    auto nul = inbox_.find('\0', std::max(start, scanned_));
    if (nul == std::string::npos) break;
    json m = json::parse(std::string_view(inbox_).substr(start, nul - start), nullptr, false);
    start = nul + 1;
    // What isn't a message of the protocol's shape is skipped; an exception must not cross the
    // GLib callback.
    if (!m.is_object()) continue;
    try {
      if (m.contains("id")) {
        if (!m["id"].is_number_integer()) continue;
        auto it = pending_.find(m["id"].get<std::int64_t>());
        if (it == pending_.end()) continue;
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
    if (!*alive) return;  // the message ended the pipe's window
  }
  inbox_.erase(0, start);
  scanned_ = inbox_.size();
  if (inbox_.size() > kInboxLimit) {
    TLOG_WARN(kWebviewLog, "a window's browser sent a message beyond bounds", log::field("window", name_));
    ended = true;
  }
  if (!ended) return;
  if (in_watch_) g_source_remove(std::exchange(in_watch_, 0));
  pending_.clear();
  auto ended_cb = ended_;  // the handler may end this pipe
  ended_cb();
}

}  // namespace tessary::app::shell::webview
