// The diagnostic-mode commands and the report ZIP: entries, their attributes, metadata.json, the
// capture copied with its secrets removed, and what capture looks like afterwards.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/commands/dispatcher.hpp"
#include "app/diagnostic.hpp"
#include "app/state.hpp"
#include "base/testing/temp_folder.hpp"
#include "base/version.hpp"
#include "capture_line.hpp"
#include "command_calls.hpp"
#include "file_contents.hpp"
#include "state_without_engine.hpp"

namespace kestu::app::commands {
// Defined beside the commands.
void register_diagnostic_commands(Registry& registry);
// Declared outside the unnamed namespace so that it names the real function. The name, namespace
// and parameter type must match the definition, or the test program does not link.
std::string format_export_time(std::chrono::system_clock::time_point time);

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using app::testing::write_file;

// What Python's zipfile reads of the archive: one line per entry, then each entry's bytes in hex.
std::vector<std::string> zip_listing(const fs::path& zip) {
    // Fields are separated by single spaces, and the hex data comes last because it holds no space
    // itself. The path is pasted into a quoted Python string, so it must contain no single quote
    // or backslash.
    const std::string script = fmt::format(
        "import zipfile\n"
        "z = zipfile.ZipFile('{}')\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.compress_type, i.date_time, i.external_attr, i.extra.hex(),"
        " z.read(i).hex())\n",
        zip.string());
    // Written beside the archive under a fixed name, so a second listing in the same folder
    // replaces the script of the first.
    const fs::path script_file = zip.parent_path() / "list.py";
    write_file(script_file, script);
    // Only standard output is read. If Python fails, for example on a broken archive, the list
    // comes back empty or short and the caller's check of the entry count fails.
    FILE* pipe = ::popen(fmt::format("python3 {}", script_file.string()).c_str(), "r");
    std::vector<std::string> lines;
    char buffer[1 << 16];
    std::string all;
    // Collected in full before it is split, because the hex of one entry can be longer than the
    // buffer and a line may span several reads.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        all.append(buffer, n);
    ::pclose(pipe);
    std::istringstream stream(all);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Turns two digits at a time into one byte: "7b0a" gives an opening brace and a newline. An odd
// last digit is ignored, and text that does not start as a hex number makes std::stoi throw.
std::string unhex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Each test gets its own folder, an empty database and a state without a running engine, and calls
// the commands by name through the registry. The capture flag is global to the process, so it is
// cleared both before and after each test.
class DiagnosticCommandsTest : public testing::CommandCallsTest {
  protected:
    // Bases are constructed before members, so own_runtime_ does not exist yet at this point and
    // the base constructor must do no more than keep the reference.
    DiagnosticCommandsTest() : CommandCallsTest(own_runtime_) {}
    void SetUp() override {
        state_ = app::testing::app_state_without_engine(app::testing::empty_database(),
                                                        dir_ / "diag.tmp");
        managed_.manage(state_);
        register_diagnostic_commands(registry_);
        diagnostic_mode_flag.store(false);
    }
    void TearDown() override {
        // Runs after a failed assertion as well, so a test that stops halfway does not leave
        // capture on for the next one.
        diagnostic_mode_flag.store(false);
    }

    // Gives nullopt both when the key was never stored and when reading it failed; a test that
    // expects nullopt cannot tell these apart.
    std::optional<std::string> setting(std::string_view key) {
        auto value = state_->db.lock()->get_setting(key);
        return value ? *value : std::nullopt;
    }

    // The order of the members matters: dir_ is initialised from folder_, and members are
    // destroyed in reverse, so the runtime goes first and the folder outlives the state.
    base::testing::TempFolder folder_{"kestu-diag"};
    const fs::path dir_ = folder_.path();
    std::shared_ptr<AppState> state_;
    base::Runtime own_runtime_{1, 1};  // last: see CommandCallsTest
};

TEST_F(DiagnosticCommandsTest, ExportWritesTheReportAndEndsCapture) {
    // A capture as an older build may have left it: one line with a PIN in clear text, and a
    // line that is not an encoded line at all.
    const std::string plain = *encode_capture_line("2025-01-02T12:00:00.500Z INFO a:1 [t] Loaded");
    // Encoded directly, without format_capture_line, which would have redacted the PIN before it
    // was stored. Removing it is thus left to the export.
    const std::string secret =
        *encode_capture_line("2025-01-02T12:00:01.000Z INFO a:2 [t] pin=1234");
    // The exclamation mark is outside the base64 alphabet, so the third line cannot be decoded.
    const std::string capture = fmt::format("{}\n{}\nnot-base64!\n", plain, secret);
    write_file(state_->diag_path, capture);
    diagnostic_mode_flag.store(true);
    EXPECT_EQ(call("diagnostic_get_status").text(), R"({"active":true,"has_data":true})");

    const fs::path report = dir_ / "report.zip";
    const Answer answer = call("diagnostic_export", {{"exportPath", report.string()}});
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(answer.text(), "null");

    struct stat info {};
    ASSERT_EQ(::stat(report.c_str(), &info), 0);
    // Only the owner may read or write the report, as it carries log lines.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::vector<std::string> entries = zip_listing(report);
    ASSERT_EQ(entries.size(), 2u);
    // Deflate (8), 1980-01-01 00:00, no attributes, no extra fields (so no ZIP64 either).
    const std::string attributes = " 8 (1980, 1, 1, 0, 0, 0) 0  ";
    // Only the start is compared, as the rest of the line is the entry's data. The two spaces that
    // end the expected attributes surround the empty extra field.
    EXPECT_THAT(entries[0], ::testing::StartsWith("metadata.json" + attributes));
    EXPECT_THAT(entries[1], ::testing::StartsWith("diag.tmp" + attributes));

    // The data is whatever follows the last space, so the spaces inside the printed date do not
    // matter.
    const std::string metadata = unhex(entries[0].substr(entries[0].rfind(' ') + 1));
    const std::string version(base::version());
    // The pattern has to match the whole text, so an added key, a changed order or a final newline
    // fails too.
    EXPECT_THAT(metadata, MatchesRegex("\\{\n"
                                       "  \"app\": \"kestu\",\n"
                                       "  \"arch\": \"x86_64\",\n"
                                       "  \"exported_at\": \"[0-9T:.-]+\\+00:00\",\n"
                                       "  \"hostname\": \"[^\"]+\",\n"
                                       "  \"os\": \"linux\",\n"
                                       "  \"version\": \"" +
                                       version + "\"\n\\}"));
    // The pattern above accepts any host name; this pins it to the short one.
    EXPECT_NE(metadata.find(fmt::format("\"hostname\": \"{}\"", short_host_name())),
              std::string::npos);

    // Lines without a secret are copied byte for byte; the PIN is gone.
    const std::string copied = unhex(entries[1].substr(entries[1].rfind(' ') + 1));
    std::vector<std::string> lines;
    std::istringstream stream(copied);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], plain);
    // This line is compared after decoding, because a changed text has to be compressed and
    // encoded anew. The time, place and key around the PIN must survive.
    EXPECT_EQ(app::testing::decode_capture_line(lines[1]),
              "2025-01-02T12:00:01.000Z INFO a:2 [t] pin=[redacted]");
    // A line that cannot be decoded is carried over as it stands, neither dropped nor a reason for
    // the export to fail.
    EXPECT_EQ(lines[2], "not-base64!");

