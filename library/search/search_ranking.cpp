// What the index adds to FTS5: its tokenizer, the same analysis as the query parser's, and
// its ranking.

#include <algorithm>
#include <array>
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
constexpr std::string_view keep_best_function_name = "kestu_keep_best";

// ---- The FTS5 tokenizer: the same analysis as the query parser's ----

int analyse_for_index(std::string_view text, bool document, const sql::TokenOutput& out) {
    // Query strings come from the parser, already analysed; only documents are filtered.
    return analyse_text_to(text, !document, const_cast<void*>(static_cast<const void*>(&out)),
                           [](void* to, std::string_view word, std::size_t start, std::size_t end) {
                               return (*static_cast<const sql::TokenOutput*>(to))(word, start, end);
                           });
}

// ---- Ranking: BM25 over the whole document, as FTS5's bm25() scores ----

// The kinds a rowid can carry (its top bits).
constexpr std::size_t kind_slots = std::size_t{1} << (63 - kind_shift);

// A phrase's weight for a document comes from the rows of the document's kind that hold it. A
// search of one kind names that kind's columns only, which no other kind's documents fill, so
// every row that holds its phrases is of that kind; a search of every kind at once names all
// their columns, and its counts by kind are what each kind's own search would count.
struct RankState {
    std::vector<std::array<double, kind_slots>> idf;  // per phrase, by kind
    std::vector<double> frequency;                    // per phrase, for the current row
    double average_length = 1.0;
};

// The weight of a phrase that stands for the start of a word being typed: about what a word
// that a tenth of the documents hold scores, and no count of its hits, which would read the
// whole of its long list once more.
constexpr double open_prefix_weight = 1.0;

bool is_open_prefix(std::uint64_t open_prefixes, std::size_t phrase) {
    return phrase < 64 && (open_prefixes >> phrase & 1) != 0;
}

// The rows that hold the phrase by kind: kept by the search, or counted.
sql::Result<std::vector<std::int64_t>> rows_holding(const sql::RankCall& call, int phrase,
                                                    BestMatches* best) {
    const auto index = static_cast<std::size_t>(phrase);
    if (best == nullptr || best->phrase_rows == nullptr || index >= best->phrases.size()) {
        return call.phrase_rows_by_group(phrase, kind_shift, kind_slots);
    }
    PhraseRows& kept = *best->phrase_rows;
    if (const auto found = kept.find(best->phrases[index]); found != kept.end()) {
        return found->second;
    }
    auto counted = call.phrase_rows_by_group(phrase, kind_shift, kind_slots);
    KESTU_TRY(counted);
    if (kept.size() >= max_kept_phrases) {
        kept.clear();
    }
    kept.emplace(best->phrases[index], *counted);
    return counted;
}

sql::Result<void> prepare_rank(const sql::RankCall& call, RankState& state,
                               std::uint64_t open_prefixes, BestMatches* best) {
    const auto rows = call.row_count();
    KESTU_TRY(rows);
    const auto tokens = call.total_tokens();
    KESTU_TRY(tokens);
    state.average_length =
        *rows > 0 ? static_cast<double>(*tokens) / static_cast<double>(*rows) : 1;
    const int phrases = call.phrase_count();
    state.idf.assign(static_cast<std::size_t>(phrases), {});
    state.frequency.assign(static_cast<std::size_t>(phrases), 0.0);
    for (int i = 0; i < phrases; ++i) {
        auto& weights = state.idf[static_cast<std::size_t>(i)];
        if (is_open_prefix(open_prefixes, static_cast<std::size_t>(i))) {
            weights.fill(open_prefix_weight);
            continue;
        }
        const auto hits = rows_holding(call, i, best);
        KESTU_TRY(hits);
        for (std::size_t kind = 0; kind < kind_slots; ++kind) {
            const auto held = static_cast<double>((*hits)[kind]);
            const double idf = std::log((static_cast<double>(*rows) - held + 0.5) / (held + 0.5));
            weights[kind] = idf > 0 ? idf : 1e-6;
        }
    }
    return {};
}

