// The folder tree: the folders that hold tracks, built from the stored track paths and the
// libraries' root folders, each with the number of tracks in it and below it.
//
// Folders are kept in one map sorted by text, so the folders below P are the contiguous range
// of texts that begin with P + "/" (every such text sorts between P + "/" and P + "0", "0"
// following "/" in byte order). Each level therefore reads only its own subtree.

#include "library/database/folder_tree.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "library/database/database.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace sqlite = base::sqlite;

namespace {

// Folder text to the number of track rows directly in it (0 for folders entered only because
// they enclose counted ones).
using CountMap = std::map<std::string, std::uint32_t, std::less<>>;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// The texts of the map that lie below `folder`: those beginning with folder + "/".
auto subtree(const CountMap& counts, const std::string& folder) {
    const std::string low = folder + '/';
    const std::string high = folder + char('/' + 1);
    return std::make_pair(counts.lower_bound(low), counts.lower_bound(high));
}

// The folder's own count plus the counts of every folder below it.
std::uint32_t total_of(const CountMap& counts, const std::string& folder) {
    std::uint32_t total = 0;
    if (const auto own = counts.find(folder); own != counts.end()) {
        total = own->second;
    }
    const auto [begin, end] = subtree(counts, folder);
    for (auto it = begin; it != end; ++it) {
        total = saturating_add(total, it->second);
    }
    return total;
}

// ---- The children's sort key: the name under the full Unicode lower-case mapping ----

locale_t utf8_locale() {
    // Leaked on purpose: it serves every later call and the process's exit needs no cleanup.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// The code point at `at` and its length; an ill-formed byte stands for itself with length 1
// (marked by the value -1) so that the key keeps it unchanged.
std::pair<std::int32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t length = 0;
    std::int32_t value = 0;
    std::int32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return {-1, 1};
    }
    if (at + length > text.size()) {
        return {-1, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[at + i]);
        if ((b & 0xC0) != 0x80) {
            return {-1, 1};
        }
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {-1, 1};
    }
    return {value, length};
}

