// The FFmpeg loader against stand-in libraries built beside the tests (decoder/tests/stubs):
// name rules, failures and what stays loaded, replacement, unloading and the folder search.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_testing.hpp"
#include "base/testing/temp_folder.hpp"
#include "decoder/ffmpeg/loader.hpp"

namespace kestu::decoder::ffmpeg {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path stub_set(const char* name) {
    const char* binary_dir = std::getenv("KESTU_BINARY_DIR");
    return fs::path(binary_dir != nullptr ? binary_dir : ".") / "ffmpeg-stubs" / name;
}

using base::testing::TempFolder;

void touch(const fs::path& file) {
    std::ofstream(file).put('x');
}

// A folder of links to the good stand-ins, under the given names (empty: the real names).
fs::path linked_set(const fs::path& folder, const std::vector<std::string>& names) {
    for (const char* library : {"libavutil.so.57", "libavcodec.so.59", "libavformat.so.59"}) {
        if (names.empty() || std::find(names.begin(), names.end(), library) != names.end()) {
            fs::create_symlink(stub_set("good") / library, folder / library);
        }
    }
    return folder;
}

// Whether any library of `folder` is mapped into this process now. The process maps files under
// their real names, so a folder of links shows up as the folder of the link targets.
bool mapped(const fs::path& folder) {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
    return text.find(folder.string() + "/") != std::string::npos;
}

bool logged_found(const log::testing::Capture& capture, const std::string& name) {
    return capture.contains("[FFMPEG] Found libavcodec library: " + name + ", version string: ");
}

// CTest runs each test in a process of its own; the slot is emptied anyway, so that the whole
// program can run in one go too.
class FfmpegLoader : public ::testing::Test {
  protected:
    void SetUp() override { unload_ffmpeg(); }
    void TearDown() override { unload_ffmpeg(); }
};
using FfmpegSearch = FfmpegLoader;

TEST(FfmpegLoaderAtStart, NothingIsLoaded) {
    EXPECT_FALSE(ffmpeg_loaded());
    EXPECT_EQ(ffmpeg_status(), FfmpegStatus{});
}

TEST_F(FfmpegLoader, LoadsAStubSetAndReportsIt) {
    const fs::path folder = stub_set("good");
    log::testing::Capture capture;
    const FfmpegStatus status = FfmpegLibrary::load(folder);

    const FfmpegStatus expected{true, "57.28.100", folder, std::nullopt};
    EXPECT_EQ(status, expected);
    EXPECT_TRUE(ffmpeg_loaded());
    EXPECT_EQ(ffmpeg_status(), expected);
    EXPECT_TRUE(
        capture.contains("[FFMPEG] Loaded version 57.28.100 from \"" + folder.string() + "\""));
    EXPECT_TRUE(mapped(folder));
    {
        const FfmpegSlotReader reader;
        ASSERT_TRUE(reader.library());
        EXPECT_NE(reader.library()->entry_points().av_dict_get, nullptr);
        EXPECT_EQ(reader.library()->folder(), folder);
    }
}

// Which names qualify and which number wins. Every case after the search for names fails to
// open (the files are empty or absent), so only the detected version is compared.
TEST_F(FfmpegLoader, NameRules) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> logged;      // reported as found
        std::vector<std::string> not_logged;  // not even looked at
        std::string detected;                 // the "Detected FFmpeg version" fields, or ""
    };
    const std::vector<Case> cases = {
        {{"libavcodec.so.58", "libavcodec.so.59"},
         {"libavcodec.so.58", "libavcodec.so.59"},
         {},
         "avcodec=59, avutil=57, avformat=59"},
        {{"libavcodec.so.+59"}, {"libavcodec.so.+59"}, {}, "avcodec=59, avutil=57, avformat=59"},
        {{"libavcodec.so.59a", "libavcodec.so.", "libavcodec.so.+", "libavcodec.so.4294967296",
          "libavcodec.so.59.37.100", "libavcodec.so.-59"},
         {"libavcodec.so.59a", "libavcodec.so.", "libavcodec.so.+", "libavcodec.so.4294967296",
          "libavcodec.so.59.37.100", "libavcodec.so.-59"},
         {},
         ""},
        {{"Libavcodec.so.59", "libavcodec.so", "libavcodec.so59", "avcodec-59.dll"},
         {},
         {"Libavcodec.so.59", "libavcodec.so", "libavcodec.so59", "avcodec-59.dll"},
         ""},
        // N - 2 wraps around for 0 and 1, and such a number never matches the build anyway.
        {{"libavcodec.so.1"}, {"libavcodec.so.1"}, {}, "avcodec=1, avutil=4294967295, avformat=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.front());
        TempFolder temp;
        for (const std::string& name : c.names) {
            touch(temp.path() / name);
        }
        log::testing::Capture capture;
        const FfmpegStatus status = FfmpegLibrary::load(temp.path());
        EXPECT_FALSE(status.available);
        for (const std::string& name : c.logged) {
            EXPECT_TRUE(logged_found(capture, name)) << name;
        }
        for (const std::string& name : c.not_logged) {
            EXPECT_FALSE(logged_found(capture, name)) << name;
        }
        if (c.detected.empty()) {
            EXPECT_EQ(status.error, "No FFmpeg libraries found (libavcodec.so.*)");
            EXPECT_TRUE(capture.contains("[FFMPEG] No libavcodec.so.* found in \"" +
                                         temp.path().string() + "\""));
        } else {
            EXPECT_TRUE(capture.contains("[FFMPEG] Detected FFmpeg version: " + c.detected));
        }
    }
    EXPECT_FALSE(ffmpeg_loaded());
}

