#pragma once
// The state of one console connection that every console call runs against.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "link/console/console.h"

namespace tessary::rt {
class TaskSet;
}

namespace tessary::link {

struct ControllerHandle;

struct ConsoleContext {
  AppInfoValue app_info;
  std::shared_ptr<ControllerHandle> controller;
  std::shared_ptr<ConsoleTx> console;  // the console sender
  // The running connect tasks; releasing the context aborts them.
  std::shared_ptr<rt::TaskSet> connect_tasks;
  // Received files go here, recordings under it. Only a console with a clipboard factory has one.
  std::optional<std::filesystem::path> base_folder;
  ClipboardFactory clipboard_factory;
};

}  // namespace tessary::link
