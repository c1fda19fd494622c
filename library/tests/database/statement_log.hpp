#pragma once

// Records the text of every statement a connection starts to run, so tests can check how many
// statements an operation ran (chunked IN lists, lists that run nothing).

#include <sqlite3.h>

#include <string>
#include <vector>

#include "library/database/database.hpp"

namespace kestu::library::testing {

class StatementLog {
  public:
    explicit StatementLog(Database& db) : db_(db) {
        sqlite3_trace_v2(db_.connection().handle(), SQLITE_TRACE_STMT, &StatementLog::on_trace,
                         this);
    }
    ~StatementLog() { sqlite3_trace_v2(db_.connection().handle(), 0, nullptr, nullptr); }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    const std::vector<std::string>& statements() const { return statements_; }
    void clear() { statements_.clear(); }

  private:
    static int on_trace(unsigned, void* context, void* statement, void*) {
        auto* self = static_cast<StatementLog*>(context);
        self->statements_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    }

    Database& db_;
    std::vector<std::string> statements_;
};

}  // namespace kestu::library::testing
