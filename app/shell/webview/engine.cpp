#include "app/shell/webview/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "link/files/received.h"

namespace tessary::app::shell::webview {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path downloads_folder(const Handlers& h) {
  fs::path dir;
  if (h.downloads_dir) dir = h.downloads_dir();
  if (dir.empty()) {
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    dir = xdg ? fs::path(xdg) : fs::path(g_get_home_dir()) / "Downloads";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::optional<fs::path> claim_download_path(const fs::path& dir, const char* suggested) {
  // Only the name's last component counts.
  std::string name = link::sanitize_file_name(suggested ? suggested : "");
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

std::optional<PageCall> read_page_call(const json& msg, Reply& reply) {
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    reply.err(json("invalid call: expected {cmd, args}"));
    return std::nullopt;
  }
  json args = msg.contains("args") ? msg["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    reply.err(json("invalid call: args must be an object"));
    return std::nullopt;
  }
  return PageCall{msg["cmd"].get<std::string>(), std::move(args)};
}

}  // namespace tessary::app::shell::webview