TEST_F(FfmpegLoader, HighestVersionChoosesTheFiles) {
    TempFolder temp;
    linked_set(temp.path(), {});
    touch(temp.path() / "libavcodec.so.58");
    const FfmpegStatus status = FfmpegLibrary::load(temp.path());
    EXPECT_TRUE(status.available) << status.error.value_or("");
}

TEST_F(FfmpegLoader, MissingLibraryKeepsTheEarlierSet) {
    const fs::path good = stub_set("good");
    ASSERT_TRUE(FfmpegLibrary::load(good).available);

    TempFolder temp;
    const fs::path partial = linked_set(temp.path(), {"libavcodec.so.59", "libavformat.so.59"});
    log::testing::Capture capture;
    const FfmpegStatus status = FfmpegLibrary::load(partial);

    EXPECT_FALSE(status.available);
    EXPECT_FALSE(status.version);
    EXPECT_FALSE(status.path);
    ASSERT_TRUE(status.error);
    EXPECT_THAT(*status.error, StartsWith("Failed to load avutil: "));
    EXPECT_THAT(*status.error, HasSubstr("libavutil.so.57"));  // dlerror() names the file
    EXPECT_TRUE(capture.contains("[FFMPEG] Failed to load from \"" + partial.string() +
                                 "\": " + *status.error));
    EXPECT_TRUE(ffmpeg_loaded());
    EXPECT_EQ(ffmpeg_status().path, good);
}

TEST_F(FfmpegLoader, FailuresOfALaterLibraryCloseTheEarlierOnes) {
    TempFolder temp;
    const fs::path no_avformat = linked_set(temp.path(), {"libavutil.so.57", "libavcodec.so.59"});
    const FfmpegStatus status = FfmpegLibrary::load(no_avformat);
    ASSERT_TRUE(status.error);
    EXPECT_THAT(*status.error, StartsWith("Failed to load avformat: "));
    EXPECT_FALSE(mapped(stub_set("good")));
    EXPECT_FALSE(ffmpeg_loaded());
}

TEST_F(FfmpegLoader, MissingEntryPointFreesTheSet) {
    const fs::path folder = stub_set("no-dict-get");
    const FfmpegStatus status = FfmpegLibrary::load(folder);
    ASSERT_TRUE(status.error);
    EXPECT_THAT(*status.error, StartsWith("av_dict_get: "));
    EXPECT_THAT(*status.error, HasSubstr("undefined symbol: av_dict_get"));
    EXPECT_FALSE(mapped(folder));
    EXPECT_FALSE(ffmpeg_loaded());
    EXPECT_EQ(ffmpeg_status(), FfmpegStatus{});
}

