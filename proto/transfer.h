#pragma once
// The file-transfer messages that both directions share (an upload from the controller, a
// download from the host): the start with name and size, the chunks in order, the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/cbor.h"

namespace tessary::proto {

// The longest file name (FileOpen) and path (ListDir, Download), in bytes, that a host takes;
// it drops longer requests unanswered.
inline constexpr std::size_t kMaxFileNameBytes = 1020;
inline constexpr std::size_t kMaxFilePathBytes = 4096;

struct FileOpenMsg {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const FileOpenMsg&, const FileOpenMsg&) = default;
};
struct FileDataMsg {
  std::uint32_t id = 0;
  Bytes data;
  friend bool operator==(const FileDataMsg&, const FileDataMsg&) = default;
};
struct FileCloseMsg {
  std::uint32_t id = 0;
  friend bool operator==(const FileCloseMsg&, const FileCloseMsg&) = default;
};

// The payload arrays: [id, name, size], [id, data], [id].
inline void encode_transfer(Writer& w, const FileOpenMsg& x) {
  w.array(3);
  w.uint(x.id);
  w.text(x.name);
  w.uint(x.size);
}
inline void encode_transfer(Writer& w, const FileDataMsg& x) {
  w.array(2);
  w.uint(x.id);
  w.bytes(x.data);
}
inline void encode_transfer(Writer& w, const FileCloseMsg& x) {
  w.array(1);
  w.uint(x.id);
}

// The fields of a payload whose head was read; `names` are the missing-value texts in
// field order ("HostMsg::FileOpen::id", ...).
inline DecodeStatus decode_transfer(Positional& rec, FileOpenMsg& x, const std::string_view (&names)[3]) {
  PROTO_CHECK(field(rec, names[0], x.id));
  PROTO_CHECK(field(rec, names[1], x.name));
  return field(rec, names[2], x.size);
}
inline DecodeStatus decode_transfer(Positional& rec, FileDataMsg& x, const std::string_view (&names)[2]) {
  PROTO_CHECK(field(rec, names[0], x.id));
  return field(rec, names[1], x.data);
}
inline DecodeStatus decode_transfer(Positional& rec, FileCloseMsg& x, const std::string_view (&names)[1]) {
  return field(rec, names[0], x.id);
}

}  // namespace tessary::proto