    // Capture is over: flag, setting and file.
    EXPECT_FALSE(diagnostic_mode_flag.load());
    // The stored value matters for the next launch; the flag covers only the running process.
    EXPECT_EQ(setting("diagnostic_mode"), "false");
    EXPECT_FALSE(fs::exists(state_->diag_path));
    EXPECT_EQ(call("diagnostic_get_status").text(), R"({"active":false,"has_data":false})");

    // A second report has nothing left to copy.
    const fs::path second = dir_ / "second.zip";
    ASSERT_TRUE(call("diagnostic_export", {{"exportPath", second.string()}}).ok);
    const std::vector<std::string> again = zip_listing(second);
    // Without a capture file the report is still written, but with metadata.json as its only
    // entry.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_THAT(again[0], ::testing::StartsWith("metadata.json "));
}

TEST_F(DiagnosticCommandsTest, ExportThatCannotCreateItsFileChangesNothing) {
    write_file(state_->diag_path, "line\n");
    diagnostic_mode_flag.store(true);
    const Answer answer =
        call("diagnostic_export", {{"exportPath", (dir_ / "missing" / "r.zip").string()}});
    // The parent folder does not exist, so creating the report fails, and the system's reason is
    // passed on in the message.
    EXPECT_EQ(answer.text(),
              R"({"message":"Failed to create export file: No such file or directory"})");
    EXPECT_TRUE(diagnostic_mode_flag.load());
    EXPECT_TRUE(fs::exists(state_->diag_path));
    // The setting was never stored, so nullopt shows that the failed export did not write even
    // "false". The user can try again with the capture intact.
    EXPECT_EQ(setting("diagnostic_mode"), std::nullopt);
}

