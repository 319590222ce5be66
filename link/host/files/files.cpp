/*
 * Receives files from a controller, sends files to it and lists folders, one request at a time,
 * replying through a send queue. The first request builds the session's state with its places and
 * rights, and every request is then dispatched by type to an overload of on(). Blocking file calls
 * are passed as jobs to the file threads while the coroutine waits; the jobs hold what they use by
 * value or shared pointer. An upload is a temporary file that is opened, filled, flushed and then
 * published under its final name. A download runs as its own task, so later requests are handled
 * while it is still sending.
 */
#include "link/host/files/files.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/rt/tasks.h"
#include "base/utf8.h"
#include "link/files/received.h"
#include "link/host/files/listing.h"
#include "link/host/files/posix.h"
#include "link/host/files/threads.h"

namespace tessary::link {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesLog = "tessary_link::files";

using FileCancel = proto::ControllerMsg::FileCancel;
using ListDir = proto::ControllerMsg::ListDir;
using Download = proto::ControllerMsg::Download;

std::optional<FileUser> look_up_user(unsigned uid) {
  // sysconf returns -1 when the system names no limit, so the buffer then falls back to 16384
  // bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw, *found = nullptr;
  // An unknown uid is not an error for getpwuid_r: it returns 0 and leaves `found` null, so both
  // have to be checked.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  FileUser u{uid, pw.pw_gid, {}};
  // `n` goes in as the capacity and comes out as the number of groups. A user in 40 groups fails
  // the first call with n = 40, the buffer grows to 40 and the second call succeeds; the resize
  // after the loop cuts unused places when there are fewer.
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) groups.resize(static_cast<std::size_t>(n));
  groups.resize(static_cast<std::size_t>(n));
  u.groups.assign(groups.begin(), groups.end());
  return u;
}

// The last component of a download's path as the file's name.
std::string download_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/home/ana/" has lost its final slash by now and gives "ana". A lone "/" keeps its slash,
  // leaves an empty leaf and gets the fallback name.
  auto slash = path.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf == "/") return "arquivo";
  return sanitize_utf8(leaf);
}

// Suspends only the calling coroutine; its thread stays free for other work.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

FileRights file_rights_for(std::optional<unsigned> console_uid) {
  unsigned me = ::geteuid();
  // Only root can take another user's rights; anyone else already has no more than a user's.
  if (me != 0) return FileRights::process();
  if (!console_uid) return FileRights::nobody();
  if (*console_uid == 0) return FileRights::process();
  auto user = look_up_user(*console_uid);
  // An account that can't be looked up gets no rights at all, because falling back to the
  // process's own would mean root's.
  if (!user) return FileRights::nobody();
  return FileRights::as_user(std::move(*user));
}

// An upload in progress, shared by the table and the jobs working on it. `received` never exceeds
// `size`: data that would pass it is refused before it is written.
struct Upload {
  std::string name;
  TempFile file;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

class FileTransfers {
 public:
  FileTransfers(asio::any_io_executor ex, SendQueueProducer producer, FilePlaces places, FileRights rights,
                FileTimings timings)
      : ex_(std::move(ex)),
        producer_(std::move(producer)),
        places_(std::move(places)),
        timings_(timings),
        threads_(std::make_shared<FileThreads>(std::move(rights))) {}

  ~FileTransfers() {
    // Synchronously: the session is ending and nothing may stay behind.
    for (auto& [id, up] : uploads_) up->file.discard();
    downloads_.clear();
  }

  asio::awaitable<void> dispatch(FileRequest req) {
    // Sets whose task has finished stay in the table until the next request; dropping them first
    // keeps them from counting towards kMaxDownloads.
    std::erase_if(downloads_, [](const auto& kv) { return kv.second->size() == 0; });
    // The handler takes the message by value, so its coroutine owns it after this lambda has
    // returned.
    auto handling = std::visit([&](auto& r) { return on(std::move(r)); }, req);
    co_await std::move(handling);
  }

 private:
  bool nobody() const { return threads_->rights().kind == FileRights::Kind::Nobody; }

  void send_file_result(std::uint32_t id, proto::FileState state, std::optional<std::string> path,
                        std::optional<std::string> detail) {
    // A refused push loses the result; the transfer itself isn't affected.
    (void)queue_host_msg(producer_.queue(), proto::HostMsg::FileResult{id, state, std::move(path), std::move(detail)});
  }

