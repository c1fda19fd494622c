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

Result invoke(const std::string& arguments) {
    const char* build = std::getenv("KESTU_BINARY_DIR");
    EXPECT_NE(build, nullptr);
    const std::string command =
        std::string(build ? build : ".") + "/bin/kestu-invoke " + arguments + " 2>/dev/null";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        result.out.append(chunk, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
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

}  // namespace