TEST_F(FfmpegLoader, RefusesOtherMajorVersions) {
    // By its name: nothing of the folder is even opened.
    TempFolder temp;
    fs::create_symlink(stub_set("good") / "libavutil.so.57", temp.path() / "libavutil.so.58");
    fs::create_symlink(stub_set("good") / "libavcodec.so.59", temp.path() / "libavcodec.so.60");
    fs::create_symlink(stub_set("good") / "libavformat.so.59", temp.path() / "libavformat.so.60");
    FfmpegStatus status = FfmpegLibrary::load(temp.path());
    EXPECT_EQ(status.error, "Unsupported FFmpeg version: avcodec 60 (built for 59)");
    EXPECT_FALSE(mapped(stub_set("good")));

    // By the number the library itself reports.
    const fs::path lying = stub_set("avutil-58");
    status = FfmpegLibrary::load(lying);
    EXPECT_EQ(status.error, "Unsupported FFmpeg version: avutil 58 (built for 57)");
    EXPECT_FALSE(mapped(lying));
    EXPECT_FALSE(ffmpeg_loaded());
}

TEST_F(FfmpegLoader, FolderThatCannotBeListed) {
    const fs::path missing = "/nonexistent/kestu-ffmpeg";
    log::testing::Capture capture;
    const FfmpegStatus status = FfmpegLibrary::load(missing);
    EXPECT_EQ(status.error, "No FFmpeg libraries found (libavcodec.so.*)");
    EXPECT_TRUE(
        capture.contains("[FFMPEG] Failed to read directory \"/nonexistent/kestu-ffmpeg\": "));
}

TEST_F(FfmpegLoader, SameFolderTwiceReplacesTheSet) {
    const fs::path folder = stub_set("good");
    std::shared_ptr<const FfmpegLibrary> first;
    ASSERT_TRUE(FfmpegLibrary::load(folder).available);
    first = FfmpegSlotReader().library();
    ASSERT_TRUE(FfmpegLibrary::load(folder).available);
    const std::shared_ptr<const FfmpegLibrary> second = FfmpegSlotReader().library();
    EXPECT_NE(first, second);
    EXPECT_TRUE(ffmpeg_loaded());
    EXPECT_EQ(ffmpeg_status().path, folder);
}

TEST_F(FfmpegLoader, UnloadLeavesSetsInUseLoaded) {
    TempFolder temp;
    const fs::path folder = linked_set(temp.folder("set"), {});
    const FfmpegStatus loaded = FfmpegLibrary::load(folder);
    ASSERT_TRUE(loaded.available) << loaded.error.value_or("");
    std::shared_ptr<const FfmpegLibrary> in_use = FfmpegSlotReader().library();

    unload_ffmpeg();
    EXPECT_FALSE(ffmpeg_loaded());
    EXPECT_EQ(ffmpeg_status(), FfmpegStatus{});
    EXPECT_FALSE(FfmpegSlotReader().library());
    // The holder still calls into the set.
    EXPECT_TRUE(mapped(stub_set("good")));
    EXPECT_EQ(in_use->version(), "57.28.100");

    in_use.reset();
    EXPECT_FALSE(mapped(stub_set("good")));
    unload_ffmpeg();  // an empty slot stays empty
    EXPECT_FALSE(ffmpeg_loaded());
}

