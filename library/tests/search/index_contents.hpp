#pragma once

// What a search index folder holds, read straight from its file: for tests that compare two
// indexes document by document.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace kestu::library::testing {

// Each document's stored values and its id mapping in id order, then every id mapping with its
// digest in id order. Of a rowid only its kind and length are compared: its position is the
// order in which the index took the documents, which a rebuild in place keeps.
inline std::vector<std::string> stored_documents(const std::filesystem::path& folder) {
    auto connection = base::sqlite::Connection::open(folder / "index.sqlite");
    EXPECT_TRUE(connection);
    std::vector<std::string> rows;
    if (!connection) {
        return rows;
    }
    const auto read = [&](std::string_view sql, int columns) {
        auto statement = connection->prepare(sql);
        EXPECT_TRUE(statement) << statement.error().text();
        while (statement &&
               statement->step().value_or(base::sqlite::Step::done) == base::sqlite::Step::row) {
            std::string row;
            for (int column = 0; column < columns; ++column) {
                auto value = statement->row().get<std::optional<std::string>>(column);
                row += value && *value ? "[" + **value + "]" : "-";
            }
            rows.push_back(std::move(row));
        }
    };
    read(
        "SELECT c.id >> 48, d.doc_id, c.c0, c.c1, c.c2, c.c3, c.c4, c.c5, c.c6, c.c7, c.c8, "
        "c.c9, c.c10, c.c11, c.c12 FROM docs_content c LEFT JOIN doc_ids d ON d.fts_rowid = c.id "
        "ORDER BY d.doc_id, c.c1",
        15);
    read("SELECT doc_id, fts_rowid >> 48, digest FROM doc_ids ORDER BY doc_id", 3);
    return rows;
}

}  // namespace kestu::library::testing
