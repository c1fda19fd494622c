#pragma once

// The FFmpeg libraries, loaded at run time from one folder and never linked.
//
// One process-wide slot holds the loaded set behind a reader-writer lock, with a loaded flag
// beside it. The set is shared-owned: the slot holds one reference, and every decoder (and the
// library scanner's probe, for as long as it runs) holds another, so replacing or emptying the
// slot never unloads code that is still in use. The libraries go when the last owner goes.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/dynamic_library.hpp"

namespace kestu::decoder::ffmpeg {

// The answer of every load, status query and folder search.
struct FfmpegStatus {
    bool available = false;
    std::optional<std::string> version;  // avutil's own "major.minor.micro", e.g. "57.28.100"
    std::optional<std::filesystem::path> path;  // the folder of the loaded set
    std::optional<std::string> error;           // why the load failed

    friend bool operator==(const FfmpegStatus&, const FfmpegStatus&) = default;
};

// The entry points, in the order they are resolved. Their types come from the headers the
// build uses; the loader accepts only libraries of the same major versions. The last two serve
// the bound on what a file without audio may cost (a context made before the opening, whose
// reads can be stopped) and error codes in words.
struct FfmpegEntryPoints {
    decltype(&::avformat_open_input) avformat_open_input = nullptr;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
    decltype(&::avformat_close_input) avformat_close_input = nullptr;
    decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
    decltype(&::av_read_frame) av_read_frame = nullptr;
    decltype(&::av_seek_frame) av_seek_frame = nullptr;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
    decltype(&::avcodec_flush_buffers) avcodec_flush_buffers = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::avutil_version) avutil_version = nullptr;
    decltype(&::av_dict_get) av_dict_get = nullptr;
    decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
    decltype(&::av_strerror) av_strerror = nullptr;
};

// Frees an FFmpeg object through the loaded set's own function (`free` names the entry point;
// FFmpeg's free functions take the address of the pointer and clear it).
template <class Object, auto free>
struct FfmpegFree {
    const FfmpegEntryPoints* api = nullptr;
    void operator()(Object* object) const { (api->*free)(&object); }
};

// Owners of what the decoder and the probe open. The set whose entry points they hold must
// outlive them.
using OwnedFormatContext =
    std::unique_ptr<AVFormatContext,
                    FfmpegFree<AVFormatContext, &FfmpegEntryPoints::avformat_close_input>>;
using OwnedCodecContext =
    std::unique_ptr<AVCodecContext,
                    FfmpegFree<AVCodecContext, &FfmpegEntryPoints::avcodec_free_context>>;
using OwnedFrame = std::unique_ptr<AVFrame, FfmpegFree<AVFrame, &FfmpegEntryPoints::av_frame_free>>;
using OwnedPacket =
    std::unique_ptr<AVPacket, FfmpegFree<AVPacket, &FfmpegEntryPoints::av_packet_free>>;

// `object` (may be null) owned, to be freed through `api`.
template <class Owner>
Owner own(const FfmpegEntryPoints& api, typename Owner::pointer object) {
    return Owner(object, {&api});
}

// One loaded set: avutil, avcodec and avformat from one folder. Never copied.
class FfmpegLibrary {
  public:
    // Loads the set in `folder` (libavutil.so.M, libavcodec.so.N, libavformat.so.N, N the
    // highest libavcodec.so.N in the folder, M = N - 2) and, on success, stores it in the slot
    // in place of whatever set it held. A failure leaves the slot and the flag as they were and
    // frees everything this attempt opened. Always answers a status; never throws.
    static FfmpegStatus load(const std::filesystem::path& folder);

    FfmpegLibrary(const FfmpegLibrary&) = delete;
    FfmpegLibrary& operator=(const FfmpegLibrary&) = delete;
    // Frees avutil, avcodec and avformat, in that order.
    ~FfmpegLibrary();

    // The folder exactly as the caller of load() gave it.
    const std::filesystem::path& folder() const { return folder_; }
    const FfmpegEntryPoints& entry_points() const { return entry_points_; }
    // avutil_version() as "major.minor.micro".
    std::string version() const;

  private:
    struct Handles {
        base::DynamicLibrary avutil;
        base::DynamicLibrary avcodec;
        base::DynamicLibrary avformat;
    };

