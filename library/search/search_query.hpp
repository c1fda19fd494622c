#pragma once

// The search text language and its translation into an FTS5 MATCH expression.
//
//   text    := item*                       items separated by white space; any one may match
//   item    := "AND" | "OR" | "NOT" | ["+" | "-"] leaf
//   leaf    := [field ":"] value | "(" text ")"
//   value   := word ["*"] | '"' characters '"' ["*"] | "(" text ")"
//
// - A word runs to the next space, tab, carriage return, line feed, parenthesis or double quote;
//   a backslash takes the next character literally. Words and phrases are analysed as the index
//   is (search_tokenizer.hpp): a word of several tokens ("AC/DC") is a phrase, one of none is
//   left out. A trailing "*" makes the last token a prefix.
// - "+" requires a leaf, "-" and NOT exclude it; "a AND b" requires both. Without a required
//   leaf at least one of the others must match; with one, the others only rank. A text of
//   exclusions only matches nothing, as does a blank text.
// - "field:" names any indexed field (doc_type and id take a whole number). A word before ":"
//   that is no field name is plain text: "Live: 1999" searches the words live and 1999.
// - Typed as the text is being written (ParseOptions::open_last_word): the last word, when the
//   text ends in it and it has no "*" of its own, matches whole or as the start of a longer word
//   once its last token has two characters or more. A whole-word match ranks above a match of
//   the start only; an excluded word is never widened.
// - Refused: an unterminated phrase, an unmatched parenthesis, a field with nothing after ":",
//   a non-integer value of doc_type or id, the stored-only field folder_path, an operator
//   without its operand, and groups nested more than 32 deep.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestu::library {

// The index's fields, in the index's order.
enum class SearchField {
    doc_type,
    id,
    track_title,
    track_artist,
    track_album,
    track_genre,
    track_path,
    album_title,
    album_artist,
    artist_name,
    artist_sort_name,
    folder_path,
    folder_name,
};

inline constexpr std::size_t search_field_count = 13;

std::string_view search_field_name(SearchField field);
std::optional<SearchField> search_field_by_name(std::string_view name);

enum class Occur { should, must, must_not };

struct TextTerm {
    std::optional<SearchField> field;  // none: the search's default fields
    std::vector<std::string> tokens;   // never empty; several make a phrase
    bool prefix = false;               // the last token matches as a prefix
    bool open = false;                 // the last token matches whole or as a prefix
    bool operator==(const TextTerm&) const = default;
};

struct IntegerTerm {
    SearchField field;  // doc_type or id
    std::int64_t value;
    bool operator==(const IntegerTerm&) const = default;
};

struct QueryClause;

struct BooleanQuery {
    std::vector<QueryClause> clauses;
    bool operator==(const BooleanQuery&) const;
};

struct QueryNode {
    std::variant<TextTerm, IntegerTerm, BooleanQuery> value;
    bool operator==(const QueryNode&) const = default;
};

struct QueryClause {
    Occur occur = Occur::should;
    QueryNode node;
    bool operator==(const QueryClause&) const = default;
};

inline bool BooleanQuery::operator==(const BooleanQuery& other) const {
    return clauses == other.clauses;
}

enum class QueryErrorKind {
    unterminated_phrase,
    unbalanced_parenthesis,
    empty_field_value,
    not_an_integer,
    field_not_indexed,
    dangling_operator,
    too_deep,
};

struct QueryError {
    QueryErrorKind kind;
    std::size_t position;  // byte offset in the search text
    std::string text() const;
};

struct ParseOptions {
    // The text is still being typed: its last word may be the start of a longer one.
    bool open_last_word = false;
};

// Parses a search text; a blank one gives a query without clauses.
std::expected<BooleanQuery, QueryError> parse_search_query(std::string_view text,
                                                           ParseOptions options = {});

struct Fts5Query {
    std::string match;
    // The phrases (by their index in `match`, below 64) that stand for the start of an open
    // word: the ranking gives each a fixed weight, so that a whole-word match ranks above them.
    std::uint64_t open_prefix_phrases = 0;
    // Each phrase's own expression, "(COLUMNS : TOKENS)", by its index in `match`.
    std::vector<std::string> phrases;
};

// The FTS5 expression of the query, every token a quoted FTS5 string, unqualified terms limited
// to `default_fields`; none when the query can match nothing.
std::optional<Fts5Query> to_fts5_query(const BooleanQuery& query,
                                       std::span<const SearchField> default_fields);
std::optional<std::string> to_fts5_match(const BooleanQuery& query,
                                         std::span<const SearchField> default_fields);

}  // namespace kestu::library
