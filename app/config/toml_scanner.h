#pragma once
// The statement scanner of TomlDocument: splits a text into the statements it keeps.

#include <string>
#include <string_view>
#include <vector>

#include "app/config/toml_doc.h"

namespace tessary::app::config {

// Splits text that parse_toml accepted (without a byte-order mark) into the top-level entries,
// the sections and the file's trailing decoration, each statement with its leading decoration.
void scan_toml_statements(std::string_view text, std::vector<TomlEntry>& root, std::vector<TomlSection>& sections,
                          std::string& trailer);

}  // namespace tessary::app::config
