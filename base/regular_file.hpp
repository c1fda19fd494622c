#pragma once

// Opening a file that a caller named: only regular files, and never a wait. Opening a FIFO waits
// for its other end and a device reads or swallows without end, so a command that opened one on
// the window's thread would freeze the window.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestu::base {

// An open descriptor, closed when the owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release();
    // Closes now and answers close's errno (0 when it closed cleanly): a write can fail only here.
    int close();

private:
    int fd_ = -1;
};

// Why a named file could not be opened, read or written.
struct FileError {
    int os_error = 0;  // errno; 0 when the path names something other than a regular file
    // The system's text for the error ("Permission denied"), or "not a regular file".
    std::string text() const;
    bool not_regular() const { return os_error == 0; }
};

enum class OpenFor {
    reading,
    replacing,  // written from the start: created with `mode` when missing, else truncated
};

// Opens `path` without waiting for another end and refuses whatever is not a regular file
// (folders answer EISDIR). The descriptor that comes back blocks as usual.
std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path,
                                                     OpenFor purpose, unsigned mode = 0666);

// The whole content of a regular file.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path);

// Writes all of `bytes`, going on after short writes and interruptions; a write that takes
// nothing fails as EIO.
std::expected<void, FileError> write_all(int fd, std::string_view bytes);

}  // namespace kestu::base
