#pragma once

// Reading the folder tree back from its JSON text (the setting folder_tree_cache). The tree is
// built by Database::get_folder_tree and written with to_json_text (library/database/records.hpp).

#include <expected>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "library/database/records.hpp"

namespace kestu::library {

// A JSON array of objects with exactly the keys path, name, track_count and children (in any
// order, each once; other keys are skipped), children holding the same objects. A missing or
// repeated key, or a count beyond 32 bits, makes the whole text unreadable.
std::expected<std::vector<FolderNode>, json::Error> parse_folder_tree(std::string_view text);

}  // namespace kestu::library
