#include "base/sqlite_fts5.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestu::base::sqlite {
namespace {

int document_texts = 0;
int query_texts = 0;

// Tokens are the comma-separated parts of a text.
int comma_tokenizer(std::string_view text, bool document, const TokenOutput& out) {
    ++(document ? document_texts : query_texts);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        if (end > start) {
            if (const int rc = out(text.substr(start, end - start), start, end); rc != 0) {
                return rc;
            }
        }
        start = end + 1;
    }
    return 0;
}

// Its first argument picks what it answers, so that each of RankCall's readings can be seen.
Result<double> probe_rank(const RankCall& call) {
    struct Calls {
        int made = 0;
    };
    auto* calls = call.kept<Calls>();
    if (calls == nullptr) {
        auto kept = call.keep(std::make_unique<Calls>());
        KESTU_TRY(kept);
        calls = *kept;
    }
    ++calls->made;
    switch (call.argument(0)) {
        case 0: {  // the row's instances of phrase 0
            auto count = call.instance_count();
            KESTU_TRY(count);
            int of_first = 0;
            for (int k = 0; k < *count; ++k) {
                const auto instance = call.instance(k);
                of_first += instance && instance->phrase == 0 ? 1 : 0;
            }
            EXPECT_FALSE(call.instance(*count));
            return -of_first;
        }
        case 1: {
            auto rows = call.row_count();
            auto tokens = call.total_tokens();
            auto holding = call.phrase_rows(0);
            KESTU_TRY(rows);
            KESTU_TRY(tokens);
            KESTU_TRY(holding);
            return static_cast<double>(*rows * 10000 + *tokens * 100 + *holding * 10 +
                                       call.phrase_count());
        }
        case 2:
            return calls->made;
        case 3:
            return static_cast<double>(call.rowid() + 1000 * call.argument_count() +
                                       call.argument(7));
        case 4: {  // phrase 0's occurrences, read from its own positions
            auto count = call.phrase_occurrences(0);
            KESTU_TRY(count);
            return -*count;
        }
        case 5: {  // the rows holding phrase 0 by rowid >> 1, groups 0 to 2 as digits
            auto groups = call.phrase_rows_by_group(0, 1, 3);
            KESTU_TRY(groups);
            EXPECT_EQ(groups->size(), 3u);
            return static_cast<double>((*groups)[0] * 100 + (*groups)[1] * 10 + (*groups)[2]);
        }
        case 6: {  // the length of the row's text, and a count kept in the bound object
            auto text = call.column_text(0);
            KESTU_TRY(text);
            if (auto* seen = static_cast<int*>(call.argument_pointer(1, "probe_seen"))) {
                ++*seen;
            }
            EXPECT_EQ(call.argument_pointer(1, "another_type"), nullptr);
            return *text ? static_cast<double>((*text)->size()) : -1.0;
        }
        default:
            return std::unexpected(Error{.kind = ErrorKind::sqlite_failure,
                                         .code = SQLITE_CONSTRAINT,
                                         .extended_code = SQLITE_CONSTRAINT_CHECK});
    }
}

TEST(SqliteFts5, TokenizerAndRankFunctionSeeTheQuery) {
    auto conn = Connection::open_in_memory();
    ASSERT_TRUE(conn);
    auto fts5 = Fts5::of(*conn);
    ASSERT_TRUE(fts5) << fts5.error().text();
    ASSERT_TRUE(fts5->add_tokenizer("commas", comma_tokenizer));
    ASSERT_TRUE(fts5->add_rank_function("probe", probe_rank));
    ASSERT_TRUE(conn->execute_batch(
        "CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'commas');"
        "INSERT INTO t (rowid, body) VALUES (1, 'red apple,pear'), (2, 'red apple,plum,red apple'),"
        "(3, 'plum'), (4, 'red apple')"));
    EXPECT_EQ(document_texts, 4);

    const auto answers = [&](std::string_view match, int what) {
        std::vector<double> values;
        auto stmt = conn->prepare("SELECT probe(t, ?2) FROM t WHERE t MATCH ?1 ORDER BY rowid");
        EXPECT_TRUE(stmt && stmt->bind_all(match, what));
        for (;;) {
            auto step = stmt->step();
            if (!step) {
                throw std::runtime_error(step.error().text());
            }
            if (*step == Step::done) {
                return values;
            }
            values.push_back(stmt->row().get<double>(0).value());
        }
    };
    // "red apple" is one token: the tokenizer saw the query's text as a query's.
    EXPECT_EQ(answers("\"red apple\"", 0), (std::vector<double>{-1, -2, -1}));
    EXPECT_GT(query_texts, 0);
    // 4 rows, 7 tokens, 3 rows hold the phrase, 1 phrase.
    EXPECT_EQ(answers("\"red apple\"", 1), (std::vector<double>{40731, 40731, 40731}));
    // The kept state lives for one query: each row's calls count on from the row before.
    EXPECT_EQ(answers("plum", 2), (std::vector<double>{1, 2}));
    EXPECT_EQ(answers("pear", 2), (std::vector<double>{1}));
    // One argument after the table's; one past them reads as 0.
    EXPECT_EQ(answers("pear", 3), (std::vector<double>{1001}));

    EXPECT_EQ(answers("\"red apple\"", 4), (std::vector<double>{-1, -2, -1}));
    // Rows 1, 2 and 4 hold it: groups 0, 1 and 2; rows 2 and 3 hold "plum", both group 1.
    EXPECT_EQ(answers("\"red apple\"", 5), (std::vector<double>{111, 111, 111}));
    EXPECT_EQ(answers("plum", 5), (std::vector<double>{20, 20}));
    EXPECT_EQ(answers("plum", 6), (std::vector<double>{24, 4}));

    int seen = 0;
    auto pointed = conn->prepare("SELECT probe(t, 6, ?1) FROM t WHERE t MATCH 'plum'");
    ASSERT_TRUE(pointed);
    ASSERT_TRUE(pointed->bind_pointer(1, &seen, "probe_seen"));
    while (pointed->step().value() == Step::row) {
    }
    EXPECT_EQ(seen, 2);

    auto failing = conn->prepare("SELECT probe(t, 9) FROM t WHERE t MATCH 'plum'");
    ASSERT_TRUE(failing);
    const auto failed = failing->step();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().extended_code, SQLITE_CONSTRAINT_CHECK);
}

}  // namespace
}  // namespace kestu::base::sqlite
