#pragma once

// The fuzz targets' in-memory SQLite database: opened once with `schema` run on it; any failure
// aborts, since the target cannot check anything without it.

#include <sqlite3.h>

#include <cstdlib>
#include <string>

namespace kestu::fuzz {

inline sqlite3* open_memory_database(const std::string& schema) {
    sqlite3* opened = nullptr;
    if (sqlite3_open(":memory:", &opened) != SQLITE_OK ||
        sqlite3_exec(opened, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::abort();
    }
    return opened;
}

}  // namespace kestu::fuzz