  void report_upload_failure(std::uint32_t id, const std::string& reason) {
    TLOG_WARN(kFilesLog, "upload failed: {}", reason, log::field("id", id));
    send_file_result(id, proto::FileState::Failed, std::nullopt, reason);
  }

  // Once out of the table, an id is unknown to later data, close and cancel messages, which then
  // leave uploads alone. Returns null for an id without an upload.
  std::shared_ptr<Upload> take_upload(std::uint32_t id) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return nullptr;
    auto up = std::move(it->second);
    uploads_.erase(it);
    return up;
  }

  // Removes the temporary file and waits for it; its own failure doesn't matter.
  asio::awaitable<void> discard(std::shared_ptr<Upload> up) {
    auto job = [up] { up->file.discard(); };
    auto r = co_await threads_->run(std::move(job));
    // If the threads couldn't run the job, the file is discarded right here instead.
    if (!r) up->file.discard();
  }

  asio::awaitable<void> on(proto::FileOpenMsg m) {
    // A repeated open for an id in progress is ignored without a reply, and the first upload goes
    // on.
    if (uploads_.contains(m.id)) co_return;
    if (uploads_.size() >= kMaxUploads) {
      report_upload_failure(m.id, "too many uploads at once");
      co_return;
    }
    if (nobody()) {
      report_upload_failure(m.id, std::string(kNoConsoleUser));
      co_return;
    }
    // The name is only kept for now; the temporary file is made from the folder and the id, and
    // the name comes into use when the upload is closed.
    std::string name = sanitize_file_name(m.name);
    fs::path folder = places_.uploads;
    auto job = [folder, id = m.id]() -> Result<TempFile> {
      if (auto r = create_folders(folder); !r) return fail(std::move(r.error()));
      return create_temp_file(folder, id);
    };
    auto made = co_await threads_->run(std::move(job));
    if (!made) {
      report_upload_failure(m.id, made.error().to_string());
      co_return;
    }
    TLOG_INFO(kFilesLog, "receiving a file", log::field("id", m.id), log::field("name", name), log::field("size", m.size));
    // The upload enters the table only once its temporary file exists, so a failed open leaves
    // nothing to undo.
    auto up = std::make_shared<Upload>();
    up->name = std::move(name);
    up->file = std::move(*made);
    up->size = m.size;
    uploads_.emplace(m.id, std::move(up));
  }

  asio::awaitable<void> on(proto::FileDataMsg m) {
    auto it = uploads_.find(m.id);
    if (it == uploads_.end()) co_return;
    std::shared_ptr<Upload> up = it->second;
    // Read before the job below moves the bytes out of the message.
    const std::uint64_t len = m.data.size();
    Status wrote;
    // Subtracting can't wrap, since `received` is at most `size`, while adding `len` to `received`
    // could. With size 2 and received 2, one more byte gives 1 > 0 and the upload fails.
    if (len > up->size - up->received) {
      wrote = fail("more data than the announced size");
    } else {
      auto job = [up, data = std::move(m.data)] { return up->file.write_all(data.data(), data.size()); };
      wrote = co_await threads_->run(std::move(job));
    }
    if (!wrote) {
      // The local `up` keeps the upload alive for the discard after its table entry is gone.
      take_upload(m.id);
      co_await discard(up);
      {
      report_upload_failure(m.id, fmt::format("can't write: {}", wrote.error()));
      co_return;
    }
    }
    up->received += len;
  }

  asio::awaitable<void> on(proto::FileCloseMsg m) {
    // Taken out first, so the upload is over whatever the outcome below.
    auto up = take_upload(m.id);
    if (!up) co_return;
    auto flush = [up] { return flush_temp_file(up->file); };
    auto flushed = co_await threads_->run(std::move(flush));
    if (!flushed) {
      co_await discard(up);
      {
      report_upload_failure(m.id, fmt::format("can't write: {}", flushed.error()));
      co_return;
    }
    }
    // Excess data was refused on arrival, so a difference here means too few bytes, such as 10 of
    // 20.
    if (up->received != up->size) {
      co_await discard(up);
      {
      report_upload_failure(m.id, fmt::format("incomplete: got {} of {} bytes", up->received, up->size));
      co_return;
    }
    }
    // A move that fails deletes the file there and then; a job that never ran leaves it.
    auto save = [up]() -> Result<fs::path> {
      // The final name is settled here, not at the open: of two uploads called "report.pdf", the
      // first to close gets that name and the other becomes "report (1).pdf".
      auto r = publish_temp_file(up->file, up->name);
      if (!r) up->file.discard();
      return r;
    };
    auto saved = co_await threads_->run(std::move(save));
    if (!saved) {
      report_upload_failure(m.id, fmt::format("can't save: {}", saved.error()));
      co_return;
    }
    std::string path = sanitize_utf8(saved->string());
    TLOG_INFO(kFilesLog, "file received", log::field("id", m.id), log::field("path", path));
    send_file_result(m.id, proto::FileState::Saved, std::move(path), std::nullopt);
  }

