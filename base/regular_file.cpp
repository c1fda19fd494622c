/*
 * Opens, reads and writes regular files through descriptors, with UniqueFd closing those it owns.
 * The type is checked on the open descriptor, not beforehand on the path, so the answer describes
 * the very file that will be used. read_regular_file builds on open_regular_file, while write_all
 * takes a bare descriptor and leaves closing to its caller. System failures travel as an errno
 * inside FileError.
 */
#include "base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace kestu::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        (void)close();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    (void)close();
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::close() {
    if (fd_ < 0) {
        return 0;
    }
    // release() sets fd_ to -1 before the call, so even after a failed close the destructor won't
    // close that number again, which may by then belong to another file.
    const int result = ::close(release());
    return result == 0 ? 0 : errno;
}

std::string FileError::text() const {
    if (not_regular()) {
        return "not a regular file";
    }
    return std::generic_category().message(os_error);
}

std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path,
                                                     OpenFor purpose, unsigned mode) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, O_NOCTTY keeps a terminal from becoming
    // the controlling one, and O_CLOEXEC keeps the descriptor out of executed programs.
    const int flags = purpose == OpenFor::reading
                          ? O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK
                          : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
    if (fd.get() < 0) {
        // Saved first, because the stat below may overwrite errno.
        const int error = errno;
        // A FIFO without a reader refuses a non-blocking writer with ENXIO, a socket with
        // ENXIO too: neither is a file, which says more than "No such device or address".
        struct stat info {};
        if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            return std::unexpected(FileError{});
        }
        return std::unexpected(FileError{error});
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(FileError{errno});
    }
    // A folder can be opened for reading, so it is only caught here.
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(FileError{EISDIR});
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(FileError{});
    }
    // Only the open needed O_NONBLOCK; the other status flags are kept.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) {
        (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path) {
    auto fd = open_regular_file(path, OpenFor::reading);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    std::string data;
    struct stat info {};
    // The size is just a hint for reserving: the file may change meanwhile, so the loop reads
    // until read returns 0.
    if (::fstat(fd->get(), &info) == 0 && info.st_size > 0) {
        data.reserve(static_cast<std::size_t>(info.st_size));
    }
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(FileError{errno});
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::expected<void, FileError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return std::unexpected(FileError{errno});
        }
        if (written == 0) {
            return std::unexpected(FileError{EIO});  // no progress: writing on would never end
        }
        // After a short write of 4 bytes out of 10, the next round offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace kestu::base