// Smaller is better, as with bm25(), so that ORDER BY puts the best first. The optional argument
// is a mask of the phrases that stand for the start of a word still being typed: each such
// phrase that a row matches adds a fixed weight, whatever the row's length, so a row that holds
// the whole word (which scores the word's own phrase on top) ranks above one that holds only a
// longer word.
sql::Result<double> score(const sql::RankCall& call, BestMatches* best) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const auto open_prefixes = static_cast<std::uint64_t>(call.argument(0));
    auto* state = call.kept<RankState>();
    if (state == nullptr) {
        auto made = std::make_unique<RankState>();
        KESTU_TRY(prepare_rank(call, *made, open_prefixes, best));
        auto kept = call.keep(std::move(made));
        KESTU_TRY(kept);
        state = *kept;
    }
    for (std::size_t i = 0; i < state->frequency.size(); ++i) {
        const auto occurrences = call.phrase_occurrences(static_cast<int>(i));
        KESTU_TRY(occurrences);
        state->frequency[i] = *occurrences;
    }
    const std::int64_t rowid = call.rowid();
    const auto kind = static_cast<std::size_t>(
        (static_cast<std::uint64_t>(rowid) >> kind_shift) & (kind_slots - 1));
    const auto length = static_cast<double>((rowid >> length_shift) & max_length);
    const double norm = k1 * (1 - b + b * length / state->average_length);
    double total = 0;
    for (std::size_t i = 0; i < state->idf.size(); ++i) {
        const double f = state->frequency[i];
        const double idf = state->idf[i][kind];
        if (is_open_prefix(open_prefixes, i)) {
            total += f > 0 ? idf : 0.0;
        } else {
            total += idf * (f * (k1 + 1)) / (f + norm);
        }
    }
    return -total;
}

sql::Result<double> rank(const sql::RankCall& call) {
    return score(call, nullptr);
}

// Scores the row as rank() does and offers it to the BestMatches bound as the second argument;
// answers 0, so that a statement's WHERE lets no row through.
sql::Result<double> rank_and_keep(const sql::RankCall& call) {
    auto* best = static_cast<BestMatches*>(call.argument_pointer(1, BestMatches::pointer_type));
    auto scored = score(call, best);
    KESTU_TRY(scored);
    if (best != nullptr) {
        KESTU_TRY(best->offer(call, *scored));
    }
    return 0.0;
}

}  // namespace

namespace search_detail {

sql::Result<void> BestMatches::offer(const sql::RankCall& call, double score) {
    const std::int64_t rowid = call.rowid();
    const auto kind = static_cast<std::size_t>(rowid >> kind_shift);
    if (kind == 0 || kind >= limits.size() || limits[kind] == 0) {
        return {};
    }
    if (kind != static_cast<std::size_t>(DocumentKind::folder)) {
        search_detail::keep_best(rows[kind], limits[kind],
                                 Row{score, rowid & position_mask, rowid});
        return {};
    }
    if (folders.size() >= limits[kind] && score > folders.front().score) {
        return {};  // worse than every folder kept: its path is not read
    }
    const auto path = call.column_text(static_cast<int>(SearchField::folder_path));
    KESTU_TRY(path);
    if (*path) {
        search_detail::keep_best(folders, limits[kind], Folder{score, std::string(**path)});
    }
    return {};
}

sql::Result<void> register_extensions(sql::Connection& connection) {
    auto fts5 = sql::Fts5::of(connection);
    KESTU_TRY(fts5);
    KESTU_TRY(fts5->add_tokenizer(tokenizer_name, analyse_for_index));
    KESTU_TRY(fts5->add_rank_function(rank_function_name, rank));
    return fts5->add_rank_function(keep_best_function_name, rank_and_keep);
}

}  // namespace search_detail

}  // namespace kestu::library
