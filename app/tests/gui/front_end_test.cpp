// The real front end in the real window, driven over WebDriver: the stopped view first, then a
// generated FLAC opened through the page's own bridge plays on virtual audio devices, its title,
// format and running position show in the window, a click on Pause pauses the engine, and Play
// after Stop shows the track's details again; Stop moves no control.
// Screenshots come from the X server (WebKitWebDriver's own hangs) into the build tree's
// gui/screenshots/.
#include <gtest/gtest.h>

#include "app/tests/gui/own_settings.hpp"
#include "webdriver.hpp"

namespace kestu::gui_testing {
namespace {

// A screenshot of the whole virtual screen; false when none could be taken or it is blank.
bool screenshot(const VirtualDisplay& display, const std::string& name) {
    const auto dir = std::filesystem::path(binary("gui/screenshots"));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (name + ".png")).string();
    if (!capture({"import", "-window", "root", path}, display.env()))
        return false;
    auto colours = capture({"identify", "-format", "%k", path}, {});
    return colours && std::stoi(*colours) > 16;
}

TEST(FrontEnd, StoppedViewThenAGeneratedFlacPlaysInTheWindow) {
    VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    TempFolder data;
    store_free_remote_port(data.path());
    const auto flac = data.path() / "music" / "01 - Window Light.flac";
    std::filesystem::create_directories(flac.parent_path());
    ASSERT_TRUE(capture({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", flac.string(), "synth",
                         "30", "sine", "440", "vol", "0.5"},
                        {}));
    ASSERT_TRUE(capture({"metaflac", "--set-tag=TITLE=Window Light",
                         "--set-tag=ARTIST=Test Artist", "--set-tag=ALBUM=Test Album",
                         flac.string()},
                        {}));

    auto env = display.env();
    env.insert(env.end(),
               {"KESTU_DATA_DIR=" + data.path().string(), "NO_COLOR=1", "KESTU_LOG=info"});
    std::unique_ptr<WebDriver> started = start_webdriver(env);
    ASSERT_TRUE(started) << "WebKitWebDriver did not start";
    WebDriver& driver = *started;
    ASSERT_TRUE(driver.open_session(binary("bin/kestu-gui-player"))) << driver.output().text();
    ASSERT_TRUE(driver.output().wait_for("Automation session started")) << driver.output().text();

    // The stopped view, as the page shows it before anything plays.
    ASSERT_TRUE(eventually([&] { return text_of(driver, "np-title") == "No track loaded"; }))
        << driver.output().text();
    EXPECT_EQ(text_of(driver, "np-position"), "0:00");
    // The page's text can stand before the window is first drawn on a loaded machine.
    EXPECT_TRUE(eventually([&] { return screenshot(display, "no-track-loaded"); }));

    // Scanned into the library and opened through the page's bridge, as the library view does.
    const Json scanned =
        invoke(driver, "library_scan_folder", {{"path", flac.parent_path().string()}});
    ASSERT_EQ(scanned.value("ok", false), true) << scanned.dump();
    const Json played = invoke(
        driver, "player_play_file",
        {{"args", {{"path", flac.string()}, {"cue_start_ms", nullptr}, {"cue_end_ms", nullptr}}}});
    ASSERT_EQ(played.value("ok", false), true) << played.dump() << "\n" << driver.output().text();

    EXPECT_TRUE(eventually([&] { return text_of(driver, "np-title") == "Window Light"; }))
        << text_of(driver, "np-title");
    EXPECT_EQ(text_of(driver, "np-artist"), "Test Artist");
    // The track's names come with the play; its format once the engine has opened the file,
    // which a loaded machine can show a status later.
    EXPECT_TRUE(eventually([&] { return text_of(driver, "np-codec") == "FLAC"; }))
        << text_of(driver, "np-codec");
    EXPECT_EQ(text_of(driver, "np-rate"), "44.1 kHz / 16-bit");
    EXPECT_EQ(text_of(driver, "np-duration"), "0:30");
    // The virtual device takes the samples at the file's pace, and the window follows.
    EXPECT_TRUE(eventually([&] {
        const std::string position = text_of(driver, "np-position");
        return !position.empty() && position != "0:00";
    })) << text_of(driver, "np-position");
    const Json status = player_status(driver);
    EXPECT_EQ(status.value("state", ""), "playing") << status.dump();
    EXPECT_GT(status.value("position_ms", 0), 0) << status.dump();
    EXPECT_TRUE(screenshot(display, "playing"));

    // A real click on the transport's Pause reaches the engine.
    ASSERT_TRUE(driver.click("button[aria-label=\"Pause\"]"));
    EXPECT_TRUE(eventually([&] { return player_status(driver).value("state", "") == "paused"; }))
        << player_status(driver).dump();
    EXPECT_TRUE(eventually([&] {
        return driver.script("return !!document.querySelector('button[aria-label=\"Play\"]');") ==
               true;
    }));

    // Stopped, then Play: the queue entry starts again from its path, and the panel still shows
    // the library's title, artist and album of a track that has no cover art.
    // Where the transport stands while a track is loaded; Stop must not move it.
    const auto transport_top = [&] {
        return driver.script("const r = document.querySelector('button[aria-label=Stop]')"
                             ".getBoundingClientRect(); return Math.round(r.top);");
    };
    const Json playing_top = transport_top();
    ASSERT_TRUE(playing_top.is_number()) << playing_top.dump();
    const Json stopped = invoke(driver, "player_stop", Json::object());
    ASSERT_EQ(stopped.value("ok", false), true) << stopped.dump();
    EXPECT_TRUE(eventually([&] { return player_status(driver).value("state", "") == "stopped"; }));
    ASSERT_TRUE(eventually([&] {
        return driver.script("return !!document.querySelector('button[aria-label=\"Play\"]');") ==
               true;
    }));
    EXPECT_TRUE(eventually([&] { return text_of(driver, "np-codec").empty(); }));
    EXPECT_EQ(transport_top(), playing_top) << "the transport moved on Stop";
    EXPECT_TRUE(screenshot(display, "stopped"));
    ASSERT_TRUE(driver.click("button[aria-label=\"Play\"]"));
    EXPECT_TRUE(eventually([&] { return player_status(driver).value("state", "") == "playing"; }))
        << player_status(driver).dump();
    EXPECT_TRUE(eventually([&] {
        return text_of(driver, "np-title") == "Window Light" &&
               text_of(driver, "np-artist") == "Test Artist" &&
               text_of(driver, "np-album") == "Test Album";
    })) << text_of(driver, "np-title") << " / " << text_of(driver, "np-artist") << " / "
        << text_of(driver, "np-album");
    EXPECT_TRUE(screenshot(display, "played-after-stop"));

    EXPECT_TRUE(driver.close());
    EXPECT_TRUE(driver.output().wait_for("Automation session closed the window")) << driver.output().text();
}

}  // namespace
}  // namespace kestu::gui_testing
