#pragma once

// Shared by the tests of the hand-written containers and codecs: media files that ffmpeg makes
// at test time (made once per build and kept), a gtest fixture over them, ffprobe's output, and
// reading a container to its end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "decoder/native/backend.hpp"
#include "native_test_support.hpp"

namespace kestu::decoder::testing {

// Runs a shell command and gives the lines it wrote to standard output (ffprobe's listings).
inline std::vector<std::string> output_lines(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return {};
    }
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    std::vector<std::string> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A packet as ffprobe lists it, in the stream's time base; no duration where ffprobe gives none.
struct ProbePacket {
    std::int64_t pts;
    std::optional<std::int64_t> duration;
    std::size_t size;
};

// ffprobe's packets of audio stream `stream` of `file`; `options` (a demuxer's own) go before
// the file. A packet without a time or a size is left out.
inline std::vector<ProbePacket> probe_packets(const std::filesystem::path& file, int stream = 0,
                                              const std::string& options = "") {
    std::vector<ProbePacket> packets;
    for (const std::string& line : output_lines(
             "ffprobe -v error " + options + "-select_streams a:" + std::to_string(stream) +
             " -show_entries packet=pts,duration,size -of csv=p=0 " + file.string())) {
        ProbePacket p{};
        std::int64_t duration = 0;
        if (std::sscanf(line.c_str(), "%ld,%ld,%zu", &p.pts, &duration, &p.size) == 3) {
            p.duration = duration;
            packets.push_back(p);
        } else if (std::sscanf(line.c_str(), "%ld,N/A,%zu", &p.pts, &p.size) == 2) {
            packets.push_back(p);
        }
    }
    return packets;
}

// Reads every packet; the error that ended the reading goes to `end`.
inline std::vector<native::Packet> read_all(native::FormatReader& reader,
                                            native::Error* end = nullptr) {
    std::vector<native::Packet> packets;
    while (true) {
        auto packet = reader.next_packet();
        if (!packet) {
            if (end) {
                *end = packet.error();
            }
            return packets;
        }
        packets.push_back(std::move(*packet));
    }
}

// Whether a container opened, with exactly one track; the failure says why not.
inline ::testing::AssertionResult opened_with_one_track(
    const native::Result<std::unique_ptr<native::FormatReader>>& reader) {
    if (!reader) {
        return ::testing::AssertionFailure() << reader.error().text;
    }
    if (const std::size_t count = (*reader)->tracks().size(); count != 1) {
        return ::testing::AssertionFailure() << count << " tracks";
    }
    return ::testing::AssertionSuccess();
}

// A container's open function over bytes in memory.
using OpenBytes =
    std::function<native::Result<std::unique_ptr<native::FormatReader>>(std::vector<std::uint8_t>)>;

// Cuts `full` at about 300 places and reads each prefix with `open` to its end: a prefix opens
// or fails as Malformed or Unsupported, and one that opens ends with EndOfFile or Malformed,
// after no more packets than the whole file gives. `then` sees each opened prefix after that.
inline void check_truncated_prefixes(
    const OpenBytes& open, const std::vector<std::uint8_t>& full,
    const std::function<void(native::FormatReader&, const std::vector<native::Packet>&)>& then =
        {}) {
    auto reference = open(full);
    ASSERT_TRUE(reference);
    const std::size_t all = read_all(**reference).size();
    const std::size_t step = std::max<std::size_t>(1, full.size() / 300);
    for (std::size_t cut = 0; cut < full.size(); cut += step) {
        auto reader = open({full.begin(), full.begin() + static_cast<long>(cut)});
        if (!reader) {
            const native::ErrorKind kind = reader.error().kind;
            ASSERT_TRUE(kind == native::ErrorKind::Malformed ||
                        kind == native::ErrorKind::Unsupported)
                << cut;
            continue;
        }
        native::Error end{};
        const auto packets = read_all(**reader, &end);
        ASSERT_TRUE(end.kind == native::ErrorKind::EndOfFile ||
                    end.kind == native::ErrorKind::Malformed)
            << cut << ": " << end.text;
        ASSERT_LE(packets.size(), all) << cut;
        if (then) {
            then(**reader, packets);
        }
    }
}

struct BrokenFile {
    std::string what;
    std::vector<std::uint8_t> file;
    // The answer of the open function, or (when it opens) of the first failing next_packet.
    native::ErrorKind kind;
    bool opens = false;
};

// Each file gets its error; one that opens gives a bounded number of packets before it.
inline void check_broken_files(const OpenBytes& open, const std::vector<BrokenFile>& cases) {
    for (const auto& c : cases) {
        auto reader = open(c.file);
        if (!c.opens) {
            ASSERT_FALSE(reader) << c.what;
            EXPECT_EQ(reader.error().kind, c.kind) << c.what << ": " << reader.error().text;
            continue;
        }
        ASSERT_TRUE(reader) << c.what << ": " << reader.error().text;
        native::Error end{};
        const auto packets = read_all(**reader, &end);
        EXPECT_EQ(end.kind, c.kind) << c.what << ": " << end.text;
        EXPECT_LE(packets.size(), 1u << 16) << c.what;
    }
}

// Media that ffmpeg makes for one test suite. They go under the build tree, shared by the test
// processes of one build (each test runs in a process of its own), or into a temporary folder
// when run by hand. Without ffmpeg or a folder to write to nothing is made: not available().
class MediaFiles {
  public:
    // (name, command): the command writes the file to the path that stands in place of {}.
    using List = std::vector<std::pair<std::string, std::string>>;

