/*
 * Gives a page's download its final place in two steps: an empty file created under a free name
 * holds that name, then the finished content is renamed over it or copied into it. The path
 * claimed in the first step is the destination of the second.
 */
#include "app/shell/webview/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <glib.h>

#include <fmt/format.h>

#include "link/files/received.h"

namespace tessary::app::shell::webview {

namespace fs = std::filesystem;

fs::path downloads_path(const Handlers& h) {
  fs::path dir;
  if (h.downloads_dir) dir = h.downloads_dir();
  if (dir.empty()) {
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    dir = xdg ? fs::path(xdg) : fs::path(g_get_home_dir()) / "Downloads";
  }
  return dir;
}

fs::path downloads_folder(const Handlers& h) {
  fs::path dir = downloads_path(h);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::optional<fs::path> claim_download_path(const fs::path& dir, const char* suggested) {
  // Only the name's last component counts.
  std::string name = link::sanitize_file_name(suggested ? suggested : "");
  // The name can be taken between the lookup and the open; EEXIST then starts a new lookup, up to
  // 100 tries, while any other error gives up at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dest = link::free_file_path(dir, name);
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    ::close(fd);
    return dest;
  }
  return std::nullopt;
}

Status place_download(const fs::path& got, const fs::path& dest) {
  std::error_code ec;
  if (::rename(got.c_str(), dest.c_str()) == 0) return {};
  Status placed;
  // EXDEV means the paths lie on different file systems, where rename can't work and a copy can;
  // other errors are final.
  if (errno != EXDEV) {
    placed = fail(fmt::format("can't move {} to {}: {}", got.string(), dest.string(), std::strerror(errno)));
  } else {
    // Copied into the claimed file itself (truncated, never removed first).
    fs::copy_file(got, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) placed = fail(fmt::format("can't copy {} to {}: {}", got.string(), dest.string(), ec.message()));
  }
  // Gives the claimed name back, so a failure leaves no empty or half-copied file there.
  if (!placed) ::unlink(dest.c_str());
  fs::remove(got, ec);
  return placed;
}

}  // namespace tessary::app::shell::webview
