#pragma once

// The folder walk on its own: the names it collects, the path keys scans compare files by, the
// listers it asks (the system's, or a test's) and the walk itself. It knows nothing of a scan:
// the scanner hands it a lister and its cancel flag.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestu::library {

inline constexpr std::string_view kScannerLogTarget = "kestu_library::scanner";

// ---- Names and paths ----

// True when the last component's extension, lower-cased, is one of flac, opus, aiff, mp3, m4a,
// aac, ogg, wav, aif, ape, wma, wv. Only the name is looked at.
bool is_audio_file(const std::filesystem::path& path);
// True when the extension is "cue" in any letter case.
bool is_cue_file(const std::filesystem::path& path);

// The text two paths are compared by: empty and "." components dropped, so "/a//b", "/a/./b"
// and "/a/b/" all give "/a/b". Letter case counts; ".." is kept as it is.
std::string path_key(std::string_view path_text);

// A set of path keys held in one text with an open-addressed index: a scan keeps one key per
// file of the library, and a node per key cost more than the scan's other work on them.
class PathKeySet {
  public:
    // The key's index (in the order keys were first added) and whether it was added now.
    std::pair<std::size_t, bool> insert(std::string_view key);
    std::optional<std::size_t> find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear();
    // Room for `keys` keys of `bytes` bytes together.
    void reserve(std::size_t keys, std::size_t bytes);

  private:
    struct Entry {
        std::size_t hash;
        std::size_t offset;
        std::size_t length;
    };
    std::string_view key_at(const Entry& entry) const {
        return std::string_view(text_).substr(entry.offset, entry.length);
    }
    void rehash(std::size_t slot_count);

    std::string text_;
    std::vector<Entry> entries_;
    std::vector<std::size_t> slots_;  // an entry's index + 1; 0 is a free slot
};

// ---- Seams ----

// One entry of a folder listing.
struct DirectoryEntry {
    std::string name;  // exactly as the file system lists it
    // A folder, links followed. An entry whose metadata cannot be read counts as a file.
    bool is_folder = false;
    // Set when the lister looked at the file itself (links followed), as the system's lister
    // does for audio and CUE names: `modified` then holds its modification time in whole Unix
    // seconds (0 before 1970), or none when the look failed. Unset, the scan asks the system.
    bool looked = false;
    std::optional<std::int64_t> modified;
};

// One folder's listing, with the folder's identity (device and inode, links followed) that the
// walk's cycle guard compares.
struct DirectoryListing {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::vector<DirectoryEntry> entries;  // in listing order, without "." and ".."
    // Set when reading the listing failed part way: `entries` holds what was read before.
    std::optional<std::error_code> incomplete;
};

class DirectoryLister {
  public:
    virtual ~DirectoryLister() = default;
    // The folder's entries, or the system error of opening it.
    virtual std::expected<DirectoryListing, std::error_code> list(
        const std::filesystem::path& folder) const = 0;
};

// The file system's listing (opendir/readdir; a stat relative to the folder for links, unknown
// types and audio and CUE names, whose modification time the scan's change test then uses).
std::shared_ptr<const DirectoryLister> system_directory_lister();

namespace scan_detail {

namespace fs = std::filesystem;

// How system errors read in log lines and failure texts, the same form the metadata reader uses.
std::string io_error_text(std::error_code error);

// Whether the path is a folder, links followed.
bool is_folder(const std::string& path);

// One file the walk found: its text as the walk joined it ("/" between the folder and the name,
// as std::filesystem::path joins them) and what the lister saw of it.
struct WalkedFile {
    std::string text;
    bool looked = false;
    std::optional<std::int64_t> modified;
};

// What the walk found, before any of it becomes a path object.
struct WalkedFiles {
    std::vector<WalkedFile> audio;       // in walk order
    std::vector<WalkedFile> cue_sheets;  // in walk order
    std::vector<fs::path> unlisted_folders;
    bool cancelled = false;
};

// The walk itself, on path texts: a path object is made only for what leaves the scanner.
// With the system's lister (`lister` null) the tree is listed ahead on the pool; a lister of the
// caller's own is asked from this thread only, one folder at a time. `cancel_flag`, when given,
// is read at the start of every folder.
WalkedFiles walk_files(const std::shared_ptr<const DirectoryLister>& lister,
                       const std::atomic<bool>* cancel_flag, const fs::path& folder,
                       bool look_at_files);

}  // namespace scan_detail

}  // namespace kestu::library
