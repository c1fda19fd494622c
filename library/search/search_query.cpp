/*
 * Turns the text a user types into an FTS5 MATCH expression in two steps. The parser walks the
 * text once by recursive descent and builds a tree of clauses, each required, optional or
 * excluded; its leaves are text terms, already split into tokens, and integer terms. The writer
 * then renders that tree as a string, in which each term becomes one bracketed phrase with its
 * columns. A last pass takes out the marks that the writer left on the prefixes of unfinished
 * words and records their phrase numbers. A malformed query is an error with a byte position,
 * while a query that can match nothing gives no expression.
 */
#include "library/search/search_query.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/enum_names.hpp"
#include "library/search/search_tokenizer.hpp"

namespace kestu::library {

namespace {

// Indexed by the numeric value of SearchField, in both directions, so the order here must follow
// the enum. The names also go into the MATCH expression as column names, so they must equal the
// columns of the docs table.
constexpr std::array<std::string_view, search_field_count> field_names = {
    "doc_type",         "id",          "track_title", "track_artist", "track_album",
    "track_genre",      "track_path",  "album_title", "album_artist", "artist_name",
    "artist_sort_name", "folder_path", "folder_name",
};

// Groups are parsed by recursion, so this bounds the stack a query can use: 32 nested "(" are
// accepted and the 33rd is an error.
constexpr int max_group_depth = 32;

constexpr base::EnumName<QueryErrorKind> query_error_texts[] = {
    {QueryErrorKind::unterminated_phrase, "unterminated phrase"},
    {QueryErrorKind::unbalanced_parenthesis, "unbalanced parenthesis"},
    {QueryErrorKind::empty_field_value, "field without a value"},
    {QueryErrorKind::not_an_integer, "field value is not an integer"},
    {QueryErrorKind::field_not_indexed, "field is not searchable"},
    {QueryErrorKind::dangling_operator, "operator without an operand"},
    {QueryErrorKind::too_deep, "groups nested too deeply"},
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Characters that end a word (besides the end of the text).
bool ends_word(char c) {
    return is_blank(c) || c == '(' || c == ')' || c == '"';
}

// The colon is an index into the text after its escapes are resolved, not into the source: a\:b:c
// gives the text "a:b:c" with colon 3, as the escaped one is passed over.
struct Word {
    std::string text;                       // escapes resolved, trailing "*" removed
    std::size_t colon = std::string::npos;  // the first ":" that was not escaped
    bool prefix = false;
};

enum class Operator { op_and, op_or, op_not };

// Marks the phrase of an open word's prefix inside a written expression; no token holds it.
constexpr char open_prefix_mark = '\x01';

// The least characters of an open word's last token that widen it to a prefix: a single letter
// would match a large share of the library on every key press.
constexpr std::size_t open_prefix_min_chars = 2;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long, is
// one character and stays below the minimum for widening.
std::size_t count_chars(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// The methods share one cursor, pos_, which moves forward and is not reset, so a parser serves one
// parse. The field and the depth go down as arguments instead: when a group ends, the field of the
// text around it applies again. The text is held as a view and must outlive the parser.
class Parser {
  public:
    Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

    std::expected<BooleanQuery, QueryError> parse() {
        return parse_sequence(std::nullopt, 0, std::string::npos);
    }

  private:
    std::unexpected<QueryError> fail(QueryErrorKind kind, std::size_t position) const {
        return std::unexpected(QueryError{kind, position});
    }

    bool at_end() const { return pos_ >= text_.size(); }

    void skip_blanks() {
        while (!at_end() && is_blank(text_[pos_])) {
            ++pos_;
        }
    }

    // An operator is the bare upper-case word, standing alone.
    std::optional<Operator> peek_operator() const {
        constexpr std::array<std::pair<std::string_view, Operator>, 3> operators = {{
            {"AND", Operator::op_and},
            {"OR", Operator::op_or},
            {"NOT", Operator::op_not},
        }};
        const std::string_view rest = text_.substr(pos_);
        for (const auto& [name, op] : operators) {
            // The character after the name must end a word, so "ANDY" and "AND:" are ordinary
            // words while "AND(" is an operator. An escape keeps the word itself searchable: \AND
            // starts with a backslash and doesn't match here.
            if (rest.starts_with(name) &&
                (rest.size() == name.size() || ends_word(rest[name.size()]))) {
                return op;
            }
        }
        return std::nullopt;
    }

    // `open` is the position of the "(" that began this group, npos for the whole text.
    std::expected<BooleanQuery, QueryError> parse_sequence(std::optional<SearchField> field,
                                                           int depth, std::size_t open) {
        // Operands are kept in one flat list without precedence: AND changes the clauses directly
        // beside it, and OR leaves its operands optional, as plain juxtaposition does. So "a OR b
        // AND c" makes b and c required and a optional.
        BooleanQuery query;
        bool have_left = false;  // an operand since the start or the last AND/OR
        bool pending_and = false;
        bool pending_or = false;
        bool pending_not = false;
        std::size_t operator_pos = 0;
        std::size_t left_clause = std::string::npos;  // the clause the previous operand made
        for (;;) {
            skip_blanks();
            if (at_end()) {
                if (open != std::string::npos) {
                    return fail(QueryErrorKind::unbalanced_parenthesis, open);
                }
                break;
            }
            // The ")" is left unread, because parse_group steps over it once this returns.
            if (text_[pos_] == ')') {
                if (open == std::string::npos) {
                    return fail(QueryErrorKind::unbalanced_parenthesis, pos_);
                }
                break;
            }
            if (const auto op = peek_operator()) {
                const bool binary = *op != Operator::op_not;
                // AND and OR need an operand on their left and no operator still waiting, so "AND
                // a" and "a OR AND b" fail. NOT may open a sequence or follow AND or OR, as in "a
                // AND NOT b", but not another NOT.
                if (binary ? (!have_left || pending_and || pending_or || pending_not)
                           : pending_not) {
                    return fail(QueryErrorKind::dangling_operator, pos_);
                }
                operator_pos = pos_;
                pos_ += *op == Operator::op_or ? 2 : 3;
                if (*op == Operator::op_and) {
                    pending_and = true;
                } else if (*op == Operator::op_or) {
                    pending_or = true;
                } else {
                    pending_not = true;
                }
                continue;
            }

            Occur occur = Occur::should;
            const char c = text_[pos_];
            // A sign counts when something follows it directly; before a blank, a ")" or the end
            // of the text it is read as a word of its own. As operators were looked for before the
            // sign, "+AND" searches for the word AND.
            if ((c == '+' || c == '-') && pos_ + 1 < text_.size() && !is_blank(text_[pos_ + 1]) &&
                text_[pos_ + 1] != ')') {
                occur = c == '+' ? Occur::must : Occur::must_not;
                ++pos_;
            }
            auto leaf = parse_leaf(field, depth);
            if (!leaf) {
                return std::unexpected(leaf.error());
            }
            // NOT overrides the sign, so "NOT +a" excludes a, and "NOT -a" excludes it too: the
            // two don't cancel out.
            if (pending_not) {
                occur = Occur::must_not;
            }
            // AND reaches back to raise its left operand from optional to required, and leaves an
            // excluded one as it is: "-a AND b" excludes a and requires b. In "a AND b AND c" b is
            // already required when the second AND is applied.
            if (pending_and) {
                if (left_clause != std::string::npos &&
                    query.clauses[left_clause].occur == Occur::should) {
                    query.clauses[left_clause].occur = Occur::must;
                }
                if (occur == Occur::should) {
                    occur = Occur::must;
                }
            }
            pending_and = pending_or = pending_not = false;
            // An operand that analysed to nothing still counts as one, so an AND after it isn't
            // dangling. It has no clause, though, and left_clause stays npos so that this AND
            // doesn't change some earlier clause.
            have_left = true;
            left_clause = std::string::npos;
            if (*leaf) {
                left_clause = query.clauses.size();
                query.clauses.push_back(QueryClause{occur, std::move(**leaf)});
            }
        }
        // Reached at the end of the text and at a ")" alike, so "(a AND)" fails too. The position
        // is that of the last operator read: the NOT in "a AND NOT".
        if (pending_and || pending_or || pending_not) {
            return fail(QueryErrorKind::dangling_operator, operator_pos);
        }
        return query;
    }

    // None when the leaf analyses to nothing.
    std::expected<std::optional<QueryNode>, QueryError> parse_leaf(std::optional<SearchField> field,
                                                                   int depth) {
        const char c = text_[pos_];
        if (c == '(') {
            return parse_group(field, depth);
        }
        if (c == '"') {
            return parse_phrase(field);
        }
        const std::size_t start = pos_;
        Word word = scan_word();
        if (word.colon != std::string::npos) {
            // A name that is no field isn't an error: the word is then searched as text, with its
            // colon, in the field of the group around it. A named field replaces that outer field
            // for its own value.
            if (const auto named =
                    search_field_by_name(std::string_view(word.text).substr(0, word.colon))) {
                if (word.colon + 1 == word.text.size() && !word.prefix) {
                    // The value follows the colon directly: a phrase or a group.
                    if (!at_end() && text_[pos_] == '"') {
                        return parse_phrase(*named);
                    }
                    if (!at_end() && text_[pos_] == '(') {
                        return parse_group(*named, depth);
                    }
                    return fail(QueryErrorKind::empty_field_value, start);
                }
                // Errors in the value are reported at the start of the word, which is where its
                // field name begins.
                return open_if_last(make_term(*named,
                                              std::string_view(word.text).substr(word.colon + 1),
                                              word.prefix, start));
            }
        }
        return open_if_last(make_term(field, word.text, word.prefix, start));
    }

    // A word that ends the text is still being typed.
    std::expected<std::optional<QueryNode>, QueryError> open_if_last(
        std::expected<std::optional<QueryNode>, QueryError> term) const {
        // At the end means right at it: after "abba " with a trailing blank the word is finished
        // and matches whole. Phrases in quotes don't pass through here, so they aren't widened.
        // Errors and empty leaves go through unchanged.
        if (!options_.open_last_word || !at_end() || !term || !*term) {
            return term;
        }
        // Integer terms are skipped, and so are words with their own "*". Reading the last token
        // is valid because make_term returns no text term without tokens.
        if (auto* text = std::get_if<TextTerm>(&(*term)->value);
            text != nullptr && !text->prefix &&
            count_chars(text->tokens.back()) >= open_prefix_min_chars) {
            text->open = true;
        }
        return term;
    }

    std::expected<std::optional<QueryNode>, QueryError> parse_group(
        std::optional<SearchField> field, int depth) {
        const std::size_t open = pos_;
        if (depth + 1 > max_group_depth) {
            return fail(QueryErrorKind::too_deep, open);
        }
        ++pos_;
        auto group = parse_sequence(field, depth + 1, open);
        if (!group) {
            return std::unexpected(group.error());
        }
        // parse_sequence succeeds inside a group only when it stops at a ")", so the cursor is
        // known to be on it here.
        ++pos_;  // the ")" that ended the group
        if (group->clauses.empty()) {
            return std::optional<QueryNode>{};
        }
        return std::optional<QueryNode>{QueryNode{std::move(*group)}};
    }

    std::expected<std::optional<QueryNode>, QueryError> parse_phrase(
        std::optional<SearchField> field) {
        const std::size_t open = pos_;
        ++pos_;
        std::string content;
        for (;;) {
            if (at_end()) {
                return fail(QueryErrorKind::unterminated_phrase, open);
            }
            const char c = text_[pos_++];
            if (c == '"') {
                break;
            }
            // A backslash takes the next character as it is, which lets a phrase hold a quote. As
            // the last byte of the text it is kept itself, and the phrase then fails as
            // unterminated.
            if (c == '\\' && !at_end()) {
                content.push_back(text_[pos_++]);
            } else {
                content.push_back(c);
            }
        }
        bool prefix = false;
        if (!at_end() && text_[pos_] == '*') {
            prefix = true;
            ++pos_;
        }
        return make_term(field, content, prefix, open);
    }

    // Callers come here on a character that doesn't end a word, so at least one byte is read and
    // the loop in parse_sequence moves on. An escaped blank, quote or parenthesis becomes part of
    // the word.
    Word scan_word() {
        Word word;
        bool last_was_star = false;
        while (!at_end() && !ends_word(text_[pos_])) {
            const char c = text_[pos_++];
            last_was_star = false;
            if (c == '\\' && !at_end()) {
                word.text.push_back(text_[pos_++]);
                continue;
            }
            if (c == ':' && word.colon == std::string::npos) {
                word.colon = word.text.size();
            }
            last_was_star = c == '*';
            word.text.push_back(c);
        }
        // Just one star is removed: "ab**" becomes the prefix "ab*", while the escaped star of
        // "ab\*" stays in the text and makes no prefix.
        if (last_was_star) {
            word.prefix = true;
            word.text.pop_back();
        }
        return word;
    }

    std::expected<std::optional<QueryNode>, QueryError> make_term(std::optional<SearchField> field,
                                                                  std::string_view value,
                                                                  bool prefix,
                                                                  std::size_t position) const {
        if (field == SearchField::doc_type || field == SearchField::id) {
            std::int64_t number = 0;
            const char* first = value.data();
            const char* last = value.data() + value.size();
            if (!value.empty() && *first == '+') {
                ++first;  // from_chars takes a minus sign only
            }
            const auto [end, error] = std::from_chars(first, last, number);
            // The whole value must be a number that fits 64 bits: "id:+7" gives 7, while "id:12a"
            // stops before its end and a number too large sets the error. A negative number is
            // accepted here and dropped when the expression is written.
            if (prefix || value.empty() || error != std::errc{} || end != last) {
                return fail(QueryErrorKind::not_an_integer, position);
            }
            return std::optional<QueryNode>{QueryNode{IntegerTerm{*field, number}}};
        }
        // The docs table declares this column UNINDEXED, so a term on it is refused here, before
        // its value is analysed.
        if (field == SearchField::folder_path) {
            return fail(QueryErrorKind::field_not_indexed, position);
        }
        auto tokens = analyse_words(value);
        if (tokens.empty()) {
            return std::optional<QueryNode>{};
        }
        return std::optional<QueryNode>{QueryNode{TextTerm{field, std::move(tokens), prefix}}};
    }

    std::string_view text_;
    ParseOptions options_;
    std::size_t pos_ = 0;
};

// Within an FTS5 string a quote is written twice.
void append_fts5_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// Each write gives an expression that can be put beside any operator, since terms and combinations
// are bracketed, or nothing when the node can match no row. What nothing means is up to the clause
// that holds the node.
class MatchWriter {
  public:
    explicit MatchWriter(std::span<const SearchField> defaults) : defaults_(defaults) {}

    std::optional<std::string> write(const QueryNode& node, bool excluded = false) const {
        return std::visit([&](const auto& value) { return write(value, excluded); }, node.value);
    }

    // An open word matches whole, or by its start with the phrase marked.
    std::optional<std::string> write(const TextTerm& term, bool excluded) const {
        // Under an exclusion an open word is written whole: with "abba NOT li" still being typed,
        // a prefix would drop every row that has a word starting with "li".
        if (!term.open || excluded) {
            return write_term(term, term.prefix, false);
        }
        auto whole = write_term(term, false, false);
        if (!whole) {
            return whole;
        }
        // The second call can't come back empty: that happens only for a term without a field when
        // there are no default columns, and the first call has ruled it out.
        return fmt::format("({} OR {})", *whole, *write_term(term, true, true));
    }

    std::optional<std::string> write_term(const TextTerm& term, bool prefix, bool marked) const {
        std::string out = "(";
        // The mark stands before the term's own " : ", so that to_fts5_query, on meeting it, has
        // counted exactly the phrases before this one.
        if (marked) {
            out.push_back(open_prefix_mark);
        }
        if (term.field) {
            out.append(search_field_name(*term.field));
        } else {
            if (defaults_.empty()) {
                return std::nullopt;
            }
            out.push_back('{');
            for (std::size_t k = 0; k < defaults_.size(); ++k) {
                if (k > 0) {
                    out.push_back(' ');
                }
                out.append(search_field_name(defaults_[k]));
            }
            out.push_back('}');
        }
        out.append(" : ");
        for (std::size_t k = 0; k < term.tokens.size(); ++k) {
            if (k > 0) {
                out.append(" + ");
            }
            append_fts5_string(out, term.tokens[k]);
        }
        if (prefix) {
            out.append(" *");
        }
        out.push_back(')');
        return out;
    }

    std::optional<std::string> write(const IntegerTerm& term, bool) const {
        if (term.value < 0) {
            return std::nullopt;  // the index holds no negative values
        }
        return fmt::format("({} : \"{}\")", search_field_name(term.field), term.value);
    }

    std::optional<std::string> write(const BooleanQuery& query, bool within_excluded) const {
        std::vector<std::string> required;
        std::vector<std::string> optional;
        std::vector<std::string> excluded;
        for (const QueryClause& clause : query.clauses) {
            // The exclusion is passed down to every level below it, so an open word deep inside an
            // excluded group is written whole as well.
            auto written = write(clause.node, within_excluded || clause.occur == Occur::must_not);
            if (!written) {
                // A required clause that can't match empties the whole query. An optional or
                // excluded one is left out, as it would add or remove no rows.
                if (clause.occur == Occur::must) {
                    return std::nullopt;
                }
                continue;
            }
            switch (clause.occur) {
                case Occur::must:
                    required.push_back(std::move(*written));
                    break;
                case Occur::should:
                    optional.push_back(std::move(*written));
                    break;
                case Occur::must_not:
                    excluded.push_back(std::move(*written));
                    break;
            }
        }
        std::string positive;
        if (!required.empty()) {
            positive = join(required, " AND ");
            if (!optional.empty()) {
                // Matches what the required clauses match; the optional ones add to the rank.
                optional.insert(optional.begin(), required.front());
                positive = fmt::format("({} AND {})", positive, join(optional, " OR "));
            }
        } else if (!optional.empty()) {
            positive = join(optional, " OR ");
        } else {
            // FTS5's NOT needs a left side to take rows from, so a query of exclusions alone
            // matches nothing.
            return std::nullopt;
        }
        if (excluded.empty()) {
            return positive;
        }
        return fmt::format("({} NOT {})", positive, join(excluded, " OR "));
    }

  private:
    // Several parts are bracketed because FTS5 binds NOT tighter than AND, and AND tighter than
    // OR: without the brackets, A NOT B OR C would bring in the rows of C instead of excluding
    // them.
    static std::string join(const std::vector<std::string>& parts, std::string_view op) {
        if (parts.size() == 1) {
            return parts.front();
        }
        std::string out = "(";
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (k > 0) {
                out.append(op);
            }
            out.append(parts[k]);
        }
        out.push_back(')');
        return out;
    }

    std::span<const SearchField> defaults_;
};

}  // namespace

std::string_view search_field_name(SearchField field) {
    return field_names[static_cast<std::size_t>(field)];
}

std::optional<SearchField> search_field_by_name(std::string_view name) {
    // The comparison is exact, so a field name in another case is not recognised.
    for (std::size_t k = 0; k < field_names.size(); ++k) {
        if (field_names[k] == name) {
            return static_cast<SearchField>(k);
        }
    }
    return std::nullopt;
}

std::string QueryError::text() const {
    return fmt::format("{} at byte {}", base::enum_name(query_error_texts, kind, ""), position);
}

std::expected<BooleanQuery, QueryError> parse_search_query(std::string_view text,
                                                           ParseOptions options) {
    return Parser(text, options).parse();
}

std::optional<Fts5Query> to_fts5_query(const BooleanQuery& query,
                                       std::span<const SearchField> default_fields) {
    auto written = MatchWriter(default_fields).write(query, false);
    if (!written) {
        return std::nullopt;
    }
    // Every phrase is written as "(COLUMNS : TOKENS)", and tokens hold only letters and digits,
    // so a phrase's index is the number of " : " before it.
    Fts5Query out;
    out.match.reserve(written->size());
    std::size_t phrase = 0;
    for (std::size_t k = 0; k < written->size(); ++k) {
        const char c = (*written)[k];
        // The mark is dropped from the output even when its phrase is past the 64 that the mask
        // can hold; such a phrase just isn't flagged. For an open "li" in track_title, the whole
        // word is phrase 0 and its prefix phrase 1, so bit 1 is set and the mask is 2.
        if (c == open_prefix_mark) {
            if (phrase < 64) {
                out.open_prefix_phrases |= std::uint64_t{1} << phrase;
            }
            continue;
        }
        if (c == ':' && k > 0 && (*written)[k - 1] == ' ') {
            ++phrase;
        }
        out.match.push_back(c);
    }
    // Column lists hold no parentheses and tokens no closing one.
    for (std::size_t at = out.match.find(" : "); at != std::string::npos;
         at = out.match.find(" : ", at + 3)) {
        const std::size_t open = out.match.rfind('(', at);
        const std::size_t close = out.match.find(')', at);
        out.phrases.push_back(out.match.substr(open, close + 1 - open));
    }
    return out;
}

std::optional<std::string> to_fts5_match(const BooleanQuery& query,
                                         std::span<const SearchField> default_fields) {
    auto written = to_fts5_query(query, default_fields);
    if (!written) {
        return std::nullopt;
    }
    return std::move(written->match);
}

}  // namespace kestu::library
