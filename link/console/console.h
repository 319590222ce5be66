#pragma once
// What a controller session hands to its console connection: typed events, replies and state
// changes (the console bridge writes them as JSON), and media records (sent as binary
// messages). The bridge implements ConsoleTx with its byte budget; nothing here waits.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/host_msg.h"
#include "proto/problem.h"

namespace tessary::link {

struct SessionEvent {
  struct Hello {
    proto::HostHello hello;
    bool files = false;  // the host offers file transfer
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct AwaitingApproval {
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
  };
  struct Encoder {
    proto::EncoderInfo info;
    friend bool operator==(const Encoder&, const Encoder&) = default;
  };
  struct Displays {
    std::vector<proto::DisplayInfo> displays;
    std::uint8_t current = 0;
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  struct Stats {
    float fps = 0;
    float kbps = 0;
    std::optional<float> rtt_ms;
    std::uint16_t width = 0, height = 0;
    std::uint64_t frames = 0;
    bool direct = false;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Notice {
    proto::Notice notice;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Mic {
    proto::MicState state;
    std::optional<std::string> detail;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  struct Closed {
    proto::Problem reason;
    bool retry = false;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct FileProgress {
    std::uint32_t id = 0;
    std::uint64_t done = 0;
    friend bool operator==(const FileProgress&, const FileProgress&) = default;
  };
  struct FileIncoming {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const FileIncoming&, const FileIncoming&) = default;
  };
  struct FileChunk {
    std::uint32_t id = 0;
    std::string data;  // standard Base64 with padding
    friend bool operator==(const FileChunk&, const FileChunk&) = default;
  };
  struct FileResult {
    std::uint32_t id = 0;
    proto::FileState state;
    std::optional<std::string> path;
    std::optional<std::string> detail;
    friend bool operator==(const FileResult&, const FileResult&) = default;
  };
  struct DirList {
    proto::DirListing listing;
    friend bool operator==(const DirList&, const DirList&) = default;
  };
  struct Recording {
    bool active = false;
    std::vector<std::string> files;
    std::optional<std::string> error;
    friend bool operator==(const Recording&, const Recording&) = default;
  };
  // The console's "type" order.
  using Variant = std::variant<Hello, AwaitingApproval, Encoder, Displays, Stats, Notice, Clipboard, Mic, Closed,
                               FileProgress, FileIncoming, FileChunk, FileResult, DirList, Recording>;
  Variant v;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, SessionEvent> && std::is_constructible_v<Variant, T &&>)
  SessionEvent(T&& x) : v(std::forward<T>(x)) {}
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
};

// The technician account as the console shows it.
struct AccountState {
  bool required = false;
  std::optional<std::string> name;
  std::optional<proto::Problem> error;
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

// The ok values of replies. `null` is the monostate.
struct AppInfoValue {
  std::string json;  // built by the console connection when it opens; the engine only copies it
  friend bool operator==(const AppInfoValue&, const AppInfoValue&) = default;
};
struct ConnectOk {
  std::uint32_t sid = 0;
  std::string code;  // "123 456"
  std::string host_name;
  std::string host_os;
  std::array<std::uint8_t, 16> resume{};
  std::string host_key;  // 64 lower-case hex digits
  std::string safety;    // "123-456"
  friend bool operator==(const ConnectOk&, const ConnectOk&) = default;
};
struct LoginOk {
  std::string token;
  std::optional<std::string> name;
  friend bool operator==(const LoginOk&, const LoginOk&) = default;
};
using ReplyValue = std::variant<std::monostate, AppInfoValue, ConnectOk, LoginOk, AccountState>;

// One text message to the console.
struct ConsoleMsg {
  struct Reply {
    std::uint32_t id = 0;
    std::variant<ReplyValue, proto::Problem> result;  // ok value or err
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct Server {
    proto::ServerState state;
    friend bool operator==(const Server&, const Server&) = default;
  };
  struct Event {
    std::uint32_t ch = 0;
    SessionEvent event;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct HostOnline {
    std::uint32_t code = 0;
    friend bool operator==(const HostOnline&, const HostOnline&) = default;
  };
  struct Account {
    AccountState account;
    friend bool operator==(const Account&, const Account&) = default;
  };
  using Variant = std::variant<Reply, Server, Event, HostOnline, Account>;
  Variant v;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, ConsoleMsg> && std::is_constructible_v<Variant, T &&>)
  ConsoleMsg(T&& x) : v(std::forward<T>(x)) {}
  friend bool operator==(const ConsoleMsg&, const ConsoleMsg&) = default;
};

// The console connection's outgoing queue. Neither call waits: an item that finds the
// connection closed or no room in its byte budget is refused (false) and dropped, and a full
// budget raises the connection's overflow signal.
class ConsoleTx {
 public:
  virtual ~ConsoleTx() = default;
  virtual bool send_msg(ConsoleMsg msg) = 0;
  // One binary message: `ch` as a u32 little-endian, then the record.
  virtual bool send_media(std::uint32_t ch, std::span<const std::uint8_t> record) = 0;
};

// A session's handle to its console connection: the queue and the session's channel.
class ConsoleSink {
 public:
  ConsoleSink(std::shared_ptr<ConsoleTx> tx, std::uint32_t ch) : tx_(std::move(tx)), ch_(ch) {}

  bool console_send_media(std::span<const std::uint8_t> record) const { return tx_->send_media(ch_, record); }
  bool console_send_event(SessionEvent event) const {
    return tx_->send_msg(ConsoleMsg::Event{ch_, std::move(event)});
  }
  std::uint32_t channel() const { return ch_; }

 private:
  std::shared_ptr<ConsoleTx> tx_;
  std::uint32_t ch_;
};

// A reply goes out only when the request carried an id; without one the value is dropped.
void send_console_reply(ConsoleTx& tx, std::optional<std::uint32_t> id, std::variant<ReplyValue, proto::Problem> result);

// The three callbacks through which the server link and the account code reach the console.
// None of them waits, and none reports failure to its caller.
struct ConsoleHooks {
  std::function<void(const proto::ServerState&)> on_server_state_hook;
  std::function<void(std::uint32_t code)> on_host_online_hook;
  std::function<void(const AccountState&)> on_account_hook;
};

// The hooks of one console connection: the server state first goes to `observer` (when set),
// then to the console only when it differs from the last state sent there, which starts as
// connecting: the connection queues that one itself before the engine starts.
ConsoleHooks make_console_hooks(std::shared_ptr<ConsoleTx> tx,
                                std::function<void(const proto::ServerState&)> observer = {});

// A session's local clipboard, as the session loop polls and writes it. The desktop console
// backs it with the system clipboard; tests with a double.
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;
  // New local text for the peer, reported once.
  virtual std::optional<std::string> clipboard_watch() = 0;
  // The peer's text into the local clipboard, never reported back by clipboard_watch.
  virtual void clipboard_write(std::string text) = 0;
};
using ClipboardFactory = std::function<std::unique_ptr<ClipboardProvider>()>;

}  // namespace tessary::link
