// GET /api/artwork: an image of the library, only from inside a library root or, when the
// library records it as album artwork or an artist picture, from the artwork cache folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "library/artwork/cache_folder.hpp"
#include "remote/rest/api.hpp"
#include "remote/rest/routes.hpp"
#include "remote/state.hpp"

namespace kestu::remote {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<fs::path> canonical_plain_path(const std::string& path) {
    // The system would stop reading the name at a NUL: what it resolved would not be what was
    // named.
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::nullopt;
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(path), error);
    if (error)
        return std::nullopt;
    return canonical;
}

bool is_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;  // a trailing separator
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

asio::awaitable<std::optional<LibraryRoots>> library_roots(std::shared_ptr<RemoteState> state,
                                                           bool refresh) {
    if (!refresh) {
        if (auto held = state->library_roots())
            co_return held;
    }
    std::vector<library::Library> libraries;
    {
        auto db = co_await state->db.lock();
        auto read = db->get_libraries();
        if (!read)
            co_return std::nullopt;
        libraries = std::move(*read);
    }
    LibraryRoots roots;
    for (const library::Library& lib : libraries)
        for (const fs::path& folder : lib.paths) {
            roots.named.push_back(folder.lexically_normal());
            if (auto canonical = canonical_plain_path(folder.native()))
                roots.real.push_back(std::move(*canonical));
        }
    state->set_library_roots(roots);
    co_return roots;
}

bool under_any(const fs::path& path, const std::vector<fs::path>& folders) {
    return std::ranges::any_of(folders, [&](const fs::path& folder) { return is_under(path, folder); });
}

bool names_root(const fs::path& named, const LibraryRoots& roots) {
    return named.is_absolute() && (under_any(named, roots.named) || under_any(named, roots.real));
}

namespace {

constexpr std::string_view kNotFound = "Artwork not found";
constexpr std::string_view kOutside = "Path outside allowed directories";

// The image type of the file name's extension; none for anything else.
std::optional<std::string_view> image_type(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..")
        return std::nullopt;
    const std::string extension = name.substr(dot + 1);
    if (!base::is_valid_utf8(extension))
        return std::nullopt;
    const std::string lower = base::to_lower_ascii(extension);
    if (lower == "jpg" || lower == "jpeg")
        return "image/jpeg";
    if (lower == "png")
        return "image/png";
    if (lower == "gif")
        return "image/gif";
    if (lower == "webp")
        return "image/webp";
    if (lower == "bmp")
        return "image/bmp";
    return std::nullopt;
}

// The artwork cache folder as the library database names it, and as it really is (none when it
// does not exist).
struct CacheFolder {
    fs::path named;
    std::optional<fs::path> real;
};

asio::awaitable<std::optional<CacheFolder>> cache_folder(RemoteState& state) {
    std::optional<fs::path> db_path;
    {
        auto db = co_await state.db.lock();
        db_path = db->path();
    }
    if (!db_path)
        co_return std::nullopt;
    const fs::path folder = library::artwork_cache_folder(*db_path).lexically_normal();
    co_return CacheFolder{folder, canonical_plain_path(folder.native())};
}

bool names_cache(const fs::path& named, const std::optional<CacheFolder>& cache) {
    return named.is_absolute() && cache &&
           (is_under(named, cache->named) || (cache->real && is_under(named, *cache->real)));
}

// A path stored as album artwork or an artist picture, inside the artwork cache folder.
asio::awaitable<bool> recorded_in_cache(RemoteState& state, const std::optional<CacheFolder>& cache,
                                        const fs::path& canonical) {
    if (!cache || !cache->real || !is_under(canonical, *cache->real))
        co_return false;
    auto db = co_await state.db.lock();
    auto recorded = db->is_artwork_path_recorded(base::utf8_lossy(canonical.native()));
    co_return recorded&&* recorded;  // a failed query only denies
}

struct OpenFile {
    int fd;
    std::uint64_t size;
};

// A regular file opened for reading; none when it cannot be opened or is anything else. The open
// does not wait: a FIFO or device never holds the request.
std::optional<OpenFile> open_image(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return OpenFile{fd, static_cast<std::uint64_t>(info.st_size)};
}

asio::awaitable<Response> get_artwork(std::shared_ptr<RemoteState> state, Request& request) {
    auto query = query_values(request, {"path"});
    if (!query)
        co_return std::move(query.error());
    const auto given = query->find("path");
    if (given == query->end())
        co_return rejection(http::status::bad_request, "Failed to deserialize query string",
                            "missing field `path`");

    // Access is decided on the text before the file system is asked about the file. A root
    // added since the roots were read counts once they are read again.
    const fs::path named = fs::path(given->second).lexically_normal();
    auto roots = co_await library_roots(state);
    if (!roots)
        co_return api_error(http::status::internal_server_error, "Failed to query libraries");
    std::optional<CacheFolder> cache;
    bool inside = names_root(named, *roots);
    if (!inside) {
        cache = co_await cache_folder(*state);
        inside = names_cache(named, cache);
    }
    if (!inside) {
        roots = co_await library_roots(state, true);
        if (!roots)
            co_return api_error(http::status::internal_server_error, "Failed to query libraries");
        inside = names_root(named, *roots);
    }
    if (!inside)
        co_return api_error(http::status::forbidden, kOutside);

    // Then the file as it really is, links followed, must lie inside too.
    const auto canonical = canonical_plain_path(given->second);
    if (!canonical)
        co_return api_error(http::status::not_found, kNotFound);
    bool allowed = under_any(*canonical, roots->real);
    if (!allowed) {
        if (!cache)
            cache = co_await cache_folder(*state);
        allowed = co_await recorded_in_cache(*state, cache, *canonical);
    }
    if (!allowed)
        co_return api_error(http::status::forbidden, kOutside);

    const auto type = image_type(*canonical);
    if (!type)
        co_return api_error(http::status::bad_request, "Invalid image format");

    // The file stays open, and its slot taken, until its answer is out or its client is gone.
    base::Slots::Held slot = co_await state->file_sends->acquire(request.gone);
    if (!slot)
        co_return api_error(http::status::not_found, kNotFound);
    auto job = [path = *canonical] { return open_image(path); };
    const auto opened = co_await state->runtime.run_blocking(std::move(job));
    if (!opened)
        co_return api_error(http::status::not_found, kNotFound);
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, *type);
    response.set(http::field::cache_control, "public, max-age=86400");
    response.body().file = std::make_shared<FileSource>(opened->fd, opened->size, std::move(slot));
    response.prepare_payload();
    co_return response;
}

}  // namespace

void add_artwork_routes(Router& router) {
    router.add(http::verb::get, "/api/artwork", get_artwork);
}

}  // namespace kestu::remote
