/*
 * Moves clipboard text between providers and the back end without making the caller wait.
 * write_text() leaves the newest text in one process-wide slot and starts writer_job() unless a
 * writer is busy. clipboard_watch() compares sequence numbers, starts read_job() on a change and
 * collects the outcome from a shared cache on a later poll. While a writer is busy watching
 * reports nothing, and the seen hash, stored after a write and swapped on a report, keeps a text
 * from being echoed.
 */
#include "app/clipboard/clipboard.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include "base/log.h"
#include "base/rt/thread.h"

namespace tessary::app::clipboard {
namespace {

constexpr std::string_view kClipboardLog = "tessary_lib::clipboard";
constexpr auto kRetryWait = std::chrono::milliseconds(40);

std::mutex g_m;
std::shared_ptr<ClipboardBackend> g_backend;
JobRunner g_runner;

// The runner is copied under the lock but called outside it: it may run the job on the spot, and
// the job takes g_m again through backend().
void run_job(std::function<void()> job) {
  JobRunner r;
  {
    std::lock_guard lock(g_m);
    r = g_runner;
  }
  if (r) {
    r(std::move(job));
  } else {
    // Named, or it would carry the name of whichever thread started it.
    rt::spawn_thread("tessary-clip", std::move(job)).detach();
  }
}

using Text = std::shared_ptr<const std::string>;

// The outcome of one read: a text, no text, or a failure (nullopt in `value`).
struct ReadChannel {
  std::mutex m;
  // `failed` and `text` mean nothing until this is set.
  bool delivered = false;
  bool failed = false;
  Text text;  // empty: no text
};

// One slot, so a newer text replaces one not yet written. The weak pointer lets a text lapse
// together with its provider's cell. `busy` stays true across a chain of jobs until a writer finds
// nothing pending.
struct Writer {
  std::mutex m;
  std::optional<std::pair<std::string, std::weak_ptr<std::atomic<std::uint64_t>>>> pending;
  bool busy = false;
};
Writer& writer() {
  static Writer w;
  return w;
}

// Both entries carry the sequence number seen when the read was started, so one read answers each
// provider that polls at that number.
struct ReadCache {
  std::mutex m;
  std::optional<std::pair<std::uint32_t, Text>> result;
  std::optional<std::pair<std::uint32_t, std::shared_ptr<ReadChannel>>> in_flight;
};
ReadCache& read_cache() {
  static ReadCache c;
  return c;
}

bool writer_busy() {
  auto& w = writer();
  std::lock_guard lock(w.m);
  return w.busy;
}

// Writes the pending text, then hands what came meanwhile to a job of its own through the
// runner of that moment: a writer never stays on a runtime that has since withdrawn its pool.
void writer_job() {
  auto& w = writer();
  std::optional<std::pair<std::string, std::weak_ptr<std::atomic<std::uint64_t>>>> job;
  {
    std::lock_guard lock(w.m);
    job = std::move(w.pending);
    w.pending.reset();
    if (!job) {
      w.busy = false;
      return;
    }
  }
  if (auto cell = job->second.lock()) {  // else the provider has gone: its text is dropped
    auto b = backend();
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      done = b->set_text(job->first);
      if (!done) std::this_thread::sleep_for(kRetryWait);
    }
    // The hash is stored before `busy` falls, so a poll that gets past writer_busy() already knows
    // this text. After a failure the cell keeps its old value, and the same text can be handed
    // over again.
    if (done)
      cell->store(text_hash(job->first));
    else
      TLOG_DEBUG(kClipboardLog, "writing the clipboard failed");
  }
  {
    // Looking and clearing share one lock: a text from write_text() is either found here or finds
    // `busy` false and starts a job itself.
    std::lock_guard lock(w.m);
    if (!w.pending) {
      w.busy = false;
      return;
    }
  }
  run_job(writer_job);
}

// Only Failed is retried. An empty or oversized text counts as a successful read without text, so
// it is cached rather than read again. The channel is locked only at the end, so polls don't wait
// for the back end.
void read_job(std::shared_ptr<ReadChannel> ch) {
  auto b = backend();
  bool failed = true;
  Text text;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryWait);
    auto r = b->get_text();
    if (r) {
      if (!r->empty() && r->size() <= kMaxText) text = std::make_shared<const std::string>(std::move(*r));
      failed = false;
      break;
    }
    if (r.error() == ClipboardBackend::ReadFailure::NoText) {
      failed = false;
      break;
    }
  }
  std::lock_guard lock(ch->m);
  ch->delivered = true;
  ch->failed = failed;
  ch->text = std::move(text);
}

}  // namespace

