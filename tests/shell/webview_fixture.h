#pragma once
// What the web-view tests share: one private Xvfb for the test binary (GTK opens its display
// once per process), a small asset table built at run time, and a bounded pump of the GTK loop.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/context/assets.h"
#include "app/context/context.h"

namespace tessary::testing {

// Brotli-compressed files behind an AssetTable; the table points into this object.
class TestAssets {
 public:
  explicit TestAssets(std::map<std::string, std::string> files);
  const app::context::AssetTable& table() const { return table_; }
  const app::context::Context& context() const { return ctx_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<app::context::AssetFile> files_;
  app::context::AssetTable table_;
  app::context::Context ctx_;
};

// Starts Xvfb (1920x1080) once and points DISPLAY at it; the empty text when it runs, else why
// it could not start (tests skip with it). The server is stopped by its pid at exit.
std::string ensure_display();

// Iterates the default main context until `done` or `limit`; returns `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
void pump_for(std::chrono::milliseconds d);

}  // namespace tessary::testing
