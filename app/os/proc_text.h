#pragma once
// Reading a small text file of /proc (a process's environment, command line or status) whole.

#include <string>

namespace tessary::app::os {

// The whole file; empty when it can't be read. A process that exits while its files are read
// makes the read fail (ESRCH): for a scan of /proc that process simply has nothing to say.
std::string read_proc_text(const std::string& path);

}  // namespace tessary::app::os
