// Diagnostic capture: the capture line, redaction, the stored encoding, a full channel, and the
// set-up step's two outcomes.
#include "app/diagnostic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/log_testing.hpp"
#include "base/testing/temp_folder.hpp"
#include "capture_line.hpp"

namespace kestu::app {
namespace {

using namespace std::chrono;
using testing::decode_capture_line;

// 2025-01-02T12:00:00.5Z
const system_clock::time_point kNoon =
    system_clock::time_point(seconds(1735819200)) + milliseconds(500) + microseconds(999);

// The time lies 999 microseconds past the half second, so the .500 in the expected lines shows
// that the fraction is cut off; rounding would give .501. The file name is only a view, so callers
// must pass text that outlives the record.
log::Record record(std::string message, log::Fields fields = {}, std::string_view file = "player",
                   std::uint32_t line = 12) {
    return log::Record{kNoon, log::Level::Info,   "kestu_app_lib",  file,
                       line,  std::move(message), std::move(fields)};
}

// A missing file gives an empty list, not an error, which lets StartCaptureTest poll before the
// writer has created it.
std::vector<std::string> stored_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(decode_capture_line(line));
    return lines;
}

using base::testing::TempFolder;

TEST(CaptureLineTest, FormatsTheRecordAsOneLine) {
    EXPECT_EQ(format_capture_line(record("Loaded")),
              "2025-01-02T12:00:00.500Z INFO player:12 [kestu_app_lib] Loaded");
    // Values made with log::val stand bare, those made with log::str stand in quotes.
    EXPECT_EQ(format_capture_line(record("Loaded", {log::val("count", 3), log::str("name", "a")})),
              "2025-01-02T12:00:00.500Z INFO player:12 [kestu_app_lib] Loaded {count=3, "
              "name=\"a\"}");
    // An empty message keeps its place, hence the two spaces before the brace.
    EXPECT_EQ(format_capture_line(record("", {log::val("count", 3)})),
              "2025-01-02T12:00:00.500Z INFO player:12 [kestu_app_lib]  {count=3}");
    // A record without a file name shows a question mark, so the file:line part is never left
    // blank.
    EXPECT_EQ(format_capture_line(record("x", {}, "", 0)),
              "2025-01-02T12:00:00.500Z INFO ?:0 [kestu_app_lib] x");
    // Quotes inside a value are not escaped, so a captured line cannot always be split back into
    // its fields.
    EXPECT_EQ(format_capture_line(record("x", {log::str("q", "say \"hi\"")})),
              "2025-01-02T12:00:00.500Z INFO player:12 [kestu_app_lib] x {q=\"say \"hi\"\"}");
}

TEST(CaptureLineTest, RedactsSecrets) {
    struct Case {
        // The edges of each rule: an address needs a dot in its domain, a bare value ends before
        // the comma, and a quoted one is replaced up to its closing quote, spaces included. A key
        // must match as a whole word, so neither the "pin" in "spinning" nor the plural "tokens"
        // counts, and an empty value stays as it is.
        std::string_view in, out;
    } cases[] = {
        {"mail me at jo.doe+x@example.org now", "mail me at [redacted] now"},
        {"user@localhost is no address", "user@localhost is no address"},
        {"remote pin=1234 set", "remote pin=[redacted] set"},
        {"token: abc.def, next", "token: [redacted], next"},
        {"api_key=\"k-1 2\"", "api_key=\"[redacted]\""},
        {"spinning=3 tokens=4", "spinning=3 tokens=4"},
        {"pin=", "pin="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;

    // Redaction must cover the fields as well as the message: the PIN is caught by its field name,
    // the address by its form, although its field is called client.
    const std::string line = format_capture_line(
        record("Set PIN", {log::str("pin", "9876"), log::str("client", "a@b.co")}));
    EXPECT_EQ(line.find("9876"), std::string::npos) << line;
    EXPECT_EQ(line.find("a@b.co"), std::string::npos) << line;
    EXPECT_NE(line.find("pin=\"[redacted]\", client=\"[redacted]\""), std::string::npos) << line;
}

TEST(CaptureLineTest, EncodesAsBase64OfZlib) {
    // These inputs cover each padding case: no bytes give no text, one byte gives two equals
    // signs, two bytes give one, and a multiple of three gives none.
    EXPECT_EQ(base::crypto::base64_encode(""), "");
    EXPECT_EQ(base::crypto::base64_encode("f"), "Zg==");
    EXPECT_EQ(base::crypto::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base::crypto::base64_encode("foobar"), "Zm9vYmFy");
    const auto encoded = encode_capture_line("héllo line");
    ASSERT_TRUE(encoded);
    // The capture file holds one encoded record per line, so a line break inside the encoding
    // would cut a record in two.
    EXPECT_EQ(encoded->find('\n'), std::string::npos);
    EXPECT_EQ(decode_capture_line(*encoded), "héllo line");
}

TEST(DiagnosticLayerTest, FlagOffProducesNothing) {
    auto [sender, receiver] = base::make_channel<std::string>(4);
    std::atomic<bool> flag{false};
    DiagnosticLayer layer(sender, flag);
    layer.on_record(record("hidden"));
    EXPECT_FALSE(receiver.try_recv().has_value());
    // The layer was built while the flag was off. It must look at the flag for each record, or
    // this change would have no effect.
    flag = true;
    layer.on_record(record("shown"));
    auto line = receiver.try_recv();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->ends_with("] shown"));
}

TEST(DiagnosticLayerTest, FullChannelDropsWithoutBlockingAndWriterStoresTheRest) {
    TempFolder dir;
    const auto path = dir.path() / "diag.tmp";
    std::atomic<bool> flag{true};
    std::vector<std::string> expected;
    {
        // Both ends live in this block, and the inner block ends the layer, which owns the only
        // sender. diag_writer_thread runs on the test's own thread and returns once no sender is
        // left, so a sender still alive here would hang the test.
        auto [sender, receiver] = base::make_channel<std::string>(kCaptureChannelLines);
        {
            DiagnosticLayer layer(std::move(sender), flag);
            // The writer is not running yet: the channel fills, and the 4097th line is dropped
            // instead of waiting.
            for (int i = 0; i < 4097; ++i) {
                auto r = record(fmt::format("line {}", i));
                // Records 0 to 4095 fill the channel and are expected in the file; record 4096
                // finds it full. The number has to agree with kCaptureChannelLines.
                if (i < 4096)
                    expected.push_back(format_capture_line(r));
                // Nothing reads the channel during this loop, so a layer that waited for room
                // would never return.
                layer.on_record(r);
            }
        }
        // Every sender is gone: the writer drains the queue and ends.
        diag_writer_thread(std::move(receiver), path);
    }
    // Compares order as well as content: the drop must take the newest line and leave the queued
    // ones untouched.
    EXPECT_EQ(stored_lines(path), expected);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DiagnosticWriterTest, UnopenableFileGoesToStandardError) {
    TempFolder dir;
    // A regular file stands where the path needs a folder, so opening fails for every user, root
    // included; a permission bit would not stop root.
    std::ofstream(dir.path() / "file") << "x";
    const auto path = dir.path() / "file" / "diag.tmp";
    auto [sender, receiver] = base::make_channel<std::string>(4);
    ::testing::internal::CaptureStderr();
    // The sender is still alive, so this call returns only because the writer gives up when the
    // file cannot be opened.
    diag_writer_thread(std::move(receiver), path);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open diag.tmp: Not a directory\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The receiver is gone with the thread: later lines are refused, not queued.
    EXPECT_FALSE(sender.try_send("late").has_value());
}

TEST(StartCaptureTest, EachLaunchWithCaptureOnAddsAHeaderLine) {
    TempFolder dir;
    const auto path = dir.path() / "diag.tmp";
    auto db = library::Database::open(dir.path() / "library.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->set_setting("diagnostic_mode", "true"));
    // Both rounds use the same database and capture file, as two launches would; the second must
    // append to the first one's line, not replace it.
    for (int launch = 0; launch < 2; ++launch) {
        std::atomic<bool> flag{false};
        log::testing::Capture capture("info");
        // An optional, because start_diagnostic_capture takes the receiver out of it when capture
        // starts and leaves it in place when capture is off.
        std::optional<CaptureReceiver> receiver;
        std::optional<CaptureSender> sender;
        {
            // The ends are moved out of the pair into optionals, so that the sender can be
            // released by hand later; the pair itself is gone after this block.
            auto [s, r] = base::make_channel<std::string>(kCaptureChannelLines);
            sender.emplace(std::move(s));
            receiver.emplace(std::move(r));
        }
        auto started = start_diagnostic_capture(*db, path, *sender, receiver, flag);
        ASSERT_TRUE(started);
        EXPECT_TRUE(*started);
        EXPECT_TRUE(flag);
        EXPECT_FALSE(receiver.has_value());
        EXPECT_TRUE(capture.contains("Diagnostic mode active — capturing logs"));
        // Releasing the last sender ends the writer; wait for its lines to appear.
        sender.reset();
        // There is no thread to join here, so the file is polled for one line per launch, up to
        // 2000 times 5 ms, about ten seconds. This also keeps the next launch from starting before
        // the header is stored.
        for (int i = 0; i < 2000 && stored_lines(path).size() < std::size_t(launch + 1); ++i)
            std::this_thread::sleep_for(milliseconds(5));
    }
    const auto lines = stored_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    // The expected header is built from the host name alone, so both launches must have stored the
    // same text.
    for (const auto& line : lines)
        EXPECT_EQ(line, diagnostic_header_line(short_host_name()));
}

TEST(StartCaptureTest, OffReportsALeftoverFileAndKeepsIt) {
    TempFolder dir;
    const auto path = dir.path() / "diag.tmp";
    std::ofstream(path) << "old\n";
    auto db = library::Database::open(dir.path() / "library.db");
    ASSERT_TRUE(db);
    // An empty entry skips the store, so that pass sees no setting at all. It has to come first,
    // because a stored value stays for the later passes. "True" shows that only the exact
    // lower-case word turns capture on.
    for (const char* stored : {"", "True", "false"}) {
        if (*stored != '\0') {
            ASSERT_TRUE(db->set_setting("diagnostic_mode", stored));
        }
        std::atomic<bool> flag{false};
        log::testing::Capture capture("info");
        auto [sender, r] = base::make_channel<std::string>(4);
        std::optional<CaptureReceiver> receiver(std::move(r));
        auto started = start_diagnostic_capture(*db, path, sender, receiver, flag);
        ASSERT_TRUE(started);
        EXPECT_FALSE(*started) << stored;
        EXPECT_FALSE(flag);
        // With capture off the receiver stays with the caller, as no writer was started to take
        // it.
        EXPECT_TRUE(receiver.has_value());
        // The leftover file is reported on every pass, which also shows that no earlier pass
        // removed it.
        EXPECT_TRUE(
            capture.contains("Diagnostic data found from previous session (crash recovery)"));
    }
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kestu::app