  // An upload and a download may share an id, and one cancel ends both. No result is sent for
  // either, nor for an unknown id.
  asio::awaitable<void> on(FileCancel m) {
    if (auto up = take_upload(m.id)) {
      co_await discard(up);
      TLOG_INFO(kFilesLog, "upload cancelled", log::field("id", m.id));
    }
    if (auto it = downloads_.find(m.id); it != downloads_.end()) {
      downloads_.erase(it);  // the set aborts its task as it goes
      TLOG_INFO(kFilesLog, "download cancelled", log::field("id", m.id));
    }
  }

  asio::awaitable<void> on(ListDir m) {
    proto::DirListing listing;
    if (nobody()) {
      listing.path = m.path.value_or("");
      listing.error = std::string(kNoConsoleUser);
    } else {
      auto job = [named = places_.named, drives = places_.drives, path = std::move(m.path)] {
        return list_directory(named, drives, path);
      };
      auto made = co_await threads_->run(std::move(job));
      if (made) listing = std::move(*made);
    }
    co_await send_listing(std::move(listing));
  }

  // Encodes afresh on each pass, since the frame was moved into the push and the listing may have
  // shrunk. Too large a listing is halved and marked truncated, 5000 entries becoming 2500, then
  // 1250; with fewer than two left it is dropped. The session's next request waits until this
  // returns.
  asio::awaitable<void> send_listing(proto::DirListing listing) {
    for (;;) {
      auto frame = proto::encode_frame(proto::HostMsg::DirList{listing});
      auto r = push_send_queue(producer_.queue(), PushRequest{frame.cls, frame.slot, frame.row, std::move(frame.frame)});
      if (r) co_return;
      switch (r.error()) {
        case SendQueueError::Full: co_await sleep_for(timings_.listing_retry); break;
        case SendQueueError::TooLarge:
          if (listing.entries.size() < 2) co_return;
          listing.entries.resize(listing.entries.size() / 2);
          listing.truncated = true;
          break;
        case SendQueueError::Closed: co_return;
      }
    }
  }

  asio::awaitable<void> on(Download m) {
    // Checked before the older transfer of the same id is dropped: with eight running, asking
    // again for one of them is refused and the running one carries on.
    if (downloads_.size() >= kMaxDownloads) {
      send_file_result(m.id, proto::FileState::Failed, std::nullopt, "too many downloads at once");
      co_return;
    }
    downloads_.erase(m.id);  // the newer request wins; the older transfer stops where it is
    // Each download has a set of its own, so erasing its table entry aborts that transfer alone.
    auto set = std::make_unique<rt::TaskSet>(ex_);
    set->spawn(send_download(std::move(m.path), m.id, producer_, threads_, nobody(), timings_.download_retry),
               "download");
    downloads_.emplace(m.id, std::move(set));
  }

  // Coroutines take their arguments by value: a referent could be gone when they resume.
  static asio::awaitable<Status> send_with_retry(SendQueueProducer producer, proto::EncodedHostFrame frame,
                                                 std::chrono::milliseconds retry) {
    for (;;) {
      // The frame is passed without a move because a full queue means pushing it again.
      auto r = push_send_queue(producer.queue(), PushRequest{frame.cls, frame.slot, frame.row, frame.frame});
      if (r) co_return Status{};
      if (r.error() != SendQueueError::Full) co_return fail(to_error(r.error()));
      co_await sleep_for(retry);
    }
  }