    FfmpegLibrary(std::filesystem::path folder, FfmpegEntryPoints entry_points, Handles handles);

    std::filesystem::path folder_;
    FfmpegEntryPoints entry_points_;
    Handles handles_;

    // Every step of load() before the set is stored: find, check, open and resolve.
    static std::expected<std::shared_ptr<FfmpegLibrary>, std::string> open_set(
        const std::filesystem::path& folder);
};

// Read access to the slot: holds the read lock while alive, so that a load waits to store a new
// set (and an unload to empty the slot) until the reader is done.
class FfmpegSlotReader {
  public:
    FfmpegSlotReader();
    FfmpegSlotReader(const FfmpegSlotReader&) = delete;
    FfmpegSlotReader& operator=(const FfmpegSlotReader&) = delete;

    // The loaded set, or null when the slot is empty. A copy keeps the set loaded beyond the
    // lock; take one for anything that calls FFmpeg after the reader is gone.
    const std::shared_ptr<const FfmpegLibrary>& library() const { return library_; }

  private:
    std::shared_lock<std::shared_mutex> lock_;
    std::shared_ptr<const FfmpegLibrary> library_;
};

// The loaded flag: true from a successful load until unload_ffmpeg(). Read without a lock; a
// reader may briefly see a new set while this still says false, and then treats FFmpeg as absent.
bool ffmpeg_loaded();

// The set now in the slot: available with its version and folder, or not available with no
// version, path or error.
FfmpegStatus ffmpeg_status();

// Empties the slot and clears the flag, under the write lock. Decoders opened earlier keep
// their set (and so its libraries) until they are destroyed.
void unload_ffmpeg();

// Runs `load` on a thread of its own, then `after` on that thread. From this call until `load`
// returns, every other thread that calls into this loader (the slot, the flag, a load, an unload,
// the folder search) waits for it first, so none sees FFmpeg missing while it is still loading;
// `load`'s own calls go straight through. `after` runs once they may go on (where it may take
// locks that a waiting caller holds). A load started while another one runs waits for it. The
// answer is ready when `after` has returned; without a thread both run here.
std::shared_future<void> load_ffmpeg_in_background(std::function<void()> load,
                                                   std::function<void()> after);

// While one lives, a background load that calls wait_while_background_load_held() before its
// work waits there, unless another thread asks the loader meanwhile: then it goes on at once,
// since that thread waits for it. Mapping FFmpeg's libraries (some 130 of them with their
// dependencies) stalls every thread of the process at each mapping, so a caller whose work
// does not need FFmpeg holds the load back until that work is done.
class BackgroundLoadHold {
  public:
    BackgroundLoadHold();
    ~BackgroundLoadHold();
    BackgroundLoadHold(const BackgroundLoadHold&) = delete;
    BackgroundLoadHold& operator=(const BackgroundLoadHold&) = delete;

    // Nothing needed the held load: unless a caller has asked for it already, it ends without
    // loading anything.
    void call_off();
};

// On the thread of a background load: waits until no BackgroundLoadHold is left, or another
// thread asks the loader (true: load now), or a holder calls the load off (false).
bool wait_while_background_load_held();

// Waits for a background load that runs or is held back (which then goes on at once). Returns
// at once when there is none, or on the load's own thread.
void wait_for_background_load();

// Where the folder search looks.
struct FfmpegSearchPlaces {
    // The value of LD_LIBRARY_PATH; nullopt when it is unset or not valid UTF-8.
    std::optional<std::string> library_path;
    // Tried after the library path, in order.
    std::vector<std::filesystem::path> fixed_folders;
};

// LD_LIBRARY_PATH, then /usr/lib/x86_64-linux-gnu, /usr/local/lib and /opt/ffmpeg/lib.
FfmpegSearchPlaces default_ffmpeg_search_places();

// With a set loaded: its status, without looking at any folder. Otherwise loads the first of
// the places that works: each absolute folder of the library path that holds an entry named
// libavcodec.so.*, then each fixed folder that exists. When none works: not available with
// "FFmpeg not found. Please install FFmpeg and configure the path in Settings.".
FfmpegStatus auto_detect_ffmpeg();
FfmpegStatus auto_detect_ffmpeg(const FfmpegSearchPlaces& places);

}  // namespace kestu::decoder::ffmpeg
