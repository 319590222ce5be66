#pragma once
// HostMsg: what a host sends to a controller inside a session. Each encoded message carries
// the send class, slot and queue row that the host send queue needs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/addr.h"
#include "proto/cbor.h"
#include "proto/frame.h"
#include "proto/transfer.h"
#include "proto/host_records.h"
#include "proto/open_enum.h"

namespace tessary::proto {

struct CursorVisibility {
  enum : std::uint32_t { Hidden, Shown, ShownUncaptured };
  PROTO_OPEN_ENUM(CursorVisibility, 3)
};
struct ByeReason {
  enum : std::uint32_t { Kicked, CodeChanged, Declined, Unanswered, TooManyRequests };
  PROTO_OPEN_ENUM(ByeReason, 5)
};
struct MicState {
  enum : std::uint32_t { Unsupported, NoDevice, Ready, Busy, Failed };
  PROTO_OPEN_ENUM(MicState, 5)
};
struct FileState {
  enum : std::uint32_t { Saved, Failed, Cancelled };
  PROTO_OPEN_ENUM(FileState, 3)
};
// The web interface's names ("noDevice", "cancelled"); empty for Unknown.
std::string_view mic_state_name(MicState s);
std::string_view file_state_name(FileState s);

struct HostMsg {
  struct Hello {
    HostHello hello;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct AwaitingApproval {
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
  };
  struct Displays {
    std::vector<DisplayInfo> displays;
    std::uint8_t current = 0;
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  struct Notice {
    std::optional<proto::Notice> notice;  // none: a notice of a kind this version doesn't know
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  struct Encoder {
    EncoderInfo info;
    friend bool operator==(const Encoder&, const Encoder&) = default;
  };
  struct Cursor {
    CursorVisibility visibility;
    std::optional<CursorRef> reference;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Bye {
    ByeReason reason;
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct CursorImage {
    CursorRef reference;
    CursorShape image;
    friend bool operator==(const CursorImage&, const CursorImage&) = default;
  };
  struct Direct {
    DirectOffer offer;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct Mic {
    MicState state;
    std::optional<std::string> detail;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  struct FileResult {
    std::uint32_t id = 0;
    FileState state;
    std::optional<std::string> path;
    std::optional<std::string> detail;
    friend bool operator==(const FileResult&, const FileResult&) = default;
  };
  struct DirList {
    DirListing listing;
    friend bool operator==(const DirList&, const DirList&) = default;
  };
  using FileOpen = FileOpenMsg;
  using FileData = FileDataMsg;
  using FileClose = FileCloseMsg;
  using Variant = std::variant<Hello, AwaitingApproval, Displays, Notice, Encoder, Cursor, Clipboard, Bye, CursorImage,
                               Direct, Mic, FileResult, DirList, FileOpen, FileData, FileClose>;
  Variant v;

  HostMsg();
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, HostMsg> && std::is_constructible_v<Variant, T &&>)
  HostMsg(T&& x) : v(std::forward<T>(x)) {}
  friend bool operator==(const HostMsg&, const HostMsg&) = default;

  std::uint32_t wire_index() const;
  // The single mapping from variant to lane: clipboard, cursor images, listings and file
  // transfers on the bulk lane.
  LaneKind lane() const;
};
inline HostMsg::HostMsg() : v(AwaitingApproval{}) {}

// How the host send queue treats a frame.
enum class SendClass : std::uint8_t {
  Append = 0,   // joins the end of its row
  Replace = 1,  // Hello: discards an unsent frame of its slot and holds the slot until sent
  Latest = 2,   // Displays (slot 0), Cursor (slot 1): kept in the slot, replacing an older one
};

struct EncodedHostFrame {
  SendClass cls = SendClass::Append;
  std::uint8_t slot = 0;
  std::uint8_t row = 0;                      // 0 control lane, 1 bulk lane
  std::shared_ptr<const Bytes> frame;        // length prefix and body, handed on without copying
};

// Encodes one message into one buffer (initial capacity 88). Cannot fail.
EncodedHostFrame encode_frame(const HostMsg& m);
// The encoded bytes alone.
Bytes encode_host_msg(const HostMsg& m);

// Decodes one body. An unknown wire index (0, 3, above 17, negative) is the unknown-variant
// error at the index's position; every other unknown variant has become a plain error.
DecodeResult<HostMsg> decode_host_msg(ByteView body);

// The controller's receive step for one body read from `lane`: nothing for a message from a
// newer host (skipped with a debug line), "a message on the wrong lane" when the variant
// belongs to the other lane.
DecodeResult<std::optional<HostMsg>> read_host_body(ByteView body, LaneKind lane);

// Clipboard text, file data and cursor pixels show only their length.
std::string debug_string(const HostMsg& m);

}  // namespace tessary::proto
