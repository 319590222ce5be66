#pragma once
// ControllerMsg: what a controller sends to a host inside a session, each variant on its
// lane (control or bulk).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/addr.h"
#include "proto/cbor.h"
#include "proto/frame.h"
#include "proto/transfer.h"
#include "proto/input.h"
#include "proto/quality.h"

namespace tessary::proto {

struct ControllerMsg {
  struct Input {
    std::uint64_t t = 0;  // the controller's monotonic clock, microseconds
    std::vector<InputEvent> events;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Settings {
    QualitySettings settings;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct RequestKeyframe {
    std::uint32_t after = 0;
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  struct SelectDisplay {
    std::uint8_t index = 0;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Audio {
    bool enabled = false;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Direct {
    DirectOffer offer;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct Mic {
    bool enabled = false;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  using FileOpen = FileOpenMsg;
  using FileData = FileDataMsg;
  using FileClose = FileCloseMsg;
  struct FileCancel {
    std::uint32_t id = 0;
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
  };
  struct ListDir {
    std::optional<std::string> path;  // none: the host's places
    friend bool operator==(const ListDir&, const ListDir&) = default;
  };
  struct Download {
    std::uint32_t id = 0;
    std::string path;
    friend bool operator==(const Download&, const Download&) = default;
  };
  using Variant = std::variant<Input, Settings, RequestKeyframe, SelectDisplay, Clipboard, Audio, Direct, Mic, FileOpen,
                               FileData, FileClose, FileCancel, ListDir, Download>;
  Variant v;

  ControllerMsg();
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, ControllerMsg> && std::is_constructible_v<Variant, T &&>)
  ControllerMsg(T&& x) : v(std::forward<T>(x)) {}
  friend bool operator==(const ControllerMsg&, const ControllerMsg&) = default;

  std::uint32_t wire_index() const;
  // The single mapping from variant to lane: clipboard and uploads on the bulk lane.
  LaneKind lane() const;
};
inline ControllerMsg::ControllerMsg() : v(Input{}) {}

// One complete frame; the same message always gives the same bytes.
Bytes encode_controller_msg(const ControllerMsg& m);
// The frame of ControllerMsg::FileData{id, data} straight from bytes held elsewhere (an upload's
// chunk as the console sent it): the same bytes, without copying the chunk into a message first.
Bytes encode_file_data(std::uint32_t id, ByteView data);

// Decodes one body into `out`, reusing its storage when it already holds an Input (so a
// reader that keeps one message for its lane decodes input batches without allocating).
// An unknown wire index (0, 2, 6, above 16, negative) is the unknown-variant error at the
// index's position; every other unknown variant has become a plain error.
DecodeStatus decode_controller_msg(ByteView body, ControllerMsg& out);
DecodeResult<ControllerMsg> decode_controller_msg(ByteView body);

// One step of a lane's reader: decodes a body read from `lane`. False: the message came from
// a newer peer and was skipped (logged at debug). Fails with "a message on the wrong lane"
// when the variant belongs to the other lane.
DecodeResult<bool> read_controller_body(ByteView body, LaneKind lane, ControllerMsg& out);

// Clipboard text, file data and typed input show only their length.
std::string debug_string(const ControllerMsg& m);

}  // namespace tessary::proto
