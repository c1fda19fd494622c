#include "library/metadata/local_artwork.hpp"

#include <sys/stat.h>

#include <string>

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

bool exists_through_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_folder_cover(const std::filesystem::path& folder) {
    for (const std::string_view name : kFolderCoverNames) {
        std::filesystem::path as_written = folder / name;
        if (exists_through_links(as_written)) {
            return as_written;
        }
        std::filesystem::path upper = folder / upper_ascii(name);
        if (exists_through_links(upper)) {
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
