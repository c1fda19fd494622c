#include "library/metadata/local_artwork.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <bitset>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "library/metadata/tag_reader.hpp"

namespace kestu::library {

namespace {

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

// Only a file can be shown: a folder or a device that carries a cover's name is passed over, or
// it would be stored as the album's image and every later look at the album would fail.
bool is_file_through_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

constexpr std::size_t kCoverNameCount = std::size(kFolderCoverNames);

// Which names of the table the folder's listing holds, up to ASCII case: a file system that
// folds case finds those under either try. Unicode folding also takes the Kelvin sign to "k",
// so a listed name that holds it could be any of them. None when the folder cannot be listed
// (it may still be searchable).
std::optional<std::bitset<kCoverNameCount>> listed_cover_names(
    const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::bitset<kCoverNameCount> listed;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.find("\xE2\x84\xAA") != std::string_view::npos) {
            listed.set();
            break;
        }
        for (std::size_t i = 0; i < kCoverNameCount; ++i) {
            if (base::equals_ignoring_ascii_case(name, kFolderCoverNames[i])) {
                listed.set(i);
            }
        }
    }
    const bool complete = errno == 0 || listed.all();
    ::closedir(dir);
    if (!complete) {
        return std::nullopt;
    }
    return listed;
}

}  // namespace

std::optional<std::filesystem::path> find_folder_cover(const std::filesystem::path& folder) {
    // One listing says which names can be there at all; only those are looked up, in the
    // table's order, so the answer is what the 30 look-ups give, for one call to the system
    // where a folder without a cover took 30.
    const std::bitset<kCoverNameCount> possible =
        listed_cover_names(folder).value_or(std::bitset<kCoverNameCount>().set());
    for (std::size_t i = 0; i < kCoverNameCount; ++i) {
        if (!possible.test(i)) {
            continue;
        }
        const std::string_view name = kFolderCoverNames[i];
        std::filesystem::path as_written = folder / name;
        if (is_file_through_links(as_written)) {
            return as_written;
        }
        std::filesystem::path upper = folder / upper_ascii(name);
        if (is_file_through_links(upper)) {
            return upper;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> extract_embedded_cover(const std::filesystem::path& path) {
    const auto file = TagFile::open(path, false);
    if (!file) {
        return std::nullopt;
    }
    const std::optional<TagKind> tag = file->chosen_tag();
    if (!tag) {
        return std::nullopt;
    }
    return file->first_picture(*tag);
}

std::string_view cover_extension(const std::vector<std::uint8_t>& data) {
    const bool is_png = data.size() >= 4 && data[0] == 0x89 && data[1] == 0x50 && data[2] == 0x4E &&
                        data[3] == 0x47;
    return is_png ? "png" : "jpg";
}

}  // namespace kestu::library
