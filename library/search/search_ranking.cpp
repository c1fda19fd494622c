// What the index adds to FTS5: its tokenizer, the same analysis as the query parser's, and
// its ranking.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/expected.hpp"
#include "base/sqlite_fts5.hpp"
#include "library/search/search_internal.hpp"
#include "library/search/search_tokenizer.hpp"

namespace kestu::library {

using namespace search_detail;

namespace {

constexpr std::string_view tokenizer_name = "kestu_default";

constexpr std::string_view rank_function_name = "kestu_rank";

// ---- The FTS5 tokenizer: the same analysis as the query parser's ----

int analyse_for_index(std::string_view text, bool document, const sql::TokenOutput& out) {
    // Query strings come from the parser, already analysed; only documents are filtered.
    return analyse_text_to(text, !document, const_cast<void*>(static_cast<const void*>(&out)),
                           [](void* to, std::string_view word, std::size_t start, std::size_t end) {
                               return (*static_cast<const sql::TokenOutput*>(to))(word, start, end);
                           });
}

// ---- Ranking: BM25 over the whole document, as FTS5's bm25() scores ----

struct RankState {
    std::vector<double> idf;        // per phrase
    std::vector<double> frequency;  // per phrase, for the current row
    double average_length = 1.0;
};

// The weight of a phrase that stands for the start of a word being typed: about what a word
// that a tenth of the documents hold scores, and no count of its hits, which would read the
// whole of its long list once more.
constexpr double open_prefix_weight = 1.0;

bool is_open_prefix(std::uint64_t open_prefixes, std::size_t phrase) {
    return phrase < 64 && (open_prefixes >> phrase & 1) != 0;
}

sql::Result<void> prepare_rank(const sql::RankCall& call, RankState& state,
                               std::uint64_t open_prefixes) {
    const auto rows = call.row_count();
    KESTU_TRY(rows);
    const auto tokens = call.total_tokens();
    KESTU_TRY(tokens);
    state.average_length =
        *rows > 0 ? static_cast<double>(*tokens) / static_cast<double>(*rows) : 1;
    const int phrases = call.phrase_count();
    state.idf.assign(static_cast<std::size_t>(phrases), 0.0);
    state.frequency.assign(static_cast<std::size_t>(phrases), 0.0);
    for (int i = 0; i < phrases; ++i) {
        if (is_open_prefix(open_prefixes, static_cast<std::size_t>(i))) {
            state.idf[static_cast<std::size_t>(i)] = open_prefix_weight;
            continue;
        }
        const auto hits = call.phrase_rows(i);
        KESTU_TRY(hits);
        const double idf = std::log((static_cast<double>(*rows - *hits) + 0.5) /
                                    (static_cast<double>(*hits) + 0.5));
        state.idf[static_cast<std::size_t>(i)] = idf > 0 ? idf : 1e-6;
    }
    return {};
}

// Smaller is better, as with bm25(), so that ORDER BY puts the best first. The optional argument
// is a mask of the phrases that stand for the start of a word still being typed: each such
// phrase that a row matches adds a fixed weight, whatever the row's length, so a row that holds
// the whole word (which scores the word's own phrase on top) ranks above one that holds only a
// longer word.
sql::Result<double> rank(const sql::RankCall& call) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const auto open_prefixes = static_cast<std::uint64_t>(call.argument(0));
    auto* state = call.kept<RankState>();
    if (state == nullptr) {
        auto made = std::make_unique<RankState>();
        KESTU_TRY(prepare_rank(call, *made, open_prefixes));
        auto kept = call.keep(std::move(made));
        KESTU_TRY(kept);
        state = *kept;
    }
    std::fill(state->frequency.begin(), state->frequency.end(), 0.0);
    const auto instances = call.instance_count();
    KESTU_TRY(instances);
    for (int k = 0; k < *instances; ++k) {
        const auto instance = call.instance(k);
        if (instance && instance->phrase >= 0 &&
            static_cast<std::size_t>(instance->phrase) < state->frequency.size()) {
            state->frequency[static_cast<std::size_t>(instance->phrase)] += 1.0;
        }
    }
    const auto length = static_cast<double>((call.rowid() >> length_shift) & max_length);
    const double norm = k1 * (1 - b + b * length / state->average_length);
    double score = 0;
    for (std::size_t i = 0; i < state->idf.size(); ++i) {
        const double f = state->frequency[i];
        if (is_open_prefix(open_prefixes, i)) {
            score += f > 0 ? state->idf[i] : 0.0;
        } else {
            score += state->idf[i] * (f * (k1 + 1)) / (f + norm);
        }
    }
    return -score;
}

}  // namespace

namespace search_detail {

sql::Result<void> register_extensions(sql::Connection& connection) {
    auto fts5 = sql::Fts5::of(connection);
    KESTU_TRY(fts5);
    KESTU_TRY(fts5->add_tokenizer(tokenizer_name, analyse_for_index));
    return fts5->add_rank_function(rank_function_name, rank);
}

}  // namespace search_detail

}  // namespace kestu::library
