#include "decoder/ffmpeg/loader.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/decimal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "decoder/ffmpeg/metadata.hpp"

extern "C" {
#include <libavformat/version.h>
}

namespace kestu::decoder::ffmpeg {

namespace {

constexpr std::string_view kTarget = "kestu_decoder::ffmpeg::loader";

constexpr std::string_view kAvcodecPrefix = "libavcodec.so.";
constexpr const char* kNoLibrariesFound = "No FFmpeg libraries found (libavcodec.so.*)";
constexpr const char* kNotFound =
    "FFmpeg not found. Please install FFmpeg and configure the path in Settings.";

// The decoder and the scanner's probe read FFmpeg's structures through their fields, so only
// the major versions whose layouts these headers describe can be used.
constexpr unsigned kAvcodecMajor = LIBAVCODEC_VERSION_MAJOR;
constexpr unsigned kAvutilMajor = LIBAVUTIL_VERSION_MAJOR;
constexpr unsigned kAvformatMajor = LIBAVFORMAT_VERSION_MAJOR;

struct Slot {
    std::shared_mutex mutex;
    std::shared_ptr<const FfmpegLibrary> library;
};

// Created once, on first use from any thread, and never destroyed: decoders on threads that
// outlive main() may still read it.
Slot& slot() {
    static Slot* const instance = new Slot;
    return *instance;
}

std::atomic<bool>& loaded_flag() {
    static std::atomic<bool>* const flag = new std::atomic<bool>(false);
    return *flag;
}

// The load running in the background, if any: its flag is read first, without the lock.
struct Background {
    std::mutex mutex;
    std::condition_variable over;
    std::condition_variable may_go_on;
    std::atomic<bool> running{false};
    int holds = 0;       // BackgroundLoadHolds alive
    bool asked = false;  // a caller waits for the running load: it goes on, held or not
    bool called_off = false;  // a holder let it go unneeded before it began: it loads nothing
};

Background& background() {
    static Background* const instance = new Background;
    return *instance;
}

// Set on the thread of a background load while it loads.
thread_local bool loading_here = false;

// Every entry point waits here for a background load, except that load's own calls. The flag is
// cleared under the lock after the load stored its set, so whoever sees it clear sees the set.
void await_background_load() {
    Background& load = background();
    if (loading_here || !load.running.load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock lock(load.mutex);
    if (load.running.load(std::memory_order_relaxed) && !load.asked) {
        load.asked = true;
        load.may_go_on.notify_all();
    }
    load.over.wait(lock, [&load] { return !load.running.load(std::memory_order_relaxed); });
}

void end_background_load() {
    Background& load = background();
    {
        const std::lock_guard lock(load.mutex);
        load.running.store(false, std::memory_order_release);
    }
    load.over.notify_all();
}

std::string shown(const std::filesystem::path& path) {
    return base::quote_for_log(base::utf8_lossy(path.native()));
}

std::string format_version(unsigned version) {
    return fmt::format("{}.{}.{}", (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
}

std::string unsupported_version(std::string_view library, unsigned found, unsigned needed) {
    return fmt::format("Unsupported FFmpeg version: {} {} (built for {})", library, found, needed);
}

FfmpegStatus failed(std::string error) {
    return FfmpegStatus{false, std::nullopt, std::nullopt, std::move(error)};
}

template <class Fn>
std::expected<void, std::string> resolve(const base::DynamicLibrary& library, const char* name,
                                         Fn& slot_out) {
    auto address = library.symbol(name);
    if (!address) {
        return std::unexpected(fmt::format("{}: {}", name, address.error()));
    }
    slot_out = reinterpret_cast<Fn>(*address);
    return {};
}

// The highest avcodec major version named in the folder, or the failure text.
std::expected<std::uint32_t, std::string> find_avcodec_major(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        KLOG_WARN(kTarget, "[FFMPEG] Failed to read directory {}: {}", shown(folder),
                  error.message());
        return std::unexpected(std::string(kNoLibrariesFound));
    }
    std::optional<std::uint32_t> highest;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = base::utf8_lossy(entries->path().filename().native());
        if (!name.starts_with(kAvcodecPrefix)) {
            continue;
        }
        const std::string_view version = std::string_view(name).substr(kAvcodecPrefix.size());
        KLOG_INFO(kTarget, "[FFMPEG] Found libavcodec library: {}, version string: {}", name, version);
        // libavcodec.so.59.37.100 and the like name no single major version and are passed over.
        if (const auto major = base::parse_decimal<std::uint32_t>(version);
            major && (!highest || *major > *highest)) {
            highest = major;
        }
    }
    if (!highest) {
        KLOG_WARN(kTarget, "[FFMPEG] No libavcodec.so.* found in {}", shown(folder));
        return std::unexpected(std::string(kNoLibrariesFound));
    }
    return *highest;
}

bool holds_avcodec_entry(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        return false;
    }
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) {
            return false;
        }
        if (base::utf8_lossy(entries->path().filename().native()).starts_with(kAvcodecPrefix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

FfmpegLibrary::FfmpegLibrary(std::filesystem::path folder, FfmpegEntryPoints entry_points,
                             Handles handles)
    : folder_(std::move(folder)), entry_points_(entry_points), handles_(std::move(handles)) {}

FfmpegLibrary::~FfmpegLibrary() {
    handles_.avutil.close();
    handles_.avcodec.close();
    handles_.avformat.close();
}

std::string FfmpegLibrary::version() const {
    return format_version(entry_points_.avutil_version());
}

std::expected<std::shared_ptr<FfmpegLibrary>, std::string> FfmpegLibrary::open_set(
    const std::filesystem::path& folder) {
    const auto avcodec_major = find_avcodec_major(folder);
    if (!avcodec_major) {
        return std::unexpected(avcodec_major.error());
    }
    const std::uint32_t n = *avcodec_major;
    const std::uint32_t m = n - 2;  // unsigned on purpose: 0 and 1 wrap, and then fail to open
    KLOG_INFO(kTarget, "[FFMPEG] Detected FFmpeg version: avcodec={}, avutil={}, avformat={}", n, m,
              n);
    if (n != kAvcodecMajor) {
        // Nothing of another release is opened at all: its structures do not match ours.
        return std::unexpected(unsupported_version("avcodec", n, kAvcodecMajor));
    }

    const std::filesystem::path avutil_path = folder / fmt::format("libavutil.so.{}", m);
    const std::filesystem::path avcodec_path = folder / fmt::format("libavcodec.so.{}", n);
    const std::filesystem::path avformat_path = folder / fmt::format("libavformat.so.{}", n);
    KLOG_DEBUG(kTarget, "[FFMPEG] Detected libraries: {}, {}, {}", shown(avutil_path),
               shown(avcodec_path), shown(avformat_path));

    // Opening avutil first, then avcodec, then avformat, each by its full path, lets each later
    // library's dependency on the earlier ones resolve to the files of this folder. On a failure
    // the handles opened so far close as they go out of scope, the most recent first.
    Handles handles;
    auto avutil = base::DynamicLibrary::open(avutil_path);
    if (!avutil) {
        return std::unexpected(fmt::format("Failed to load avutil: {}", avutil.error()));
    }
    handles.avutil = std::move(*avutil);
    auto avcodec = base::DynamicLibrary::open(avcodec_path);
    if (!avcodec) {
        return std::unexpected(fmt::format("Failed to load avcodec: {}", avcodec.error()));
    }
    handles.avcodec = std::move(*avcodec);
    auto avformat = base::DynamicLibrary::open(avformat_path);
    if (!avformat) {
        return std::unexpected(fmt::format("Failed to load avformat: {}", avformat.error()));
    }
    handles.avformat = std::move(*avformat);

    // From here on a failure frees avformat, avcodec and avutil, in that order.
    const auto release = [&handles] {
        handles.avformat.close();
        handles.avcodec.close();
        handles.avutil.close();
    };

    FfmpegEntryPoints e;
    const base::DynamicLibrary& av_format = handles.avformat;
    const base::DynamicLibrary& av_codec = handles.avcodec;
    const base::DynamicLibrary& av_util = handles.avutil;
    // Checked only to compare versions; not kept.
    decltype(&::avcodec_version) avcodec_version = nullptr;
    decltype(&::avformat_version) avformat_version = nullptr;
    std::expected<void, std::string> resolved;
    // Stops at the first missing entry point, whose error `resolved` keeps.
    static_cast<void>(
        (resolved = resolve(av_format, "avformat_open_input", e.avformat_open_input)) &&
        (resolved = resolve(av_format, "avformat_find_stream_info", e.avformat_find_stream_info)) &&
        (resolved = resolve(av_format, "avformat_close_input", e.avformat_close_input)) &&
        (resolved = resolve(av_format, "av_find_best_stream", e.av_find_best_stream)) &&
        (resolved = resolve(av_format, "av_read_frame", e.av_read_frame)) &&
        (resolved = resolve(av_format, "av_seek_frame", e.av_seek_frame)) &&
        (resolved = resolve(av_codec, "avcodec_find_decoder", e.avcodec_find_decoder)) &&
        (resolved = resolve(av_codec, "avcodec_alloc_context3", e.avcodec_alloc_context3)) &&
        (resolved =
             resolve(av_codec, "avcodec_parameters_to_context", e.avcodec_parameters_to_context)) &&
        (resolved = resolve(av_codec, "avcodec_open2", e.avcodec_open2)) &&
        (resolved = resolve(av_codec, "avcodec_send_packet", e.avcodec_send_packet)) &&
        (resolved = resolve(av_codec, "avcodec_receive_frame", e.avcodec_receive_frame)) &&
        (resolved = resolve(av_codec, "avcodec_flush_buffers", e.avcodec_flush_buffers)) &&
        (resolved = resolve(av_codec, "avcodec_free_context", e.avcodec_free_context)) &&
        (resolved = resolve(av_util, "av_frame_alloc", e.av_frame_alloc)) &&
        (resolved = resolve(av_util, "av_frame_free", e.av_frame_free)) &&
        (resolved = resolve(av_codec, "av_packet_alloc", e.av_packet_alloc)) &&
        (resolved = resolve(av_codec, "av_packet_free", e.av_packet_free)) &&
        (resolved = resolve(av_codec, "av_packet_unref", e.av_packet_unref)) &&
        (resolved = resolve(av_util, "avutil_version", e.avutil_version)) &&
        (resolved = resolve(av_util, "av_dict_get", e.av_dict_get)) &&
        (resolved = resolve(av_format, "avformat_alloc_context", e.avformat_alloc_context)) &&
        (resolved = resolve(av_util, "av_strerror", e.av_strerror)) &&
        (resolved = resolve(av_codec, "avcodec_version", avcodec_version)) &&
        (resolved = resolve(av_format, "avformat_version", avformat_version)));
    if (!resolved) {
        release();
        return std::unexpected(resolved.error());
    }

    // The file names can lie (a renamed or re-linked file); the libraries' own numbers cannot.
    std::optional<std::string> mismatch;
    if (const unsigned major = e.avutil_version() >> 16; major != kAvutilMajor) {
        mismatch = unsupported_version("avutil", major, kAvutilMajor);
    } else if (const unsigned major = avcodec_version() >> 16; major != kAvcodecMajor) {
        mismatch = unsupported_version("avcodec", major, kAvcodecMajor);
    } else if (const unsigned major = avformat_version() >> 16; major != kAvformatMajor) {
        mismatch = unsupported_version("avformat", major, kAvformatMajor);
    }
    if (mismatch) {
        release();
        return std::unexpected(std::move(*mismatch));
    }

    return std::shared_ptr<FfmpegLibrary>(new FfmpegLibrary(folder, e, std::move(handles)));
}

FfmpegStatus FfmpegLibrary::load(const std::filesystem::path& folder) {
    await_background_load();
    Slot& the_slot = slot();
    KLOG_INFO(kTarget, "[FFMPEG] Scanning for libraries in: {}", shown(folder));
    auto opened = open_set(folder);
    if (!opened) {
        KLOG_WARN(kTarget, "[FFMPEG] Failed to load from {}: {}", shown(folder), opened.error());
        return failed(std::move(opened.error()));
    }
    const std::string version = (*opened)->version();
    std::shared_ptr<const FfmpegLibrary> previous;
    {
        std::unique_lock lock(the_slot.mutex);
        previous = std::exchange(the_slot.library, std::move(*opened));
    }
    loaded_flag().store(true);
    // The old set goes here, outside the lock; its libraries stay while a decoder still holds it.
    previous.reset();
    KLOG_INFO(kTarget, "[FFMPEG] Loaded version {} from {}", version, shown(folder));
    return FfmpegStatus{true, version, folder, std::nullopt};
}

FfmpegSlotReader::FfmpegSlotReader()
    : lock_((await_background_load(), slot().mutex)), library_(slot().library) {}

bool ffmpeg_loaded() {
    await_background_load();
    return loaded_flag().load();
}

FfmpegStatus ffmpeg_status() {
    const FfmpegSlotReader reader;
    const auto& library = reader.library();
    if (!library) {
        return FfmpegStatus{};
    }
    return FfmpegStatus{true, library->version(), library->folder(), std::nullopt};
}

void unload_ffmpeg() {
    await_background_load();
    Slot& the_slot = slot();
    std::shared_ptr<const FfmpegLibrary> previous;
    {
        std::unique_lock lock(the_slot.mutex);
        previous = std::move(the_slot.library);
        the_slot.library.reset();
        loaded_flag().store(false);
    }
}

std::shared_future<void> load_ffmpeg_in_background(std::function<void()> load,
                                                   std::function<void()> after) {
    Background& state = background();
    {
        std::unique_lock lock(state.mutex);
        state.over.wait(lock, [&state] { return !state.running.load(std::memory_order_relaxed); });
        state.running.store(true, std::memory_order_relaxed);
        state.asked = false;
        state.called_off = false;
    }
    auto run = [load = std::move(load), after = std::move(after)] {
        loading_here = true;
        try {
            load();
        } catch (...) {
            loading_here = false;
            end_background_load();
            throw;
        }
        loading_here = false;
        end_background_load();
        if (after) {
            after();
        }
    };
    try {
        return std::async(std::launch::async, run).share();
    } catch (const std::system_error&) {
        // No thread to be had: the load runs here, as if it had been waited for at once (so
        // no hold keeps it back).
        {
            const std::lock_guard lock(state.mutex);
            state.asked = true;
        }
        std::promise<void> done;
        try {
            run();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
        return done.get_future().share();
    }
}

BackgroundLoadHold::BackgroundLoadHold() {
    Background& load = background();
    const std::lock_guard lock(load.mutex);
    ++load.holds;
}

BackgroundLoadHold::~BackgroundLoadHold() {
    Background& load = background();
    {
        const std::lock_guard lock(load.mutex);
        --load.holds;
    }
    load.may_go_on.notify_all();
}

void BackgroundLoadHold::call_off() {
    Background& load = background();
    {
        const std::lock_guard lock(load.mutex);
        if (load.asked) {
            return;
        }
        load.called_off = true;
    }
    load.may_go_on.notify_all();
}

bool wait_while_background_load_held() {
    Background& load = background();
    std::unique_lock lock(load.mutex);
    load.may_go_on.wait(lock,
                        [&load] { return load.holds == 0 || load.asked || load.called_off; });
    return !load.called_off;
}

void wait_for_background_load() {
    await_background_load();
}

FfmpegSearchPlaces default_ffmpeg_search_places() {
    FfmpegSearchPlaces places;
    if (const char* value = std::getenv("LD_LIBRARY_PATH");
        value != nullptr && base::is_valid_utf8(value)) {
        places.library_path = value;
    }
    places.fixed_folders = {"/usr/lib/x86_64-linux-gnu", "/usr/local/lib", "/opt/ffmpeg/lib"};
    return places;
}

FfmpegStatus auto_detect_ffmpeg() {
    return auto_detect_ffmpeg(default_ffmpeg_search_places());
}

FfmpegStatus auto_detect_ffmpeg(const FfmpegSearchPlaces& places) {
    await_background_load();
    slot();
    if (ffmpeg_loaded()) {
        return ffmpeg_status();
    }
    if (places.library_path) {
        std::string_view rest = *places.library_path;
        while (true) {
            const std::size_t colon = rest.find(':');
            const std::string_view piece = rest.substr(0, colon);
            // An empty or relative piece would load code from the working folder.
            const std::filesystem::path folder(piece);
            if (!piece.empty() && folder.is_absolute() && holds_avcodec_entry(folder)) {
                if (FfmpegStatus status = FfmpegLibrary::load(folder); status.available) {
                    return status;
                }
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    for (const std::filesystem::path& folder : places.fixed_folders) {
        std::error_code error;
        static_cast<void>(std::filesystem::status(folder, error));
        if (error) {
            continue;
        }
        if (FfmpegStatus status = FfmpegLibrary::load(folder); status.available) {
            return status;
        }
    }
    return failed(kNotFound);
}

}  // namespace kestu::decoder::ffmpeg
