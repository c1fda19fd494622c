// The walk of a folder tree: the system's lister, path keys, and the walk that collects the audio
// files and CUE sheets.

#include "library/scanner/scan_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "base/hand_off.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "library/database/database_detail.hpp"

namespace kestu::library {

namespace fs = std::filesystem;
using namespace scan_detail;

namespace {

using base::HandOff;

constexpr std::array<std::string_view, 12> kAudioExtensions = {
    "flac", "opus", "aiff", "mp3", "m4a", "aac", "ogg", "wav", "aif", "ape", "wma", "wv"};

bool has_audio_extension(std::string_view name) {
    const std::string extension = base::lowercase_extension(name);
    return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) !=
           kAudioExtensions.end();
}

bool has_cue_extension(std::string_view name) { return base::lowercase_extension(name) == "cue"; }

bool cancelled(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// A name the walk collects: an audio file or a CUE sheet.
bool is_scanned_name(std::string_view name) {
    return has_audio_extension(name) || has_cue_extension(name);
}


// ---- The file system's lister ----

class SystemDirectoryLister final : public DirectoryLister {
  public:
    // `look_at_files`: look at the audio and CUE files for their times. A walk that has no
    // stored times to compare them with (an empty library, or one that only wants the paths)
    // looks only at links and unknown types.
    explicit SystemDirectoryLister(bool look_at_files) : look_at_files_(look_at_files) {}

    std::expected<DirectoryListing, std::error_code> list(const fs::path& folder) const override {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        const int fd = ::dirfd(dir);
        DirectoryListing listing;
        struct stat info {};
        if (::fstat(fd, &info) == 0) {
            listing.device = static_cast<std::uint64_t>(info.st_dev);
            listing.inode = static_cast<std::uint64_t>(info.st_ino);
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) {
                    listing.incomplete = std::error_code(errno, std::system_category());
                }
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            DirectoryEntry& listed =
                listing.entries.emplace_back(DirectoryEntry{std::string(name), false});
            // Links and unknown types are judged by what they point at; a failed look counts as
            // a file, so a broken link named like an audio file is still collected. The files
            // the scan will test are looked at here, relative to the open folder, so the change
            // test needs no look of its own.
            const bool linked = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
            if (entry->d_type == DT_DIR) {
                listed.is_folder = true;
            } else if (linked || (look_at_files_ && is_scanned_name(name))) {
                struct stat target {};
                const bool seen = ::fstatat(fd, entry->d_name, &target, 0) == 0;
                listed.is_folder = seen && S_ISDIR(target.st_mode);
                if (!listed.is_folder) {
                    listed.looked = true;
                    if (seen) {
                        listed.modified = std::max<std::int64_t>(target.st_mtim.tv_sec, 0);
                    }
                }
            }
        }
        ::closedir(dir);
        return listing;
    }

  private:
    bool look_at_files_;
};

}  // namespace

