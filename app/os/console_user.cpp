#include "app/os/console_user.h"

#include <mutex>

namespace tessary::app::os {
namespace {

class NobodyKnown final : public ConsoleUserSource {
 public:
  std::optional<ConsoleUser> console_user() const override { return std::nullopt; }
};

std::mutex g_mu;
std::shared_ptr<const ConsoleUserSource> g_source;

}  // namespace

std::shared_ptr<const ConsoleUserSource> console_user_source() {
  std::lock_guard lock(g_mu);
  if (!g_source) g_source = std::make_shared<const NobodyKnown>();
  return g_source;
}

void set_console_user_source(std::shared_ptr<const ConsoleUserSource> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

}  // namespace tessary::app::os
