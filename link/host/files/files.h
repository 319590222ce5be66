#pragma once
// A host session's file work: uploads from the controller, downloads to it, folder listings.
// The session hands each file request, as the reader decoded it, to its FileService and waits
// for it; replies, listings and download chunks go out through the session's send queue.
// Every file-system call runs on the session's file threads, which carry the console user's
// file rights (see FileRights): the agent runs as root, and a controller must never reach what
// the person at the console couldn't.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/rt/asio.h"
#include "link/session/send_queue.h"
#include "proto/controller_msg.h"

namespace tessary::link {

// The requests of the file family, as the reader hands them over.
using FileRequest = std::variant<proto::FileOpenMsg, proto::FileDataMsg, proto::FileCloseMsg,
                                 proto::ControllerMsg::FileCancel, proto::ControllerMsg::ListDir,
                                 proto::ControllerMsg::Download>;

// The account whose file rights the file threads take.
struct FileUser {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;  // supplementary groups
  friend bool operator==(const FileUser&, const FileUser&) = default;
};

// Whose rights file work has: the process's own (the host already runs as the console user, or
// as an ordinary user who can't take anyone else's), a given user's, or nobody's (nobody is
// signed in at the console, or the user can't be looked up: every request fails).
struct FileRights {
  enum class Kind { Process, User, Nobody };
  Kind kind = Kind::Nobody;
  FileUser user;  // Kind::User

  static FileRights process() { return {Kind::Process, {}}; }
  static FileRights as_user(FileUser u) { return {Kind::User, std::move(u)}; }
  static FileRights nobody() { return {Kind::Nobody, {}}; }
};

// The failure text of every file request while nobody is signed in at the console.
inline constexpr std::string_view kNoConsoleUser = "nobody is signed in at the computer";

// The rights for the user signed in at the console (`console_uid`, nullopt for nobody): that
// user's uid, primary gid and groups when this process runs as root and is someone else; the
// process's own when it already is that user or isn't root.
FileRights file_rights_for(std::optional<unsigned> console_uid);

// The places a session's listings offer, fixed at the session's first file request.
struct FilePlaces {
  std::filesystem::path uploads;                                      // where uploads are saved
  std::vector<std::pair<std::string, std::filesystem::path>> named;  // label, folder
  std::vector<std::filesystem::path> drives;                         // mount points, "/" first
};

// Waits of the file work; tests shorten them.
struct FileTimings {
  std::chrono::milliseconds listing_retry{20};   // a full queue, before pushing a listing again
  std::chrono::milliseconds download_retry{10};  // a full queue, before pushing a chunk again
};

inline constexpr std::size_t kMaxUploads = 16;
inline constexpr std::size_t kMaxDownloads = 8;
inline constexpr std::size_t kMaxListed = 5000;
inline constexpr std::size_t kFileChunk = 262144;

// What the session supplies; called once, at the session's first file request.
struct FileSessionSetup {
  std::function<FilePlaces()> places;
  std::function<FileRights()> rights;
  FileTimings timings;
};

class FileTransfers;

// The session's file handler. Lives on the session task and is used from it alone.
class FileService {
 public:
  FileService(SendQueueProducer producer, FileSessionSetup setup);
  // Unfinished uploads lose their temporary files at once; running downloads are aborted and
  // send nothing more.
  ~FileService();
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Handles one request completely (the files it creates, writes, moves or lists) before it
  // returns; downloads go on as tasks of their own. Never ends the session. Pass a named
  // request (`co_await files.handle(std::move(request))`): g++ 12 can destroy a temporary
  // made inside a co_await's operand twice.
  asio::awaitable<void> handle(FileRequest request);

 private:
  SendQueueProducer producer_;
  FileSessionSetup setup_;
  std::unique_ptr<FileTransfers> state_;
};

}  // namespace tessary::link