TEST_F(DiagnosticCommandsTest, ExportToAPipeIsRefusedAtOnce) {
    write_file(state_->diag_path, "line\n");
    diagnostic_mode_flag.store(true);
    const fs::path pipe = dir_ / "report.zip";
    // A plain open for writing on a FIFO waits until a reader appears, so without the refusal the
    // first call could hang here.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string refused = R"({"message":"Failed to create export file: not a regular file"})";
    EXPECT_EQ(call("diagnostic_export", {{"exportPath", pipe.string()}}).text(), refused);
    // With a reader waiting, the capture would otherwise flow into whoever holds the pipe.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the reading end open although nobody writes.
    ASSERT_GE(reader, 0);
    EXPECT_EQ(call("diagnostic_export", {{"exportPath", pipe.string()}}).text(), refused);
    char byte = 0;
    // The result is 0 with no writer and -1 when a writer has sent nothing yet; 1 would mean that
    // a byte of the report reached the pipe.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_TRUE(diagnostic_mode_flag.load());
    EXPECT_TRUE(fs::exists(state_->diag_path));
}

TEST_F(DiagnosticCommandsTest, ActivateStoresTheSettingOnlyAndDeactivateStopsAtOnce) {
    EXPECT_EQ(call("diagnostic_activate").text(), "null");
    EXPECT_EQ(setting("diagnostic_mode"), "true");
    EXPECT_FALSE(diagnostic_mode_flag.load());  // from the next launch on

    write_file(state_->diag_path, "line\n");
    // Set by hand, because activating does not start capture in the running process.
    diagnostic_mode_flag.store(true);
    EXPECT_EQ(call("diagnostic_deactivate").text(), "null");
    EXPECT_FALSE(diagnostic_mode_flag.load());
    EXPECT_EQ(setting("diagnostic_mode"), "false");
    EXPECT_FALSE(fs::exists(state_->diag_path));

    // A store that refuses the write.
    ASSERT_TRUE(state_->db.lock()
                    ->execute_batch("CREATE TRIGGER refuse_insert BEFORE INSERT ON settings "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                                    "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .has_value());
    // Both triggers are needed: the setting already has a row, and storing it may insert or
    // update. Only the prefix is checked, as the rest is the database's own text.
    EXPECT_THAT(call("diagnostic_activate").value["message"].get<std::string>(),
                ::testing::StartsWith("Failed to set diagnostic flag: "));
}

TEST(ExportTimeTest, UsesTheFewestFractionDigitsThatAreExact) {
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1735819200)};  // 2025-01-02T12:00:00Z
    // Digits come in groups of three: none, 3, 6 or 9. So 120 ns needs all nine, and its final
    // zero is kept.
    const std::pair<nanoseconds, const char*> cases[] = {
        {nanoseconds(0), "2025-01-02T12:00:00+00:00"},
        {milliseconds(500), "2025-01-02T12:00:00.500+00:00"},
        {microseconds(1), "2025-01-02T12:00:00.000001+00:00"},
        {nanoseconds(120), "2025-01-02T12:00:00.000000120+00:00"},
    };
    // The cast fits the offset to the clock's own tick. The 120 ns case needs a clock that counts
    // nanoseconds, as on Linux with libstdc++; a coarser tick would cut it to zero.
    for (const auto& [offset, text] : cases)
        EXPECT_EQ(format_export_time(base + duration_cast<system_clock::duration>(offset)), text);
}

}  // namespace
}  // namespace kestu::app::commands
