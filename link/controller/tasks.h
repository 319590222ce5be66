#pragma once
// The two kinds of console call that outlive the dispatcher: opening a session and signing the
// technician in. Each replies once, under the call's id, when it ends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "link/console/console.h"
#include "link/console/request.h"

namespace tessary::link {

struct ControllerHandle;

struct ConnectJob {
  Call::Connect call;
  std::optional<std::uint32_t> id;
  std::shared_ptr<ConsoleTx> console;
  std::shared_ptr<ControllerHandle> controller;
  std::unique_ptr<ClipboardProvider> clipboard;      // only in the installed console
  std::optional<std::filesystem::path> base_folder;  // the same
};
// Sets up the session (establish_session) and replies with its identity or the Problem.
boost::asio::awaitable<void> connect_task(ConnectJob job);

struct LoginJob {
  std::string user;
  std::string password;
  std::optional<std::uint32_t> id;
  std::shared_ptr<ConsoleTx> console;
  std::shared_ptr<ControllerHandle> controller;
};
// Sends the credentials to the relay and replies with {token, name} or the Problem.
boost::asio::awaitable<void> login_request(LoginJob job);

}  // namespace tessary::link