// While a background load runs, every way of asking the loader waits for it and then sees its
// set; the load's own calls go through, and the step after it runs once the others may go on.
TEST_F(FfmpegLoader, ABackgroundLoadHoldsBackEveryOtherCaller) {
    const fs::path folder = stub_set("good");
    const std::vector<std::pair<const char*, std::function<bool()>>> askers = {
        {"flag", [] { return ffmpeg_loaded(); }},
        {"status", [] { return ffmpeg_status().available; }},
        {"reader", [] { return FfmpegSlotReader().library() != nullptr; }},
        // With nowhere to look, only the set already loaded can answer it.
        {"search", [] { return auto_detect_ffmpeg({std::nullopt, {}}).available; }},
    };
    for (const auto& [name, ask] : askers) {
        SCOPED_TRACE(name);
        unload_ffmpeg();
        std::promise<void> go;
        std::shared_future<void> released = go.get_future().share();
        std::promise<bool> loaded_when_after_ran;
        std::shared_future<void> done = load_ffmpeg_in_background(
            [&] {
                released.wait();
                EXPECT_TRUE(ffmpeg_status() == FfmpegStatus{});  // its own calls go through
                EXPECT_TRUE(FfmpegLibrary::load(folder).available);
            },
            [&] { loaded_when_after_ran.set_value(ffmpeg_loaded()); });
        std::future<bool> answer = std::async(std::launch::async, ask);
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        go.set_value();
        EXPECT_TRUE(answer.get());
        done.wait();
        EXPECT_TRUE(loaded_when_after_ran.get_future().get());
    }
}

// A hold keeps a background load from beginning its work until the hold goes, or until a
// caller asks the loader: that caller waits for the load, so it begins at once, held or not.
TEST_F(FfmpegLoader, AHeldBackgroundLoadWaitsUntilTheHoldGoesOrACallerAsks) {
    const fs::path folder = stub_set("good");
    const std::vector<std::pair<const char*, std::function<bool()>>> askers = {
        {"nobody", {}},
        {"flag", [] { return ffmpeg_loaded(); }},
        {"waiter", [] { return wait_for_background_load(), ffmpeg_loaded(); }},
    };
    for (const auto& [name, ask] : askers) {
        SCOPED_TRACE(name);
        unload_ffmpeg();
        std::optional<BackgroundLoadHold> hold(std::in_place);
        std::optional<BackgroundLoadHold> second(std::in_place);  // both must go
        std::atomic<bool> began = false;
        std::shared_future<void> done = load_ffmpeg_in_background(
            [&] {
                wait_while_background_load_held();
                began = true;
                EXPECT_TRUE(FfmpegLibrary::load(folder).available);
            },
            {});
        if (ask) {
            EXPECT_TRUE(ask());  // answered while both holds live
            EXPECT_TRUE(began);
        } else {
            EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
            hold.reset();
            EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
            EXPECT_FALSE(began);
        }
        hold.reset();
        second.reset();
        done.wait();
        EXPECT_TRUE(began);
    }
}

// A held load called off before it began loads nothing; one asked for first is not called off.
TEST_F(FfmpegLoader, AHeldLoadCalledOffLoadsNothingUnlessAskedForFirst) {
    const fs::path folder = stub_set("good");
    for (const bool asked_first : {false, true}) {
        SCOPED_TRACE(asked_first);
        unload_ffmpeg();
        BackgroundLoadHold hold;
        std::atomic<bool> went_on = false;
        std::shared_future<void> done = load_ffmpeg_in_background(
            [&] {
                if (wait_while_background_load_held()) {
                    went_on = true;
                    EXPECT_TRUE(FfmpegLibrary::load(folder).available);
                }
            },
            {});
        if (asked_first) {
            EXPECT_TRUE(ffmpeg_loaded());
        }
        hold.call_off();
        done.wait();
        EXPECT_EQ(went_on, asked_first);
        EXPECT_EQ(ffmpeg_loaded(), asked_first);
    }
}

