// A whole installed copy over a scripted service, for tests that need it as a process of its
// own. Usage: shell_installed_copy <private runtime directory>
#include <string>

#include "app/shell/desktop.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tessary::app::shell::DesktopOptions o;
  o.runtime_dir = argv[1];
  o.service.is_installed_copy = [] { return true; };
  o.service.start_service = [] { return tessary::Status{}; };
  o.service.stop_service = [] { return tessary::Status{}; };
  tessary::app::shell::Desktop desktop(std::move(o));
  return desktop.run();
}
