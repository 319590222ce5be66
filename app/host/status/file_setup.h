#pragma once
// What a host session's file work gets from the application: the console user's places and
// rights, looked up when the session makes its first file request.

#include "app/config/host_identity.h"
#include "link/host/files/files.h"

namespace tessary::app::host {

// Places from list_places; rights of whoever is signed in at the console (none: every file
// request fails with a clear text).
link::FileSessionSetup host_file_setup();

// list_places' record in the file service's form.
link::FilePlaces file_places(const config::Places& p);

}  // namespace tessary::app::host
