/*
 * Registers the program to start at log-in by writing, checking or deleting one desktop entry
 * file. for_current_user works out the path of the entry and of the running program once; the
 * other calls use those stored paths and go to the disk anew each time. A configuration folder
 * that cannot be found is kept as an empty entry_file_, which the operations test first and turn
 * into an error text.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/regular_file.hpp"

namespace kestu::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const fs::path& path, int error) {
    return fmt::format("{}: {}", path.string(), std::generic_category().message(error));
}

// A relative or empty value counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the answer
// is /home/u/.config.
std::optional<fs::path> config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
        return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return fs::path(home) / ".config";
    return std::nullopt;
}

constexpr std::string_view kNoConfigFolder =
    "cannot find the configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";

}  // namespace

std::string desktop_exec_value(std::string_view executable) {
    // The argument in double quotes with its four reserved characters escaped, then the string
    // escapes of the entry file itself, then "%" doubled so it is no field code.
    std::string quoted = "\"";
    // Inside the quotes a backslash must precede these characters, and the second loop then
    // doubles that backslash for the file: $ becomes \$ here and \\$ in the entry, while one
    // backslash in the path ends up as four.
    for (const char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value += c;
        }
    }
    return value;
}

Autostart::Autostart(fs::path entry_file, fs::path executable)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

Autostart Autostart::for_current_user() {
    Autostart autostart;
    if (auto home = config_home())
        autostart.entry_file_ = *home / "autostart" / "kestu.desktop";
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link the bare name is used, which the session looks up in its PATH.
    autostart.executable_ = ec ? fs::path("kestu") : executable;
    return autostart;
}

std::string Autostart::entry_text() const {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Kestu\nExec={}\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_value(executable_.string()));
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    if (!entry_file_)
        return std::unexpected(std::string(kNoConfigFolder));
    std::error_code ec;
    const fs::file_status status = fs::status(*entry_file_, ec);
    // This test comes before the one on ec because a missing file can set ec as well, and a
    // missing entry means disabled, not failure.
    if (status.type() == fs::file_type::not_found)
        return false;
    if (ec)
        return std::unexpected(errno_text(*entry_file_, ec.value()));
    std::ifstream file(*entry_file_);
    if (!file)
        return std::unexpected(errno_text(*entry_file_, errno));
    std::string line;
    while (std::getline(file, line)) {
        if (line == "Hidden=true")
            return false;
    }
    return true;
}

std::expected<void, std::string> Autostart::enable() const {
    if (!entry_file_)
        return std::unexpected(std::string(kNoConfigFolder));
    const fs::path folder = entry_file_->parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(errno_text(folder, ec.value()));
    // The temporary file lies in the entry's own folder so that the rename stays within one file
    // system, where it replaces the old entry in a single step.
    std::string temporary = (folder / ".kestu.desktop.XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return std::unexpected(errno_text(folder, errno));
    const std::string text = entry_text();
    int write_error = 0;
    // mkstemp creates the file with mode 0600, hence the wider mode. The chain stops at the first
    // failure, and fsync puts the text on disk before the rename makes it visible.
    if (::fchmod(fd, 0644) != 0)
        write_error = errno;
    else if (auto wrote = base::write_all(fd, text); !wrote)
        write_error = wrote.error().os_error;
    else if (::fsync(fd) != 0)
        write_error = errno;
    // The descriptor is closed on the failure path too, but an error from close does not hide an
    // earlier one.
    if (::close(fd) != 0 && write_error == 0)
        write_error = errno;
    if (write_error != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(errno_text(*entry_file_, write_error));
    }
    if (::rename(temporary.c_str(), entry_file_->c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(errno_text(*entry_file_, error));
    }
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    if (!entry_file_)
        return std::unexpected(std::string(kNoConfigFolder));
    // ENOENT counts as success, so disabling twice is harmless.
    if (::unlink(entry_file_->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno_text(*entry_file_, errno));
    return {};
}

}  // namespace kestu::platform
