#pragma once

// What the player, queue and artwork routes share.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "remote/player_status.hpp"
#include "remote/transport/http.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

// {"data":RemotePlayerStatus}; a track path that is not UTF-8 is written with U+FFFD, as the
// library routes write it.
Response player_status_answer(const RemotePlayerStatus& status);

// ---- files a client names ----

// The real path of an existing file or folder: "." and ".." resolved, links followed.
std::optional<std::filesystem::path> canonical_plain_path(const std::string& path);

// True when `path` is `root` or lies inside it, whole components compared ('/' only).
bool is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `path` is or lies inside one of the folders.
bool under_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// Whether the text (made lexically normal) names a place inside a library root, as the roots are
// named or as they really are. Judged on the text alone: the file system is asked nothing about
// any other path, so no answer tells a client whether a file outside the roots exists.
bool names_root(const std::filesystem::path& named, const LibraryRoots& roots);

// The library root folders, read from the libraries when the state holds none (a folder that
// cannot be resolved is left out of the real ones). `refresh` reads them even when it holds some.
// None when the libraries cannot be read.
boost::asio::awaitable<std::optional<LibraryRoots>> library_roots(
    std::shared_ptr<RemoteState> state, bool refresh = false);

}  // namespace kestu::remote