    explicit MediaFiles(const std::string& suite, const List& files = {}) {
        if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
            return;
        }
        if (const char* build = std::getenv("KESTU_BINARY_DIR")) {
            dir_ = std::filesystem::path(build) / "test-media" / suite;
            std::error_code ec;
            std::filesystem::create_directories(dir_, ec);
            if (ec) {
                dir_.clear();
            }
        }
        if (dir_.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "kestu-media-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                return;
            }
            dir_ = pattern;
            owned_ = true;
        }
        for (const auto& [name, command] : files) {
            const std::filesystem::path made = make(name, command);
            if (made.empty()) {
                failed_ += name + " ";
            }
            files_[name] = made;
        }
    }
    ~MediaFiles() {
        if (owned_) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    MediaFiles(const MediaFiles&) = delete;
    MediaFiles& operator=(const MediaFiles&) = delete;

    bool available() const { return !dir_.empty(); }
    // The listed files that could not be made, each name followed by a space.
    const std::string& failed() const { return failed_; }
    // A listed file.
    std::filesystem::path path(const std::string& name) const { return files_.at(name); }

    // Makes `name` with `command` unless an earlier process made it from the same command.
    // Written under a temporary name and renamed, so a parallel process never sees half a file.
    // Empty when the command fails.
    std::filesystem::path make(const std::string& name, const std::string& command) {
        const std::size_t key = std::hash<std::string>{}(command);
        const std::filesystem::path target = dir_ / (std::to_string(key) + "-" + name);
        if (std::filesystem::exists(target)) {
            return target;
        }
        const std::filesystem::path partial =
            dir_ / (".part-" + std::to_string(::getpid()) + "-" + name);
        std::string line = command;
        line.replace(line.find("{}"), 2, partial.string());
        if (std::system((line + " 2>/dev/null").c_str()) != 0) {
            return {};
        }
        std::error_code ec;
        std::filesystem::rename(partial, target, ec);
        return ec ? std::filesystem::path{} : target;
    }

  private:
    std::filesystem::path dir_;
    bool owned_ = false;
    std::map<std::string, std::filesystem::path> files_;
    std::string failed_;
};

// A fixture whose suite shares one MediaFiles: `Suite`, the fixture deriving from this, makes
// them in its SetUpTestSuite with make_media(). Its tests skip without ffmpeg and fail when a
// listed file could not be made.
template <class Suite>
class MediaTest : public ::testing::Test {
  protected:
    // `what` names the files in the message of a skipped test ("the MP4 files").
    static void make_media(const std::string& suite, const std::string& what,
                           const MediaFiles::List& files = {}) {
        media_ = new MediaFiles(suite, files);
        what_ = what;
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    void SetUp() override {
        if (!media_ || !media_->available()) {
            GTEST_SKIP() << "ffmpeg is needed to make the " << what_;
        }
        ASSERT_TRUE(media_->failed().empty()) << "ffmpeg failed to make " << media_->failed();
    }
    static std::filesystem::path path(const std::string& name) { return media_->path(name); }
    static std::vector<std::uint8_t> bytes(const std::string& name) {
        return read_file(path(name));
    }

    static inline MediaFiles* media_ = nullptr;
    static inline std::string what_;
};

}  // namespace kestu::decoder::testing