std::shared_ptr<ClipboardBackend> backend() {
  std::lock_guard lock(g_m);
  if (!g_backend) g_backend = make_x11_backend();
  return g_backend;
}

void set_backend(std::shared_ptr<ClipboardBackend> b) {
  std::lock_guard lock(g_m);
  g_backend = std::move(b);
}

void set_job_runner(JobRunner r) {
  std::lock_guard lock(g_m);
  g_runner = std::move(r);
}

std::uint64_t text_hash(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // A fresh cell holds 0, which therefore matches no text.
  return h | 1;
}

SeenCell new_seen_cell() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

ClipboardProvider::ClipboardProvider() : ClipboardProvider(new_seen_cell()) {}

ClipboardProvider::ClipboardProvider(SeenCell seen)
    : seen_hash_(std::move(seen)), seen_sequence_(backend()->sequence()) {}

std::unique_ptr<ClipboardProvider> new_clipboard_provider() { return std::make_unique<ClipboardProvider>(); }

void ClipboardProvider::clipboard_write(std::string text) { write_text(std::move(text), seen_hash_); }

void write_text(std::string text, const SeenCell& seen) {
  if (text.size() > kMaxText) return;
  // While a writer is busy the cell may lag behind: with "a" seen and "b" on its way, a new "a"
  // has to be queued or "b" would stay.
  if (!writer_busy() && text_hash(text) == seen->load()) return;
  bool was_busy;
  {
    auto& w = writer();
    std::lock_guard lock(w.m);
    w.pending.emplace(std::move(text), seen);
    was_busy = w.busy;
    w.busy = true;
  }
  if (!was_busy) run_job(writer_job);
}

std::optional<std::string> ClipboardProvider::clipboard_watch() {
  if (writer_busy()) return std::nullopt;
  auto b = backend();
  const std::uint32_t seq = b->sequence();
  if (seq == seen_sequence_) return std::nullopt;
  Text text;
  {
    auto& c = read_cache();
    std::lock_guard lock(c.m);
    if (c.in_flight) {
      auto& ch = *c.in_flight->second;
      std::lock_guard cl(ch.m);
      if (ch.delivered) {
        if (!ch.failed) c.result.emplace(c.in_flight->first, ch.text);
        c.in_flight.reset();
      } else if (c.in_flight->second.use_count() == 1) {
        c.in_flight.reset();  // the job went away without an outcome
      }
    }
    // A result for an older number doesn't count: with 7 cached and 8 current, a new read starts.
    if (c.result && c.result->first == seq) {
      text = c.result->second;
    } else {
      if (c.in_flight) return std::nullopt;
      auto ch = std::make_shared<ReadChannel>();
      c.in_flight.emplace(seq, ch);
      run_job([ch] { read_job(ch); });
      return std::nullopt;
    }
  }
  // If the content moved on meanwhile, seen_sequence_ stays as it was, so the next poll looks
  // again.
  if (writer_busy() || b->sequence() != seq) return std::nullopt;
  // Recorded even when there is no text, so that an image costs one read and not one per poll.
  seen_sequence_ = seq;
  if (!text) return std::nullopt;
  std::uint64_t h = text_hash(*text);
  // Compares and records in one step.
  if (seen_hash_->exchange(h) == h) return std::nullopt;
  return *text;
}

}  // namespace tessary::app::clipboard
