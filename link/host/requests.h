#pragma once
// What the controller-message reader hands to the session body: the controller's messages with
// what this host can't use taken out, and what it can't take (oversized texts and file fields)
// dropped with a warning.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/controller_msg.h"

namespace tessary::link::host {

// The file family of requests (uploads, downloads, listings), handed on to the file service.
using FileRequest = std::variant<proto::FileOpenMsg, proto::FileDataMsg, proto::FileCloseMsg,
                                 proto::ControllerMsg::FileCancel, proto::ControllerMsg::ListDir,
                                 proto::ControllerMsg::Download>;

struct ControllerRequest {
  struct Input {
    std::vector<proto::InputEvent> events;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Settings {
    proto::QualitySettings settings;  // clamped
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct RequestKeyframe {
    std::optional<std::uint32_t> after;  // none: asked for by a change of the media path
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  using SelectDisplay = proto::ControllerMsg::SelectDisplay;
  using Clipboard = proto::ControllerMsg::Clipboard;
  using Audio = proto::ControllerMsg::Audio;
  using Mic = proto::ControllerMsg::Mic;
  struct File {
    FileRequest request;
    friend bool operator==(const File&, const File&) = default;
  };
  using Variant = std::variant<Input, Settings, RequestKeyframe, SelectDisplay, Clipboard, Audio, Mic, File>;
  Variant v;
  friend bool operator==(const ControllerRequest&, const ControllerRequest&) = default;
};

inline constexpr std::size_t kMaxClipboardText = 1'048'576;
inline constexpr std::size_t kMaxFileName = proto::kMaxFileNameBytes;
inline constexpr std::size_t kMaxFileChunk = 262'144;
inline constexpr std::size_t kMaxFilePath = proto::kMaxFilePathBytes;

// The request the body gets for `m`, or none when nothing of it is for the body (a direct-path
// offer, an input batch of only events from a newer peer, oversized content).
std::optional<ControllerRequest> filter_controller_msg(proto::ControllerMsg m);

}  // namespace tessary::link::host