namespace scan_detail {

std::string io_error_text(std::error_code error) {
    return base::os_error_text(error);
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace scan_detail

// ---- Names and paths ----

std::pair<std::size_t, bool> PathKeySet::insert(std::string_view key) {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
        rehash(std::max<std::size_t>(64, slots_.size() * 2));
    }
    const std::size_t hash = std::hash<std::string_view>()(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t index = slots_[slot] - 1;
        if (entries_[index].hash == hash && key_at(entries_[index]) == key) {
            return {index, false};
        }
    }
    entries_.push_back(Entry{hash, text_.size(), key.size()});
    text_.append(key);
    slots_[slot] = entries_.size();
    return {entries_.size() - 1, true};
}

std::optional<std::size_t> PathKeySet::find(std::string_view key) const {
    if (slots_.empty()) {
        return std::nullopt;
    }
    const std::size_t hash = std::hash<std::string_view>()(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t index = slots_[slot] - 1;
        if (entries_[index].hash == hash && key_at(entries_[index]) == key) {
            return index;
        }
    }
    return std::nullopt;
}

void PathKeySet::clear() {
    text_.clear();
    entries_.clear();
    slots_.clear();
}

void PathKeySet::reserve(std::size_t keys, std::size_t bytes) {
    text_.reserve(bytes);
    entries_.reserve(keys);
    std::size_t slot_count = 64;
    while (slot_count < keys * 2) {
        slot_count *= 2;
    }
    if (slot_count > slots_.size()) {
        rehash(slot_count);
    }
}

void PathKeySet::rehash(std::size_t slot_count) {
    std::vector<std::size_t> slots(slot_count, 0);
    const std::size_t mask = slot_count - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = entries_[i].hash & mask;
        while (slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        slots[slot] = i + 1;
    }
    slots_ = std::move(slots);
}

bool is_audio_file(const fs::path& path) { return has_audio_extension(path.native()); }

bool is_cue_file(const fs::path& path) { return has_cue_extension(path.native()); }

std::string path_key(std::string_view path_text) {
    std::string key;
    key.reserve(path_text.size());
    const bool absolute = path_text.starts_with('/');
    if (absolute) {
        key.push_back('/');
    }
    base::for_each_component(path_text, [&](std::string_view component) {
        if (key.size() > (absolute ? 1U : 0U)) {
            key.push_back('/');
        }
        key.append(component);
    });
    return key;
}

std::shared_ptr<const DirectoryLister> system_directory_lister() {
    static const auto lister = std::make_shared<const SystemDirectoryLister>(true);
    return lister;
}

// ---- Folder walk ----

namespace {

struct IdentityHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& id) const {
        return std::hash<std::uint64_t>()(id.first * 0x9E3779B97F4A7C15ULL ^ id.second);
    }
};
using FolderIdentities = std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, IdentityHash>;

// A name joined to a folder's text as a path object joins it: one "/" unless the folder is empty
// or already ends in one.
std::string join_name(std::string_view folder, std::string_view name) {
    std::string text;
    text.reserve(folder.size() + 1 + name.size());
    text.append(folder);
    if (!text.empty() && text.back() != '/') {
        text.push_back('/');
    }
    text.append(name);
    return text;
}

// Hidden folders are not entered. The first byte decides: a name that is not UTF-8 cannot start
// with a lossy ".".
bool is_hidden_name(std::string_view name) {
    return name.starts_with('.');
}

// A folder listed ahead of the walk, on the pool, with the folders in it the walk would enter.
// On a large tree the listings (a system call for each file, to learn its time) cost most of the
// walk, and they are independent of each other; the walk itself then runs as before, in its own
// order, over what was listed. Whatever was not listed ahead (cut short by the cancel flag, or
// a real folder reached again through a link) the walk lists itself.
struct ListedAhead {
    std::optional<std::expected<DirectoryListing, std::error_code>> listing;
    // The folder entries the walk would enter (by their index in the listing), in listing order.
    std::vector<std::pair<std::size_t, std::unique_ptr<ListedAhead>>> folders;
};

class AheadLister {
  public:
    AheadLister(const std::atomic<bool>* cancel_flag, const DirectoryLister& lister)
        : cancel_flag_(cancel_flag), lister_(lister) {}

    std::unique_ptr<ListedAhead> list_tree(std::string root) {
        auto top = std::make_unique<ListedAhead>();
        list(std::move(root), *top);
        tasks_.wait();
        hand_off_.take();
        return top;
    }

  private:
    void list(std::string text, ListedAhead& node) {
        if (cancelled(cancel_flag_)) {
            return;
        }
        node.listing = lister_.list(fs::path(text));
        if (!*node.listing || !claim(node.listing->value())) {
            return;  // a folder listed already below another path: the walk decides
        }
        const std::vector<DirectoryEntry>& entries = node.listing->value().entries;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].is_folder && !is_hidden_name(entries[i].name)) {
                node.folders.emplace_back(i, std::make_unique<ListedAhead>());
            }
        }
        for (auto& [index, below] : node.folders) {
            tasks_.run([this, text = join_name(text, entries[index].name), below = below.get()] {
                list(text, *below);
                hand_off_.done();
            });
        }
    }

    bool claim(const DirectoryListing& listing) {
        const std::lock_guard lock(mutex_);
        return claimed_.emplace(listing.device, listing.inode).second;
    }

    const std::atomic<bool>* cancel_flag_;
    const DirectoryLister& lister_;
    tbb::task_group tasks_;
    HandOff hand_off_;
    std::mutex mutex_;
    FolderIdentities claimed_;
};

}  // namespace