  // Sends FileOpen, the chunks and FileClose, in that order; an empty file has no chunks. An error
  // at any step returns without a FileClose, and the caller reports it.
  static asio::awaitable<Status> stream_file(std::string path, std::uint32_t id, SendQueueProducer producer,
                                             std::shared_ptr<FileThreads> threads, std::chrono::milliseconds retry) {
    auto open = [path] { return open_readable_file(path); };
    auto opened = co_await threads->run(std::move(open));
    if (!opened) co_return fail(std::move(opened.error()));
    auto file = std::make_shared<ReadableFile>(std::move(*opened));
    TLOG_INFO(kFilesLog, "sending a file", log::field("id", id), log::field("path", path), log::field("size", file->size));
    auto opening = proto::encode_frame(proto::HostMsg::FileOpen{id, download_name(path), file->size});
    Status sent = co_await send_with_retry(producer, std::move(opening), retry);
    if (!sent) co_return sent;
    // The file is read straight into the message's bytes, which serve every chunk: the encoder
    // copies them into the frame.
    auto chunk = std::make_shared<proto::HostMsg>(proto::HostMsg::FileData{id, proto::Bytes(kFileChunk)});
    proto::Bytes& bytes = std::get<proto::HostMsg::FileData>(chunk->v).data;
    for (;;) {
      // The last pass may have cut the buffer to a short read, so it is restored to full size
      // before its pointer is taken.
      bytes.resize(kFileChunk);
      // Holding `file` and `chunk` keeps the descriptor and the buffer alive for a read still
      // running when the download is aborted.
      auto read = [file, chunk, into = bytes.data()] { return read_some(file->fd.get(), into, kFileChunk); };
      auto n = co_await threads->run(std::move(read));
      if (!n) co_return fail(std::move(n.error()));
      // The end is a read of zero bytes, not the announced size: a file of exactly 262144 bytes
      // gives one full chunk, then a zero read.
      if (*n == 0) break;
      bytes.resize(*n);
      sent = co_await send_with_retry(producer, proto::encode_frame(*chunk), retry);
      if (!sent) co_return sent;
    }
    auto closing = proto::encode_frame(proto::HostMsg::FileClose{id});
    sent = co_await send_with_retry(producer, std::move(closing), retry);
    if (!sent) co_return sent;
    TLOG_INFO(kFilesLog, "file sent", log::field("id", id));
    co_return Status{};
  }

  static asio::awaitable<void> send_download(std::string path, std::uint32_t id, SendQueueProducer producer,
                                             std::shared_ptr<FileThreads> threads, bool nobody,
                                             std::chrono::milliseconds retry) {
    // Starts out as the failure, so with nobody at the console the file is never touched and the
    // report below goes out.
    Status r = fail(std::string(kNoConsoleUser));
    if (!nobody) r = co_await stream_file(path, id, producer, threads, retry);
    if (r) co_return;
    TLOG_WARN(kFilesLog, "download failed: {}", r.error(), log::field("id", id));
    (void)queue_host_msg(producer.queue(), proto::HostMsg::FileResult{id, proto::FileState::Failed, path, r.error().to_string()});
  }

  asio::any_io_executor ex_;
  SendQueueProducer producer_;
  FilePlaces places_;
  FileTimings timings_;
  // Shared with the download tasks, which hold their own copies.
  std::shared_ptr<FileThreads> threads_;
  std::map<std::uint32_t, std::shared_ptr<Upload>> uploads_;
  std::map<std::uint32_t, std::unique_ptr<rt::TaskSet>> downloads_;
};

FileService::FileService(SendQueueProducer producer, FileSessionSetup setup)
    : producer_(std::move(producer)), setup_(std::move(setup)) {}

// Defined here because destroying `state_` needs the complete FileTransfers, which the header only
// declares.
FileService::~FileService() = default;

asio::awaitable<void> FileService::handle(FileRequest request) {
  if (!state_) {
    FilePlaces places = setup_.places ? setup_.places() : FilePlaces{};
    // Without a rights function the console counts as empty, which under root means that requests
    // are refused.
    FileRights rights = setup_.rights ? setup_.rights() : file_rights_for(std::nullopt);
    auto ex = co_await asio::this_coro::executor;
    state_ = std::make_unique<FileTransfers>(std::move(ex), producer_, std::move(places),
                                             std::move(rights), setup_.timings);
  }
  co_await state_->dispatch(std::move(request));
}

}  // namespace tessary::link
