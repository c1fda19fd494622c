// The launcher started from a process that ignores SIGPIPE gets the signal's default action back.
#include "platform/launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "base/testing/temp_folder.hpp"

namespace kestu::platform {
namespace {

TEST(Launch, TheLauncherOfAProcessIgnoringSigpipeEndsOnIt) {
    const base::testing::TempFolder bin;
    // An xdg-open that sends itself SIGPIPE: ignored, it would exit 0.
    const auto launcher = bin.write("xdg-open", "#!/bin/sh\nkill -PIPE $$\nexit 0\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    const std::string path = bin.path().string() + ":" + std::getenv("PATH");
    ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
    std::signal(SIGPIPE, SIG_IGN);
    const auto opened = open_with_default_application(bin.path() / "song.flac");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "xdg-open ended by signal " + std::to_string(SIGPIPE));
}

}  // namespace
}  // namespace kestu::platform