namespace scan_detail {


WalkedFiles walk_files(const std::shared_ptr<const DirectoryLister>& own_lister,
                       const std::atomic<bool>* cancel_flag, const fs::path& folder,
                       bool look_at_files) {
    static const auto lister_without_looks = std::make_shared<const SystemDirectoryLister>(false);
    const std::shared_ptr<const DirectoryLister> lister =
        own_lister      ? own_lister
        : look_at_files ? system_directory_lister()
                        : lister_without_looks;
    std::unique_ptr<ListedAhead> ahead;
    if (!own_lister) {
        ahead = AheadLister(cancel_flag, *lister).list_tree(folder.native());
    }

    struct Frame {
        std::string folder;
        std::vector<DirectoryEntry> entries;
        std::size_t next = 0;
        ListedAhead* ahead = nullptr;  // what was listed ahead below this folder, if anything
        std::size_t next_ahead = 0;
    };

    WalkedFiles walked;
    FolderIdentities walked_folders;
    // An explicit stack in place of recursion: a deep tree cannot exhaust the thread's stack.
    std::vector<Frame> stack;

    const auto enter = [&](std::string text, ListedAhead* listed) {
        if (cancelled(cancel_flag)) {
            walked.cancelled = true;
            return;
        }
        fs::path path(text);
        auto listing = listed && listed->listing ? std::move(*listed->listing) : lister->list(path);
        if (listed && !listed->listing) {
            listed = nullptr;  // listed here: nothing below it was listed ahead either
        }
        if (!listing) {
            KLOG_WARN(kScannerLogTarget, "Failed to read directory {}: {}", path_text(path),
                      io_error_text(listing.error()));
            walked.unlisted_folders.push_back(std::move(path));
            return;
        }
        // A folder reached a second time (through a link) is not walked again, so a link to an
        // ancestor ends the descent there.
        if (!walked_folders.emplace(listing->device, listing->inode).second) {
            KLOG_DEBUG(kScannerLogTarget, "Skipping {}: its folder was walked already",
                       path_text(path));
            return;
        }
        if (listing->incomplete) {
            KLOG_WARN(kScannerLogTarget, "Failed to read directory {}: {}", path_text(path),
                      io_error_text(*listing->incomplete));
            walked.unlisted_folders.push_back(std::move(path));
        }
        stack.push_back(Frame{std::move(text), std::move(listing->entries), 0, listed});
    };

    enter(folder.native(), ahead.get());
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t index = top.next++;
        DirectoryEntry& entry = top.entries[index];
        std::string text = join_name(top.folder, entry.name);
        if (entry.is_folder) {
            if (!is_hidden_name(entry.name)) {
                ListedAhead* below = nullptr;
                if (top.ahead != nullptr && top.next_ahead < top.ahead->folders.size() &&
                    top.ahead->folders[top.next_ahead].first == index) {
                    below = top.ahead->folders[top.next_ahead++].second.get();
                }
                enter(std::move(text), below);  // may move `top`: nothing of it is used after
            }
            continue;
        }
        if (has_cue_extension(entry.name)) {
            walked.cue_sheets.push_back(WalkedFile{std::move(text), entry.looked, entry.modified});
        } else if (has_audio_extension(entry.name)) {
            walked.audio.push_back(WalkedFile{std::move(text), entry.looked, entry.modified});
        }
    }
    return walked;
}

}  // namespace scan_detail

}  // namespace kestu::library
