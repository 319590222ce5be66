#pragma once
// Downloads from the host, one table per session. With a base folder a file is written under a
// hidden temporary name and moved to the first free final name when complete; without one its
// bytes go to the console as Base64 chunks. Files come only in answer to the console's own
// requests: a FileOpen for an id that wasn't asked for, or whose download has ended, is ignored.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/rt/asio.h"
#include "link/console/console.h"
#include "link/files/received.h"
#include "proto/host_msg.h"

namespace tessary::link {

struct Download {
  std::string name;              // sanitised
  std::optional<TempFile> file;  // only with a base folder
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

// The blocking end of a complete download: flush, move to the final name, report. Runs on the
// blocking pool with no lock held; the download is already out of the table.
struct PendingSave {
  std::uint32_t id = 0;
  std::string name;
  TempFile file;
  std::filesystem::path folder;
};

class Downloads {
 public:
  explicit Downloads(std::optional<std::filesystem::path> base_folder) : base_(std::move(base_folder)) {}
  // Downloads still running when the session ends leave no temporary file behind.
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  const std::optional<std::filesystem::path>& base_folder() const { return base_; }

  // The console asked for file `id` (the `download` command): the host may now open it.
  void expect_download(std::uint32_t id);

  // The host's messages. on_file_close hands back the save to run when the file is complete
  // and has a temporary file; everything else is done in place.
  void on_file_open(const ConsoleSink& sink, const proto::FileOpenMsg& m);
  void on_file_data(const ConsoleSink& sink, const proto::FileDataMsg& m);
  std::optional<PendingSave> on_file_close(const ConsoleSink& sink, const proto::FileCloseMsg& m);
  void on_file_result(const ConsoleSink& sink, const proto::HostMsg::FileResult& m);

  // Removes the download (the console's fileCancel closes and deletes what it gets).
  std::optional<Download> take_download(std::uint32_t id);
  // Ends a download with a failure; the event goes out whether or not it was running.
  void download_failed(const ConsoleSink& sink, std::uint32_t id, std::string detail);

  bool running(std::uint32_t id);

 private:
  std::optional<Download> take_locked(std::uint32_t id);

  const std::optional<std::filesystem::path> base_;
  std::mutex mu_;
  std::map<std::uint32_t, Download> downloads_;
  std::set<std::uint32_t> expected_;
};

// Flushes and moves the file to its final name and sends the `fileResult`.
void finish_download(PendingSave save, const ConsoleSink& sink);

// The receiver's FileClose: the table is changed under its lock, then a complete file's flush
// and move run on the runtime's blocking pool, awaited with no lock held.
asio::awaitable<void> handle_file_close(Downloads& downloads, ConsoleSink sink, proto::FileCloseMsg m);

// Standard Base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> data);

}  // namespace tessary::link
