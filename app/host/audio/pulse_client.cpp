/*
 * Drives a libpulse context on a main loop that turns only when the owning thread calls in, so
 * callbacks run inside those calls and there are no locks. Opening work goes through run_until,
 * which turns the loop with short waits until a condition holds or time runs out; connecting,
 * readying a stream and the two sink queries are built on it. Running work goes through iterate,
 * which skips the loop while a cheap poll of remembered descriptors shows nothing new. The flag
 * known_ links the two: it vouches for that memory and is cleared wherever the memory may be
 * stale.
 */
#include "app/host/audio/pulse_client.h"

#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tessary::app::pulse {

Client::~Client() { reset(); }

// The context goes before the loop because it was created on that loop's API. Calling this again,
// or before any connect, does nothing.
void Client::reset() {
  known_ = false;
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  if (ml_) {
    pa_mainloop_free(ml_);
    ml_ = nullptr;
  }
}

bool Client::connected() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

ServerChoice choose_server() {
  ServerChoice c;
  if (geteuid() != 0 || std::getenv("PULSE_SERVER") || std::getenv("XDG_RUNTIME_DIR")) return c;
  // The agent runs as root in the console user's session: that user's server is the socket
  // under the user's runtime directory.
  std::error_code ec;
  // With the error code passed, a missing or unreadable directory gives an empty range, and the
  // choice stays empty.
  for (const auto& entry : std::filesystem::directory_iterator("/run/user", ec)) {
    auto sock = entry.path() / "pulse" / "native";
    struct stat st {};
    // A socket owned by root is passed over; the first one of another user wins.
    if (::stat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid == 0) continue;
    c.server = "unix:" + sock.string();
    if (const passwd* pw = getpwuid(st.st_uid)) c.cookie = std::string(pw->pw_dir) + "/.config/pulse/cookie";
    break;
  }
  return c;
}

