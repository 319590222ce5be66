#include "tests/shell/webview_fixture.h"

#include <brotli/encode.h>
#include <glib.h>
#include <stdlib.h>

#include <thread>

#include "tests/fixtures/xvfb.h"

namespace tessary::testing {

TestAssets::TestAssets(std::map<std::string, std::string> files) {
  for (auto& [path, body] : files) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()) + 64);
    std::size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, body.size(), reinterpret_cast<const std::uint8_t*>(body.data()),
                          &n, out.data());
    out.resize(n);
    paths_.push_back(path);
    streams_.push_back(std::move(out));
  }
  for (std::size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], streams_[i]});
  table_.files = files_;
  auto c = app::context::generate_context(table_);
  if (c) ctx_ = std::move(*c);
}

std::string ensure_display() {
  static std::string why = [] {
    static std::unique_ptr<Xvfb> server;
    auto x = Xvfb::start();
    if (!x) return x.error();
    server = std::make_unique<Xvfb>(std::move(*x));
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    std::atexit([] { server.reset(); });
    return std::string();
  }();
  return why;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

}  // namespace tessary::testing
