#pragma once
// Plain text kept in step between the local clipboard and the peer of a session, on the host
// and on the controller alike. A provider reports local changes once and never echoes what it
// wrote; the callers never wait for the clipboard: reads and writes run as jobs elsewhere (at
// most one read and one writer job in the process), and a later poll collects a read's result.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessary::app::clipboard {

inline constexpr std::size_t kMaxText = 1u << 20;  // 1 MiB of UTF-8

// What the clipboard itself offers.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Changes whenever the clipboard's content does; cheap.
  virtual std::uint32_t sequence() = 0;
  enum class ReadFailure { NoText, Failed };
  // The text on the clipboard (may wait for the clipboard's owner).
  virtual std::expected<std::string, ReadFailure> get_text() = 0;
  // Puts `text` on the clipboard; false on failure.
  virtual bool set_text(const std::string& text) = 0;
};
std::shared_ptr<ClipboardBackend> make_x11_backend();
// The process's clipboard back end (the X11 one unless a test set another).
std::shared_ptr<ClipboardBackend> backend();
void set_backend(std::shared_ptr<ClipboardBackend> b);

// Where read and writer jobs run; the default starts a short-lived thread per job. The
// runtime's blocking pool is the natural home.
using JobRunner = std::function<void(std::function<void()>)>;
void set_job_runner(JobRunner r);

// 64-bit FNV-1a of the bytes with the lowest bit set, so that it is never 0.
std::uint64_t text_hash(const std::string& text);

// What a provider remembers of the text it last wrote or reported, shared with writes made
// before the provider itself exists.
using SeenCell = std::shared_ptr<std::atomic<std::uint64_t>>;
SeenCell new_seen_cell();

// Hands `text` to the process's writer job and returns at once; never touches the clipboard
// itself (a provider's first look may wait for the clipboard's connection, this never does).
void write_text(std::string text, const SeenCell& seen);

class ClipboardProvider {
 public:
  ClipboardProvider();
  // One that shares `seen` with writes made through write_text() before it was made.
  explicit ClipboardProvider(SeenCell seen);
  // New local text to send to the peer, once; nothing while a read is in flight.
  std::optional<std::string> clipboard_watch();
  // Puts the peer's text into the local clipboard without echo.
  void clipboard_write(std::string text);

 private:
  SeenCell seen_hash_;
  std::uint32_t seen_sequence_;
};
std::unique_ptr<ClipboardProvider> new_clipboard_provider();

}  // namespace tessary::app::clipboard
