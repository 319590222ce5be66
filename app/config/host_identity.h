#pragma once
// This computer as the system names it (host name, operating system), and the places that the
// file browser starts from.

#include <filesystem>
#include <string>
#include <vector>

#include "app/config/lang.h"
#include "app/os/console_user.h"
#include "app/os/host_info.h"

namespace tessary::app::config {

struct HostIdentity {
  std::string name;  // may be empty
  std::string os;    // e.g. "Debian GNU/Linux 12 (bookworm)"
};

// Computed at the first call, the same afterwards.
const HostIdentity& host_identity();
HostIdentity compute_host_identity(const os::HostInfoSource& src);

struct Place {
  std::string label;
  std::filesystem::path path;
  friend bool operator==(const Place&, const Place&) = default;
};

struct Places {
  std::filesystem::path product_folder;
  std::vector<Place> places;                   // home, desktop, documents, downloads when known
  std::vector<std::filesystem::path> drives;   // mounted file systems, "/" first
};

// The places of the user signed in at the console (see the .cpp for who that is when it can't
// be told). Computed at every call; never fails.
Places list_places();
Places list_places(const os::HostInfoSource& src, const os::ConsoleUserSource& console, Lang lang);

}  // namespace tessary::app::config
