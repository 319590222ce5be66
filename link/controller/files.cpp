#include "link/controller/files.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/rt/runtime.h"

namespace tessary::link {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesLog = "tessary_link::controller::files";

std::string state_debug(proto::FileState s) { return proto::open_enum_debug(s.value, {"Saved", "Failed", "Cancelled"}); }

void send_result(const ConsoleSink& sink, std::uint32_t id, proto::FileState state, std::optional<std::string> path,
                 std::optional<std::string> detail) {
  TLOG_INFO(kFilesLog, "download finished", log::field("id", id), log::field("state", state_debug(state)));
  sink.console_send_event(SessionEvent::FileResult{id, state, std::move(path), std::move(detail)});
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; chunks stay far below it (262,144 bytes at most).
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Downloads::~Downloads() {
  for (auto& [id, d] : downloads_)
    if (d.file) d.file->discard();
}

void Downloads::expect_download(std::uint32_t id) {
  std::lock_guard lk(mu_);
  expected_.insert(id);
}

bool Downloads::running(std::uint32_t id) {
  std::lock_guard lk(mu_);
  return downloads_.contains(id);
}

std::optional<Download> Downloads::take_locked(std::uint32_t id) {
  expected_.erase(id);
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return std::nullopt;
  Download d = std::move(it->second);
  downloads_.erase(it);
  return d;
}

std::optional<Download> Downloads::take_download(std::uint32_t id) {
  std::lock_guard lk(mu_);
  return take_locked(id);
}

void Downloads::on_file_open(const ConsoleSink& sink, const proto::FileOpenMsg& m) {
  std::lock_guard lk(mu_);
  if (!expected_.contains(m.id)) {
    // Never asked for, or already ended: a host can't drop files into the folder unasked.
    TLOG_DEBUG(kFilesLog, "ignoring a file nobody asked for", log::field("id", m.id));
    return;
  }
  Download d;
  d.name = sanitize_file_name(m.name);
  d.size = m.size;
  if (base_) {
    Status made = create_folders(*base_);
    Result<TempFile> f = made ? create_temp_file(*base_, m.id) : fail(std::move(made.error()));
    if (!f) {
      take_locked(m.id);
      sink.console_send_event(SessionEvent::FileResult{m.id, proto::FileState::Failed, std::nullopt, f.error().to_string()});
      return;
    }
    d.file = std::move(*f);
  }
  TLOG_INFO(kFilesLog, "downloading a file", log::field("id", m.id), log::field("name", d.name), log::field("size", m.size));
  sink.console_send_event(SessionEvent::FileIncoming{m.id, d.name, m.size});
  // A second FileOpen of a running id starts over; the earlier partial file stays where it is.
  downloads_.insert_or_assign(m.id, std::move(d));
}

void Downloads::on_file_data(const ConsoleSink& sink, const proto::FileDataMsg& m) {
  std::unique_lock lk(mu_);
  auto it = downloads_.find(m.id);
  if (it == downloads_.end()) return;
  Download& d = it->second;
  d.received += m.data.size();
  if (d.received > d.size) {
    // Stop a host that sends more than it announced before it fills the disk; FileClose would
    // fail it anyway, with the same words.
    std::string detail = fmt::format("incomplete: got {} of {} bytes", d.received, d.size);
    lk.unlock();
    download_failed(sink, m.id, std::move(detail));
    return;
  }
  if (!d.file) {
    // A chunk the console didn't take leaves a hole in the file it rebuilds: the download can't
    // end saved.
    if (!sink.console_send_event(SessionEvent::FileChunk{m.id, base64_encode(m.data)})) {
      lk.unlock();
      download_failed(sink, m.id, "the console didn't take a part of the file");
    }
    return;
  }
  if (auto r = d.file->write_all(m.data.data(), m.data.size()); !r) {
    lk.unlock();
    download_failed(sink, m.id, fmt::format("can't write: {}", r.error().to_string()));
    return;
  }
  sink.console_send_event(SessionEvent::FileProgress{m.id, d.received});
}

std::optional<PendingSave> Downloads::on_file_close(const ConsoleSink& sink, const proto::FileCloseMsg& m) {
  std::optional<Download> d = take_download(m.id);
  if (!d) return std::nullopt;
  if (d->received != d->size) {
    if (d->file) d->file->discard();
    sink.console_send_event(SessionEvent::FileResult{m.id, proto::FileState::Failed, std::nullopt,
                                                     fmt::format("incomplete: got {} of {} bytes", d->received, d->size)});
    return std::nullopt;
  }
  if (!d->file) {
    send_result(sink, m.id, proto::FileState::Saved, std::nullopt, std::nullopt);
    return std::nullopt;
  }
  return PendingSave{m.id, std::move(d->name), std::move(*d->file), *base_};
}

void finish_download(PendingSave save, const ConsoleSink& sink) {
  auto r = save_temp_file(save.file, save.name);
  if (!r) {
    save.file.discard();
    send_result(sink, save.id, proto::FileState::Failed, std::nullopt, fmt::format("can't save: {}", r.error().to_string()));
    return;
  }
  send_result(sink, save.id, proto::FileState::Saved, r->string(), std::nullopt);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): `downloads` is read before the first suspension, and callers await at once
asio::awaitable<void> handle_file_close(Downloads& downloads, ConsoleSink sink, proto::FileCloseMsg m) {
  std::optional<PendingSave> save = downloads.on_file_close(sink, m);
  if (!save) co_return;
  // The file stays owned here, so a save that never ran still deletes it.
  auto shared = std::make_shared<PendingSave>(std::move(*save));
  // A named job: g++ 12 mishandles a capturing temporary inside a co_await expression.
  auto job = [shared, sink] { finish_download(std::move(*shared), sink); };
  auto ran = co_await rt::blocking(std::move(job));
  if (!ran) {
    shared->file.discard();
    send_result(sink, m.id, proto::FileState::Failed, std::nullopt, fmt::format("can't save: {}", ran.error().to_string()));
  }
}

void Downloads::on_file_result(const ConsoleSink& sink, const proto::HostMsg::FileResult& m) {
  {
    std::lock_guard lk(mu_);
    if (!downloads_.contains(m.id)) {
      // The outcome of an upload, or the host's refusal of a download that never began.
      expected_.erase(m.id);
      sink.console_send_event(SessionEvent::FileResult{m.id, m.state, m.path, m.detail});
      return;
    }
  }
  download_failed(sink, m.id, m.detail.value_or("failed"));
}

void Downloads::download_failed(const ConsoleSink& sink, std::uint32_t id, std::string detail) {
  if (std::optional<Download> d = take_download(id)) {
    TLOG_WARN(kFilesLog, "download failed: {}", detail, log::field("id", id));
    if (d->file) d->file->discard();
  }
  sink.console_send_event(SessionEvent::FileResult{id, proto::FileState::Failed, std::nullopt, std::move(detail)});
}

}  // namespace tessary::link
