// kestu-invoke end to end: a folder scan through the dispatcher, then the shell's error answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Result {
    std::string out;
    int status = -1;
};

std::string tool() {
    const char* build = std::getenv("KESTU_BINARY_DIR");
    EXPECT_NE(build, nullptr);
    return std::string(build ? build : ".") + "/bin/kestu-invoke ";
}

Result run_shell(const std::string& command) {
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        result.out.append(chunk, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Result invoke(const std::string& arguments) {
    return run_shell(tool() + arguments + " 2>/dev/null");
}

TEST(InvokeTest, ScansAFolderAndAnswersErrorsOnOneLine) {
    char pattern[] = "/tmp/kestu-invoke-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    const auto music = dir / "music";
    std::filesystem::create_directories(music / "sub");
    for (const char* name : {"a.wav", "sub/b.wav"}) {
        const std::string make = "sox -n -r 44100 -c 2 -b 16 '" + (music / name).string() +
                                 "' synth 0.2 sine 440 2>/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
    }
    const std::string data = "--data-dir '" + (dir / "data").string() + "' ";

    const Result scanned =
        invoke(data + "library_scan_folder '{\"path\":\"" + music.string() + "\"}'");
    EXPECT_EQ(scanned.status, 0);
    EXPECT_EQ(scanned.out, "{\"folder\":\"" + music.string() +
                               "\",\"files_found\":2,\"files_scanned\":2,\"files_added\":2,"
                               "\"files_failed\":0,\"current_file\":null,\"is_complete\":true,"
                               "\"failed_files\":[]}\n");

    // Scanned again, unchanged: found again, nothing added.
    const Result again =
        invoke(data + "library_scan_folder '{\"path\":\"" + music.string() + "\"}'");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("\"files_found\":2"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("\"files_added\":0"), std::string::npos) << again.out;

    const Result missing = invoke(data + "library_scan_folder '{}'");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out,
              "\"invalid args `path` for command `library_scan_folder`: command "
              "library_scan_folder missing required key path\"\n");

    const Result absent = invoke(data + "library_scan_folder '{\"path\":\"/no/such/folder\"}'");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "{\"message\":\"Folder does not exist: /no/such/folder\"}\n");

    const Result unknown = invoke(data + "Library_scan_folder");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "\"Command Library_scan_folder not found\"\n");

    std::filesystem::remove_all(dir);
}

TEST(InvokeTest, RunsSeveralCommandsInOneProcessInOrder) {
    char pattern[] = "/tmp/kestu-invoke-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    const std::string data = "--data-dir '" + (dir / "data").string() + "' ";

    // From the command line: each answer on its own line, a failure among them sets the status
    // and the commands after it still run.
    const Result listed = invoke(data +
                                 "library_get_track_count Library_nope "
                                 "library_get_track_count '{}'");
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "0\n\"Command Library_nope not found\"\n0\n");

    // One per line on standard input, blank lines passed over.
    const Result piped = run_shell("printf 'library_get_track_count\\n\\n  library_get_track_count "
                                   "{}\\n' | " +
                                   tool() + data + "- 2>/dev/null");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "0\n0\n");

    // --time: one duration line per command on standard error, the answers unchanged.
    const Result timed = run_shell(tool() + data +
                                   "--time library_get_track_count library_get_track_count "
                                   "2>&1 >/dev/null | grep -c '^time library_get_track_count '");
    EXPECT_EQ(timed.out, "2\n");

    // Arguments with no command before them, and bad JSON, run nothing.
    EXPECT_EQ(invoke(data + "'{}'").status, 2);
    EXPECT_EQ(invoke(data + "library_get_track_count '{nope'").status, 2);
    std::filesystem::remove_all(dir);
}

}  // namespace
