// libFuzzer target: the M3U reader on arbitrary file contents, and the entry paths it gives
// resolved against a folder. Built and run by scripts/fuzz.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "library/playlists/m3u.hpp"

namespace library = kestu::library;

namespace {

// The reader takes a path: the input goes into a memory file named through /proc.
int input_file() {
    static const int fd = memfd_create("fuzz_m3u", 0);
    if (fd < 0) {
        std::abort();
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = input_file();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const auto playlist = library::parse_m3u(path);
    if (!playlist) {
        return 0;
    }
    for (const auto& entry : playlist->entries) {
        if (entry.duration.has_value() != entry.title.has_value()) {
            std::abort();
        }
        // A folder that does not exist: the lexical path of resolution, no disk look-ups to speak
        // of.
        (void)library::resolve_m3u_entry_path("/nonexistent/fuzz", entry.path);
    }
    return 0;
}
