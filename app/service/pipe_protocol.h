#pragma once
// The lines between the desktop application and the host agent: `ToAgent` requests one way,
// `AgentStatus` lines the other, each one compact JSON value and a line feed. Readers are
// strict about what they take (no repeated keys, ranges checked) and lenient about members
// they don't know; their fault texts give positions and kinds, never bytes of the line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/config/devices.h"
#include "app/state/host_shared.h"
#include "proto/json.h"
#include "proto/problem.h"

namespace tessary::app::service {

inline constexpr const char* kPipeLog = "tessary_lib::winsvc::ipc";
// The deepest nesting a line may have.
inline constexpr std::size_t kPipeJsonDepth = 127;
// A longer line ends the connection: nothing legitimate comes near it, and without a cap a
// peer could make the other side buffer without end.
inline constexpr std::size_t kMaxPipeLine = std::size_t{1} << 20;

struct ToAgent {
  struct KickAll {
    friend bool operator==(const KickAll&, const KickAll&) = default;
  };
  struct NewCode {
    friend bool operator==(const NewCode&, const NewCode&) = default;
  };
  struct SetAutostart {
    bool on = false;
    friend bool operator==(const SetAutostart&, const SetAutostart&) = default;
  };
  struct SaveDevices {
    std::vector<config::Device> devices;
    friend bool operator==(const SaveDevices&, const SaveDevices&) = default;
  };
  struct NewPairingCode {
    friend bool operator==(const NewPairingCode&, const NewPairingCode&) = default;
  };
  struct ForgetPaired {
    friend bool operator==(const ForgetPaired&, const ForgetPaired&) = default;
  };
  struct Answer {
    std::uint64_t session_id = 0;
    bool allow = false;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct SaveControllerKey {
    std::string key;
    friend bool operator==(const SaveControllerKey&, const SaveControllerKey&) = default;
  };
  // In wire order: the index is the variant's place in the array form.
  std::variant<KickAll, NewCode, SetAutostart, SaveDevices, NewPairingCode, ForgetPaired, Answer, SaveControllerKey> v;
  friend bool operator==(const ToAgent&, const ToAgent&) = default;
};

// The variant's wire name ("kickAll", ...): what logs show of a request, never its fields.
std::string_view to_agent_name(const ToAgent& r);

struct AgentStatus {
  state::HostStatus host;
  bool autostart = false;
};

// Whole lines, line feed included.
std::string write_to_agent(const ToAgent& r);
std::string write_agent_status(const AgentStatus& s);

// One line without its line feed.
std::expected<ToAgent, proto::JsonError> read_to_agent(std::string_view line);
std::expected<AgentStatus, proto::JsonError> read_agent_status(std::string_view line);

// Cuts a byte stream into lines: the line feed and one carriage return before it go; a line
// that isn't UTF-8, or is longer than kMaxPipeLine, is a fault of the stream.
class LineSplitter {
 public:
  enum class Fault : std::uint8_t { TooLong, NotUtf8 };
  using Next = std::expected<std::optional<std::string>, Fault>;

  void append(std::string_view bytes) { buf_.append(bytes); }
  // The next complete line; none until one is complete.
  Next next();
  // At the end of the stream: bytes left without a line feed, as a last line.
  Next finish();

 private:
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
};

std::string_view fault_text(LineSplitter::Fault f);

}  // namespace tessary::app::service