// Loads replace the set while readers use it: every reader sees a whole set or none.
TEST_F(FfmpegLoader, LoadsAndReadersTogether) {
    const fs::path folder = stub_set("good");
    std::thread loader([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(FfmpegLibrary::load(folder).available);
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::shared_ptr<const FfmpegLibrary> held;
        {
            const FfmpegSlotReader reader;
            held = reader.library();
        }
        if (held) {
            EXPECT_EQ(held->version(), "57.28.100");
        }
        const FfmpegStatus status = ffmpeg_status();
        EXPECT_EQ(status.available, status.version.has_value());
    }
    loader.join();
    EXPECT_TRUE(ffmpeg_loaded());
}

TEST_F(FfmpegSearch, LoadedSetIsNotReplaced) {
    const fs::path folder = stub_set("good");
    ASSERT_TRUE(FfmpegLibrary::load(folder).available);
    TempFolder temp;
    const fs::path other = linked_set(temp.folder("other"), {});
    log::testing::Capture capture;
    const FfmpegStatus status = auto_detect_ffmpeg({other.string(), {other}});
    EXPECT_EQ(status, (FfmpegStatus{true, "57.28.100", folder, std::nullopt}));
    EXPECT_FALSE(capture.contains("Scanning for libraries"));
}

TEST_F(FfmpegSearch, LibraryPathFirstSkippingEmptyAndRelativeFolders) {
    TempFolder temp;
    const fs::path relative_set = linked_set(temp.folder("rel"), {});
    const fs::path wrong = temp.folder("txt-only");
    touch(wrong / "libavcodec.so.59.txt");
    const fs::path no_avcodec = temp.folder("no-avcodec");
    touch(no_avcodec / "libavutil.so.57");
    const fs::path from_path = linked_set(temp.folder("from-path"), {});
    const fs::path fixed = linked_set(temp.folder("fixed"), {});
    const fs::path working_folder = fs::current_path();
    fs::current_path(temp.path());

    const std::string library_path = "rel::/nonexistent/kestu:" + no_avcodec.string() + ":" +
                                     wrong.string() + ":" + from_path.string();
    log::testing::Capture capture;
    const FfmpegStatus status = auto_detect_ffmpeg({library_path, {fixed}});
    fs::current_path(working_folder);

    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.path, from_path);
    EXPECT_FALSE(capture.contains("Scanning for libraries in: \"rel\""));
    EXPECT_FALSE(capture.contains("Scanning for libraries in: \"\""));
    EXPECT_FALSE(capture.contains("/nonexistent/kestu"));
    EXPECT_FALSE(capture.contains(no_avcodec.string()));
    // A folder with something named libavcodec.so.* is tried, fails, and the search goes on.
    EXPECT_TRUE(capture.contains("Scanning for libraries in: \"" + wrong.string() + "\""));
    EXPECT_FALSE(capture.contains(fixed.string()));
}

TEST_F(FfmpegSearch, FixedFoldersAfterTheLibraryPath) {
    TempFolder temp;
    const fs::path empty = temp.folder("empty");
    const fs::path fixed = linked_set(temp.folder("fixed"), {});
    log::testing::Capture capture;
    const FfmpegStatus status =
        auto_detect_ffmpeg({std::nullopt, {"/nonexistent/kestu", empty, fixed}});
    EXPECT_EQ(status.path, fixed);
    EXPECT_FALSE(capture.contains("/nonexistent/kestu"));
    // An existing fixed folder is loaded even without an avcodec entry.
    EXPECT_TRUE(capture.contains("Scanning for libraries in: \"" + empty.string() + "\""));
}

TEST_F(FfmpegSearch, NothingFound) {
    TempFolder temp;
    const FfmpegStatus status = auto_detect_ffmpeg({":" + temp.path().string(), {temp.path()}});
    EXPECT_EQ(status,
              (FfmpegStatus{false, std::nullopt, std::nullopt,
                            "FFmpeg not found. Please install FFmpeg and configure the path in "
                            "Settings."}));
    EXPECT_FALSE(ffmpeg_loaded());
}

TEST_F(FfmpegSearch, DefaultPlaces) {
    const FfmpegSearchPlaces places = default_ffmpeg_search_places();
    EXPECT_EQ(places.fixed_folders, (std::vector<fs::path>{"/usr/lib/x86_64-linux-gnu",
                                                           "/usr/local/lib", "/opt/ffmpeg/lib"}));
}

}  // namespace
}  // namespace kestu::decoder::ffmpeg