// Without the C.UTF-8 locale (a stripped-down system) only ASCII letters change case.
bool is_letter(std::int32_t c) {
    if (c < 0) {
        return false;
    }
    if (utf8_locale() == static_cast<locale_t>(0)) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return ::iswalpha_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

std::uint32_t lower_code_point(std::int32_t c) {
    if (utf8_locale() == static_cast<locale_t>(0)) {
        return static_cast<std::uint32_t>(c);
    }
    return static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

// The simple mappings of the C library, plus the two full mappings that differ from them:
// U+0130 becomes "i" with a combining dot above, and a capital sigma that ends a word becomes
// the final sigma.
std::string lower_case_key(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    std::int32_t previous = -1;
    for (std::size_t at = 0; at < name.size();) {
        const auto [c, length] = decode(name, at);
        if (c < 0) {
            key.push_back(name[at]);
        } else if (c == 0x130) {
            key.append("i\xCC\x87");
        } else if (c == 0x3A3) {
            const bool next_is_letter =
                at + length < name.size() && is_letter(decode(name, at + length).first);
            base::append_utf8(key, is_letter(previous) && !next_is_letter ? 0x3C2 : 0x3C3);
        } else if (c < 0x80) {
            key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        } else {
            base::append_utf8(key, lower_code_point(c));
        }
        previous = c;
        at += length;
    }
    return key;
}

// ---- Building ----

// The children of `folder`, each with its own children, sorted by their lower-cased names.
std::vector<FolderNode> build_folder_node(const std::string& folder, const CountMap& counts) {
    // The child paths, taken from the stored texts themselves: the text up to the end of the
    // first component below `folder`.
    std::vector<std::string> child_paths;
    const auto [begin, end] = subtree(counts, folder);
    for (auto it = begin; it != end; ++it) {
        const std::string& text = it->first;
        std::size_t start = folder.size();
        while (start < text.size() && text[start] == '/') {
            ++start;
        }
        if (start == text.size()) {
            continue;
        }
        const std::size_t slash = text.find('/', start);
        std::string child = slash == std::string::npos ? text : text.substr(0, slash);
        child_paths.push_back(std::move(child));
    }
    // Duplicates merge. A child's texts need not be adjacent ("/a/b-c" sorts between "/a/b"
    // and "/a/b/c"), so sort before dropping repeats.
    std::sort(child_paths.begin(), child_paths.end());
    child_paths.erase(std::unique(child_paths.begin(), child_paths.end()), child_paths.end());

    std::vector<std::pair<std::string, FolderNode>> keyed;
    keyed.reserve(child_paths.size());
    for (std::string& child : child_paths) {
        FolderNode node;
        node.name = file_name_of_path(child).value_or(std::string());
        node.track_count = total_of(counts, child);
        node.children = build_folder_node(child, counts);
        node.path = std::move(child);
        std::string key = lower_case_key(node.name);
        keyed.emplace_back(std::move(key), std::move(node));
    }
    return detail::values_in_key_order(std::move(keyed));
}

// ---- Reading the JSON form ----

template <class T>
using JsonResult = std::expected<T, json::Error>;

JsonResult<FolderNode> read_node(json::Value value);

JsonResult<std::vector<FolderNode>> read_nodes(json::Value value) {
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<FolderNode> nodes;
    nodes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto node = read_node(value[i]);
        KESTU_TRY(node);
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

JsonResult<FolderNode> read_node(json::Value value) {
    auto object = json::ObjectReader::open(value, "struct FolderNode");
    KESTU_TRY(object);
    FolderNode node;
    auto path = object->required<std::string>("path");
    KESTU_TRY(path);
    auto name = object->required<std::string>("name");
    KESTU_TRY(name);
    auto track_count = object->required<std::uint32_t>("track_count");
    KESTU_TRY(track_count);
    const auto children_value = value.find("children");
    if (!children_value) {
        return std::unexpected(json::missing_field(value, "children"));
    }
    if (value.duplicate("children")) {
        return std::unexpected(json::duplicate_field(value, "children"));
    }
    auto children = read_nodes(*children_value);
    KESTU_TRY(children);
    node.path = std::move(*path);
    node.name = std::move(*name);
    node.track_count = *track_count;
    node.children = std::move(*children);
    return node;
}

}  // namespace

DbResult<std::vector<FolderNode>> Database::get_folder_tree() {
    auto libraries = get_libraries();
    KESTU_TRY(libraries);
    std::unordered_set<std::string> roots;
    for (const Library& library : *libraries) {
        for (const auto& path : library.paths) {
            roots.insert(trim_trailing_separators(path));
        }
    }
    auto is_root = [&](std::string_view folder) {
        return !roots.empty() && roots.contains(trim_trailing_separators(folder));
    };

    CountMap counts;
    auto statement = connection_.prepare("SELECT path FROM tracks");
    KESTU_TRY(statement);
    KESTU_TRY(detail::for_each_row(*statement, [&](const sqlite::Row& row) -> DbResult<void> {
        auto path = row.get<std::string>(0);
        KESTU_TRY(path);
        if (auto parent = folder_of_path(*path)) {
            auto& count = counts[std::move(*parent)];
            count = saturating_add(count, 1);
        }
        return {};
    }));

    // Join every counted folder to its library root, or under no root up to the first folder
    // below "/", through entries for the folders between.
    std::vector<std::string> counted;
    counted.reserve(counts.size());
    for (const auto& [folder, count] : counts) {
        counted.push_back(folder);
    }
    for (const std::string& folder : counted) {
        if (is_root(folder)) {
            continue;
        }
        std::optional<std::string> above = folder_of_path(folder);
        while (above && !above->empty() && *above != "/") {
            counts.try_emplace(*above, 0);
            if (is_root(*above)) {
                break;
            }
            above = folder_of_path(*above);
        }
    }

    // Top-level folders: each text not below one already chosen, in byte order. The texts below
    // a chosen one form its subtree range, which is marked as it is chosen.
    std::vector<std::string> chosen;
    std::unordered_set<std::string_view> below_chosen;
    for (const auto& [folder, count] : counts) {
        if (below_chosen.contains(folder)) {
            continue;
        }
        chosen.push_back(folder);
        const auto [begin, end] = subtree(counts, folder);
        for (auto it = begin; it != end; ++it) {
            below_chosen.insert(it->first);
        }
    }
    std::vector<FolderNode> tops;
    for (const std::string& top : chosen) {
        const std::uint32_t total = total_of(counts, top);
        if (total == 0) {
            continue;  // "/" or another folder that only encloses others
        }
        FolderNode node;
        node.path = top;
        node.name = file_name_of_path(top).value_or(top);
        node.track_count = total;
        node.children = build_folder_node(top, counts);
        tops.push_back(std::move(node));
    }
    return tops;
}

std::expected<std::vector<FolderNode>, json::Error> parse_folder_tree(std::string_view text) {
    auto document = json::parse(text);
    KESTU_TRY(document);
    return read_nodes(document->root());
}

}  // namespace kestu::library