Status Client::connect(const char* name) {
  if (connected()) return {};
  reset();
  ml_ = pa_mainloop_new();
  if (!ml_) return fail(Error("pa_mainloop_new").context("can't connect to the sound server"));
  pa_mainloop_set_poll_func(ml_, &Client::poll_noting, this);
  ctx_ = pa_context_new(pa_mainloop_get_api(ml_), name);
  if (!ctx_) return fail(Error("pa_context_new").context("can't connect to the sound server"));
  ServerChoice choice = choose_server();
  // Without a readable cookie the context keeps libpulse's own cookie lookup.
  if (choice.cookie && ::access(choice.cookie->c_str(), R_OK) == 0)
    pa_context_load_cookie_from_file(ctx_, choice.cookie->c_str());
  if (pa_context_connect(ctx_, choice.server ? choice.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(Error(last_error()).context("can't connect to the sound server"));
  // A failed context also ends the wait, so a refusal is reported at once instead of after the
  // full limit; that is why connected() is asked again below.
  bool ok = run_until([this] {
    auto s = pa_context_get_state(ctx_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!ok || !connected()) {
    // The text is taken before reset(), after which last_error() would only say "not connected".
    Error e(ok ? last_error() : std::string("timed out"));
    reset();
    return fail(std::move(e).context("can't connect to the sound server"));
  }
  return {};
}

int Client::poll_noting(pollfd* fds, unsigned long n, int timeout_ms, void* self) {
  auto* c = static_cast<Client*>(self);
  if (!c->noting_) return ::poll(fds, n, timeout_ms);
  // Copied because the array belongs to the loop. Each round overwrites the notes, so those of the
  // last round stand.
  c->fds_.assign(fds, fds + n);
  // The loop's timeout is that of its earliest timer (none: -1), rounded up to milliseconds.
  if (timeout_ms < 0)
    c->next_timer_.reset();
  else
    c->next_timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return ::poll(fds, n, 0);
}

// A poll error also counts as not quiet, so the full round gets to deal with it.
bool Client::quiet() {
  if (!known_) return false;
  if (next_timer_ && std::chrono::steady_clock::now() >= *next_timer_) return false;
  for (auto& p : fds_) p.revents = 0;
  // The loop's own wake-up descriptor is among these: a request we queued shows here too.
  return ::poll(fds_.data(), fds_.size(), 0) == 0;
}

bool Client::iterate() {
  if (!ml_ || quiet()) return false;
  // Rounds until one dispatches nothing: that round's look at the timers and descriptors is
  // what the quiet check goes by until then.
  bool dispatched = false;
  noting_ = true;
  // Stays false if a loop call fails below, which makes the next call run a full round again.
  known_ = false;
  for (;;) {
    if (pa_mainloop_prepare(ml_, -1) < 0 || pa_mainloop_poll(ml_) < 0) break;
    int n = pa_mainloop_dispatch(ml_);
    if (n < 0) break;
    if (n == 0) {
      known_ = true;
      break;
    }
    dispatched = true;
  }
  noting_ = false;
  return dispatched;
}

bool Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  known_ = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (ctx_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return done();
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
    // Microseconds: with 2000 ms left a turn waits at most 10000, with 4 ms left only 4000, so the
    // limit isn't overshot by a long poll.
    if (pa_mainloop_prepare(ml_, int(std::min<long long>(left, 10000))) < 0) return false;
    if (pa_mainloop_poll(ml_) < 0) return false;
    if (pa_mainloop_dispatch(ml_) < 0) return false;
  }
  return true;
}

// On success the stream stays with the caller; on failure its reference is dropped here and the
// caller must not touch it.
Status Client::await_stream(pa_stream* s, int connected, const std::string& what) {
  if (connected < 0) {
    Error e(last_error());
    pa_stream_unref(s);
    return fail(std::move(e).context(what));
  }
  bool ok = run_until([s] {
    auto st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (ok && pa_stream_get_state(s) == PA_STREAM_READY) return {};
  Error e(ok ? last_error() : std::string("timed out"));
  pa_stream_disconnect(s);
  pa_stream_unref(s);
  return fail(std::move(e).context(what));
}

std::string Client::last_error() const { return ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "not connected"; }

Result<void> Client::await_operation(pa_operation* op, const bool& done, const char* what) {
  if (!op) return fail(Error(last_error()).context(what));
  bool ok = run_until([&] { return done; });
  // The callback writes into the caller's stack frame, so an unanswered operation must be
  // cancelled before that frame is gone.
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!ok) return fail(Error(last_error()).context(what));
  return {};
}

Result<std::string> Client::default_sink() {
  struct Answer {
    bool done = false;
    std::string name;
  } answer;
  pa_operation* op = pa_context_get_server_info(
      ctx_,
      [](pa_context*, const pa_server_info* info, void* ud) {
        auto* a = static_cast<Answer*>(ud);
        if (info && info->default_sink_name) a->name = info->default_sink_name;
        a->done = true;
      },
      &answer);
  if (auto done = await_operation(op, answer.done, "pa_context_get_server_info"); !done) return fail(std::move(done.error()));
  return answer.name;
}

Result<std::uint32_t> Client::sink_index(const std::string& name) {
  struct Answer {
    bool done = false;
    std::optional<std::uint32_t> index;
  } answer;
  pa_operation* op = pa_context_get_sink_info_by_name(
      ctx_, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
        auto* a = static_cast<Answer*>(ud);
        if (info && !eol) a->index = info->index;
        // The answer comes as a list: an entry with eol zero, then a call with eol set. An unknown
        // name brings only the latter, negative, so done is set while index stays empty.
        if (eol) a->done = true;
      },
      &answer);
  if (auto done = await_operation(op, answer.done, "pa_context_get_sink_info_by_name"); !done) return fail(std::move(done.error()));
  if (!answer.index) return fail(Error("no such sink").context(name));
  return *answer.index;
}

}  // namespace tessary::app::pulse
