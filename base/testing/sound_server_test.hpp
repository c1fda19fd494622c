#pragma once

// The fixture of a test that runs once against each kind of sound server: a private server of
// the parameter's kind, started for this process before each test.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/testing/sound_server.hpp"

namespace kestu::base::testing {

class SoundServerTest : public ::testing::TestWithParam<SoundServer::Kind> {
  protected:
    void SetUp() override {
        auto started = SoundServer::start_for_this_process(GetParam());
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
    }

    std::unique_ptr<SoundServer> server_;
};

}  // namespace kestu::base::testing
