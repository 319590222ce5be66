/*
 * Holds a decoded message as plain values that can be compared, with no behaviour of their own. A
 * Request carries either a Call or a Command, and each of these holds one of its nested records in
 * a variant, so a reader picks the kind by visiting twice. Optional members keep an absent value
 * apart from an empty or zero one.
 */
#pragma once
// One decoded console text message: an optional id and either a call or a session command.
// The console bridge reads the JSON into these records; the engine runs them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/input.h"
#include "proto/quality.h"

namespace tessary::link {

struct Call {
  struct AppInfo {
    // An empty record still needs a comparison: the variant's own == uses that of each
    // alternative.
    friend bool operator==(const AppInfo&, const AppInfo&) = default;
  };
  struct Connect {
    std::string code;      // as typed
    std::uint32_t ch = 0;  // the session's console channel
    // Either absent or exactly 16 bytes; the type can't hold another length, so that has to be
    // settled before a Connect is built.
    std::optional<std::array<std::uint8_t, 16>> resume;
    std::optional<std::string> host_key;
    std::optional<std::string> pairing;
    proto::QualitySettings settings;
    bool audio = false;
    bool clipboard = false;  // the initial clipboard-sync setting
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Login {
    std::string user;
    std::string password;
    friend bool operator==(const Login&, const Login&) = default;
  };
  struct SetToken {
    std::optional<std::string> token;
    friend bool operator==(const SetToken&, const SetToken&) = default;
  };
  struct Account {
    friend bool operator==(const Account&, const Account&) = default;
  };
  struct Recording {
    // Carried here because a Call, unlike a Command, has no sid shared by its kinds.
    std::uint32_t sid = 0;
    friend bool operator==(const Recording&, const Recording&) = default;
  };
  // The wire's `cmd` index order.
  using Variant = std::variant<AppInfo, Connect, Ping, Login, SetToken, Account, Recording>;
  // The position in the list is the wire number, AppInfo 0 to Recording 6; a kind inserted in the
  // middle would renumber those after it.
  Variant v;

  // Lets a record such as Ping{} stand where a Call is expected. Call itself is excluded, so
  // copies and moves go to the ordinary constructors.
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Call> && std::is_constructible_v<Variant, T &&>)
  Call(T&& x) : v(std::forward<T>(x)) {}
  friend bool operator==(const Call&, const Call&) = default;
};

struct Command {
  struct Input {
    std::vector<proto::InputEvent> events;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Settings {
    proto::QualitySettings settings;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct Keyframe {
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
  };
  struct Display {
    // Holds 0 to 255. Narrowing a larger number into it would turn 256 into 0, so the range has to
    // be checked before.
    std::uint8_t index = 0;
    friend bool operator==(const Display&, const Display&) = default;
  };
  struct Audio {
    bool enabled = false;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Mic {
    bool enabled = false;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct ClipboardSync {
    bool enabled = false;
    friend bool operator==(const ClipboardSync&, const ClipboardSync&) = default;
  };
  struct Ack {
    std::uint32_t seq = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  struct FileOpen {
    std::uint32_t file = 0;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const FileOpen&, const FileOpen&) = default;
  };
  struct FileClose {
    std::uint32_t file = 0;
    friend bool operator==(const FileClose&, const FileClose&) = default;
  };
  struct Record {
    bool on = false;
    std::optional<std::string> name;
    friend bool operator==(const Record&, const Record&) = default;
  };
  struct FileCancel {
    std::uint32_t file = 0;
    friend bool operator==(const FileCancel&, const FileCancel&) = default;
  };
  struct ListDir {
    // An absent path and an empty one compare unequal; filling in an empty string for a missing
    // path would lose that difference.
    std::optional<std::string> path;
    friend bool operator==(const ListDir&, const ListDir&) = default;
  };
  struct Download {
    std::uint32_t file = 0;
    std::string path;
    friend bool operator==(const Download&, const Download&) = default;
  };
  // The wire's `cmd` index order.
  using Variant = std::variant<Input, Settings, Keyframe, Display, Audio, Mic, Clipboard, ClipboardSync, Ack,
                               Disconnect, FileOpen, FileClose, Record, FileCancel, ListDir, Download>;
  std::uint32_t sid = 0;
  // Numbered like Call's variant, from Input 0 to Download 15. A default Command holds an Input
  // with no events.
  Variant v;
  friend bool operator==(const Command&, const Command&) = default;
};

struct Request {
  std::optional<std::uint32_t> id;
  // Call has no default constructor and comes first here, so a Request can't be
  // default-constructed: the body must be given.
  std::variant<Call, Command> body;
  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace tessary::link
