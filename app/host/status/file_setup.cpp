/*
 * Builds the two callbacks a session's file work uses to learn its places and rights. Both read
 * the application's state when called, not when host_file_setup runs.
 */
#include "app/host/status/file_setup.h"

namespace tessary::app::host {

namespace {

link::FileRights console_rights(const os::ConsoleUserSource& console) {
  auto user = console.console_user();
  return link::file_rights_for(user ? std::optional<unsigned>(user->uid) : std::nullopt);
}

}  // namespace

link::FilePlaces file_places(const config::Places& p) {
  link::FilePlaces out;
  out.uploads = p.product_folder;
  for (const auto& place : p.places) out.named.emplace_back(place.label, place.path);
  out.drives = p.drives;
  return out;
}

link::FileSessionSetup host_file_setup() {
  // The temporary shared_ptr keeps the source alive until console_rights returns, even if it is
  // replaced meanwhile.
  return link::FileSessionSetup{[] { return file_places(config::list_places()); },
                                [] { return console_rights(*os::console_user_source()); }, link::FileTimings{}};
}

}  // namespace tessary::app::host
