// The front end as people see it: the real window, its own web engine, a library of three
// albums on virtual audio devices. Every view and settings tab is photographed from the X
// server (into the build tree's gui/screenshots/), and what the Chromium suite cannot see is
// checked in the drawn pixels and the window's own layout: form controls legible on their
// ground, the equaliser's bands upright and raised by a drag upwards, the window's icon and the
// tray's copy of it, every control reachable at the smallest window and the track table's
// Duration column in view at the default one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include "app/tests/gui/own_settings.hpp"
#include "webdriver.hpp"

namespace kestu::gui_testing {
namespace {

// ---- Pixels ----

struct Colour {
    int r = 0, g = 0, b = 0;
    bool operator<(const Colour& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

std::string text_of(const Colour& c) {
    return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
           ")";
}

double luminance(const Colour& c) {
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(const Colour& a, const Colour& b) {
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// "rgb(1, 2, 3)" or "rgba(1, 2, 3, 0.5)" as the page computes a colour.
Colour parse_css(const std::string& text) {
    Colour c;
    std::sscanf(text.c_str(), "rgb%*[a](%d, %d, %d", &c.r, &c.g, &c.b);
    std::sscanf(text.c_str(), "rgb(%d, %d, %d", &c.r, &c.g, &c.b);
    return c;
}

struct Image {
    int width = 0;
    int height = 0;
    std::string rgb;
    Colour at(int x, int y) const {
        const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<std::uint8_t>(rgb[i]), static_cast<std::uint8_t>(rgb[i + 1]),
                static_cast<std::uint8_t>(rgb[i + 2])};
    }
};

// A binary PPM (P6, 8 bits) as ImageMagick writes it.
std::optional<Image> parse_ppm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    int max = 0;
    Image image;
    in >> magic >> image.width >> image.height >> max;
    if (magic != "P6" || max != 255 || image.width <= 0 || image.height <= 0)
        return std::nullopt;
    in.get();
    const auto size = static_cast<std::size_t>(image.width) * image.height * 3;
    image.rgb.resize(size);
    in.read(image.rgb.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::size_t>(in.gcount()) != size)
        return std::nullopt;
    return image;
}

// What a box of the screen shows: its commonest colour (the ground) and the colour that stands
// out most from it among those drawn more than once (the text's core).
struct Drawn {
    Colour ground;
    Colour ink;
};

Drawn drawn(const Image& image, int x0, int y0, int x1, int y1) {
    std::map<Colour, int> counts;
    for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x)
            ++counts[image.at(x, y)];
    Drawn d;
    int most = 0;
    for (const auto& [colour, count] : counts) {
        if (count > most) {
            most = count;
            d.ground = colour;
        }
    }
    d.ink = d.ground;
    for (const auto& [colour, count] : counts)
        if (count > 1 && contrast(colour, d.ground) > contrast(d.ink, d.ground))
            d.ink = colour;
    return d;
}

// ---- The window ----

// Three albums of four short tracks (the last has no year, as a tagger may leave it, and a long
// title) and a live album of three tracks split by a CUE sheet.
std::filesystem::path make_library(const std::filesystem::path& root) {
    struct Album {
        const char* artist;
        const char* title;
        const char* year;
    };
    const Album albums[] = {{"Aurora Lane", "Northern Rooms", "2019"},
                            {"The Glass Hours", "Signals at Dusk", "2021"},
                            {"Marrow & Vine", "Low Tide Letters at the Window", nullptr}};
    const char* titles[] = {"First Light", "Harbour Road", "Paper Moons", "Last Train Home"};
    const auto music = root / "music";
    int n = 0;
    for (const auto& album : albums) {
        const auto folder = music / album.artist / album.title;
        std::filesystem::create_directories(folder);
        for (int track = 1; track <= 4; ++track, ++n) {
            const auto file = folder / (std::to_string(track) + " - " + titles[track - 1] + ".flac");
            capture({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", file.string(), "synth",
                     "8", "sine", std::to_string(220 + 40 * n), "vol", "0.3"},
                    {});
            std::vector<std::string> tag{"metaflac",
                                         std::string("--set-tag=TITLE=") + titles[track - 1],
                                         std::string("--set-tag=ARTIST=") + album.artist,
                                         std::string("--set-tag=ALBUM=") + album.title,
                                         "--set-tag=TRACKNUMBER=" + std::to_string(track)};
            if (album.year != nullptr)
                tag.push_back(std::string("--set-tag=DATE=") + album.year);
            tag.push_back(file.string());
            capture(tag, {});
        }
    }
    // A live album as one file with a CUE sheet that names each track's performer.
    const auto live = music / "Cinder Choir" / "Harbour Sessions";
    std::filesystem::create_directories(live);
    capture({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", (live / "Harbour Sessions.flac").string(),
             "synth", "24", "sine", "330", "vol", "0.3"},
            {});
    std::ofstream(live / "Harbour Sessions.cue") << R"(PERFORMER "Cinder Choir"
TITLE "Harbour Sessions"
FILE "Harbour Sessions.flac" WAVE
  TRACK 01 AUDIO
    TITLE "Tide Song"
    PERFORMER "Cinder Choir"
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    TITLE "Salt Wind"
    PERFORMER "Cinder Choir"
    INDEX 01 00:08:00
  TRACK 03 AUDIO
    TITLE "Lantern Hymn"
    PERFORMER "Cinder Choir"
    INDEX 01 00:16:00
)";
    return music;
}

// The real program on a virtual display, driven through WebKitWebDriver, with the library
// scanned and one track playing.
class Window {
public:
    bool open(std::string& why) {
        if (!display_.ok())
            return (why = "no virtual display"), false;
        const auto music = make_library(data_.path());
        store_free_remote_port(data_.path());
        auto env = display_.env();
        env.insert(env.end(),
                   {"KESTU_DATA_DIR=" + data_.path().string(), "NO_COLOR=1", "KESTU_LOG=info"});
        driver_ = start_webdriver(env);
        if (!driver_)
            return (why = "WebKitWebDriver did not start"), false;
        if (!driver_->open_session(binary("bin/kestu-gui-player")) ||
            !driver_->output().wait_for("Automation session started"))
            return (why = driver_->output().text()), false;
        if (!eventually([&] { return text_of(*driver_, "np-title") == "No track loaded"; }))
            return (why = "the page did not come up\n" + driver_->output().text()), false;
        const Json scanned = invoke(*driver_, "library_scan_folder", {{"path", music.string()}});
        if (!scanned.value("ok", false))
            return (why = "library_scan_folder: " + scanned.dump()), false;
        if (!eventually([&] {
                return invoke(*driver_, "library_get_stats", Json::object())
                           .value("value", Json::object())
                           .value("track_count", 0) == 15;
            }, std::chrono::seconds(60)))
            return (why = "the scan did not finish"), false;
        const auto first = music / "Aurora Lane" / "Northern Rooms" / "1 - First Light.flac";
        const Json played = invoke(*driver_, "player_play_file",
                                   {{"args",
                                     {{"path", first.string()},
                                      {"cue_start_ms", nullptr},
                                      {"cue_end_ms", nullptr}}}});
        if (!played.value("ok", false))
            return (why = "player_play_file: " + played.dump()), false;
        if (!eventually([&] { return text_of(*driver_, "np-title") == "First Light"; }))
            return (why = "the track did not show"), false;
        // Paused, so that the screenshots do not change while they are taken.
        invoke(*driver_, "player_pause", Json::object());
        reload();
        auto id = capture({"xdotool", "search", "--onlyvisible", "--name", "^Kestu$"},
                          display_.env());
        if (!id || id->empty())
            return (why = "no window named Kestu"), false;
        window_id_ = id->substr(0, id->find('\n'));
        // The pointer to the screen's far corner, so that no tooltip of a control under it lies
        // over the screenshots.
        capture({"xdotool", "mousemove", "10000", "10000"}, display_.env());
        return true;
    }

    WebDriver& driver() { return *driver_; }
    const std::string& window_id() const { return window_id_; }
    const VirtualDisplay& display() const { return display_; }
    std::vector<std::string> env() const { return display_.env(); }

    // The page again from the start (the stores re-read what the back end holds), shown.
    void reload() {
        driver_->script("location.reload();");
        eventually([&] { return !text_of(*driver_, "np-title").empty(); });
        settle();
    }

    // Waits for two animation frames, so what the page changed is drawn.
    void settle() {
        driver_->script("const done = arguments[arguments.length - 1];"
                        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                        true);
    }

    bool click(const std::string& css) {
        const bool clicked = driver_->click(css);
        settle();
        return clicked;
    }

    // Shows a main view through the icon strip.
    bool show_view(const std::string& label) {
        return click("nav button[aria-label=\"" + label + "\"]");
    }

    bool show_settings_tab(const std::string& label) {
        if (!show_view("Settings"))
            return false;
        const Json done = driver_->script(
            "const tab = [...document.querySelectorAll('nav[aria-label=\"Settings tabs\"] button')]"
            ".find((b) => "
            "b.textContent.trim() === " + Json(label).dump() + "); tab?.click(); return !!tab;");
        settle();
        return done == true;
    }

    bool show_library_tab(const std::string& label) {
        if (!show_view("Library"))
            return false;
        const Json done = driver_->script(
            "const tab = [...document.querySelectorAll('[role=tab]')].find((b) => "
            "b.textContent.trim() === " + Json(label).dump() + "); tab?.click(); return !!tab;");
        settle();
        return done == true;
    }

    // The window as the X server shows it, kept as gui/screenshots/NAME.png.
    std::optional<Image> photograph(const std::string& name) {
        settle();
        const auto dir = std::filesystem::path(binary("gui/screenshots"));
        std::filesystem::create_directories(dir);
        const std::string path = (dir / (name + ".png")).string();
        if (!capture({"import", "-window", window_id_, path}, display_.env()))
            return std::nullopt;
        auto ppm = capture({"convert", path, "-depth", "8", "ppm:-"}, {});
        return ppm ? parse_ppm(*ppm) : std::nullopt;
    }

private:
    VirtualDisplay display_;
    TempFolder data_;
    std::unique_ptr<WebDriver> driver_;
    std::string window_id_;
};

// Every form field in view that shows text: where it is, its text colour and whether it holds
// a value (a placeholder alone is not checked for contrast).
constexpr const char* kFieldsInView = R"js(
const out = [];
for (const e of document.querySelectorAll('select, input, textarea')) {
  if (['checkbox', 'radio', 'range', 'hidden', 'file'].includes(e.type) || e.disabled) continue;
  const r = e.getBoundingClientRect();
  const s = getComputedStyle(e);
  if (r.width < 12 || r.height < 12 || s.visibility !== 'visible' || s.opacity === '0') continue;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !(hit === e || e.contains(hit))) continue;
  const value = e.tagName === 'SELECT' ? (e.selectedOptions[0]?.textContent ?? '') : e.value;
  out.push({ name: e.getAttribute('aria-label') || e.placeholder || e.tagName, x: r.left, y: r.top,
             w: r.width, h: r.height, color: s.color, filled: value.trim() !== '' });
}
return out;
)js";

// Checks the drawn pixels of every form field in view: its ground against its own text colour,
// also at its right end (where a toolkit draws arrows and spin buttons), and the drawn text.
void expect_legible_fields(Window& window, const std::string& view) {
    SCOPED_TRACE(view);
    const Json fields = window.driver().script(kFieldsInView);
    ASSERT_TRUE(fields.is_array()) << fields.dump();
    const auto image = window.photograph(view);
    ASSERT_TRUE(image) << "no screenshot of " << view;
    for (const auto& field : fields) {
        const std::string name = field.value("name", "");
        const int x = static_cast<int>(field.value("x", 0.0));
        const int y = static_cast<int>(field.value("y", 0.0));
        const int w = static_cast<int>(field.value("w", 0.0));
        const int h = static_cast<int>(field.value("h", 0.0));
        const Colour text = parse_css(field.value("color", ""));
        const int inset = 3;
        const Drawn whole = drawn(*image, x + inset, y + inset, x + w - inset, y + h - inset);
        const Drawn end = drawn(*image, x + w - inset - 18, y + inset, x + w - inset, y + h - inset);
        EXPECT_GE(contrast(whole.ground, text), 4.5)
            << name << ": text " << text_of(text) << " on a drawn ground of "
            << text_of(whole.ground);
        EXPECT_GE(contrast(end.ground, text), 4.5)
            << name << ": its right end is drawn " << text_of(end.ground) << " under text "
            << text_of(text);
        if (field.value("filled", false)) {
            EXPECT_GE(contrast(whole.ink, whole.ground), 4.5)
                << name << ": drawn text " << text_of(whole.ink) << " on "
                << text_of(whole.ground);
        }
    }
}

// The controls a user must reach, with what keeps each from being used: outside the window,
// clipped by a box that does not scroll, or covered. Boxes that scroll are scrolled to the
// control first, as a user would; the library's tabs, the icon strip, the settings tabs and the
// volume row must be in view without that.
constexpr const char* kUnreachable = R"js(
const fixed = (e) => e.matches('.library-header *, .icon-strip *, nav.tabs *, .volume, .volume *');
const scrolls = (o) => o === 'auto' || o === 'scroll';
const name = (e) => !e ? 'nothing' : (e.getAttribute('aria-label') || e.title || e.textContent.trim().slice(0, 30)
  || e.className || e.tagName);
const bad = [];
const targets = [...document.querySelectorAll(
  'button, [role=tab], select, input:not([type=checkbox]):not([type=hidden]), textarea, .volume')];
for (const e of targets) {
  const s = getComputedStyle(e);
  if (s.visibility !== 'visible' || s.display === 'none' || e.getClientRects().length === 0) continue;
  if (e.getBoundingClientRect().width === 0) continue;
  if (!fixed(e)) {
    for (let a = e.parentElement; a; a = a.parentElement) {
      const st = getComputedStyle(a);
      const r = e.getBoundingClientRect();
      const ar = a.getBoundingClientRect();
      if (scrolls(st.overflowY) && a.scrollHeight > a.clientHeight) {
        const top = ar.top + a.clientTop;
        if (r.top < top) a.scrollTop -= top - r.top;
        else if (r.bottom > top + a.clientHeight) a.scrollTop += r.bottom - (top + a.clientHeight);
      }
      if (scrolls(st.overflowX) && a.scrollWidth > a.clientWidth) {
        const left = ar.left + a.clientLeft;
        if (r.left < left) a.scrollLeft -= left - r.left;
        else if (r.right > left + a.clientWidth) a.scrollLeft += r.right - (left + a.clientWidth);
      }
    }
  }
  const r = e.getBoundingClientRect();
  let why = null;
  if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
    why = 'outside the window';
  }
  for (let a = e.parentElement; a && !why && a !== document.documentElement; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
    const ar = a.getBoundingClientRect();
    const right = ar.left + a.clientLeft + a.clientWidth;
    const bottom = ar.top + a.clientTop + a.clientHeight;
    if (r.left < ar.left - 0.5 || r.top < ar.top - 0.5 || r.right > right + 0.5 || r.bottom > bottom + 0.5) {
      why = 'clipped by ' + (a.className || a.tagName);
    }
  }
  if (!why) {
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === e || e.contains(hit) || hit.contains(e))) why = 'covered by ' + name(hit);
  }
  if (why) bad.push(name(e) + ': ' + why);
}
return bad;
)js";

void expect_reachable(Window& window, const std::string& view) {
    const Json bad = window.driver().script(kUnreachable);
    window.photograph(view);
    ASSERT_TRUE(bad.is_array()) << view << ": " << bad.dump();
    EXPECT_TRUE(bad.empty()) << view << ": " << bad.dump(2);
}

// The track table's header labels that their column cuts short.
constexpr const char* kCutHeaders = R"js(
return [...document.querySelectorAll('.track-header .cell')].filter((cell) => {
  const s = getComputedStyle(cell);
  const room = cell.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  return cell.querySelector('.label').getBoundingClientRect().width > room + 0.5;
}).map((cell) => cell.dataset.column + ': ' + cell.querySelector('.label').getBoundingClientRect().width +
  ' px in ' + cell.clientWidth + ' px');
)js";

// Texts that their box cuts short (an ellipsis, or hidden past its edge), among the track
// table's cells of the given columns (all of them when none is given) and the grid's card
// titles.
constexpr const char* kCutTexts = R"js(
const columns = arguments[0];
const cut = (e) => e.scrollWidth > e.clientWidth + 0.5;
const cells = [...document.querySelectorAll('.track-row .cell')].filter((cell) =>
  !columns || columns.some((c) => cell.classList.contains(c)));
return [...cells.map((cell) => cell.querySelector('.text') ?? cell),
        ...document.querySelectorAll('.card-title')]
  .filter((e) => e.getClientRects().length > 0 && cut(e))
  .map((e) => e.textContent.trim() + ': ' + e.scrollWidth + ' px in ' + e.clientWidth + ' px');
)js";

// The room the track table leaves unused beside its columns.
constexpr const char* kSpareTableRoom = R"js(
const header = document.querySelector('.track-header');
if (!header) return null;
const cells = [...header.querySelectorAll('.cell')];
const used = cells.reduce((sum, c) => sum + c.getBoundingClientRect().width, 0);
return Math.round(header.parentElement.clientWidth - used);
)js";

// Boxes in view that the user would have to scroll sideways, with how far.
constexpr const char* kSidewaysScrolls = R"js(
return [...document.querySelectorAll('*')].filter((e) => {
  const s = getComputedStyle(e);
  return ['auto', 'scroll'].includes(s.overflowX) && e.getClientRects().length > 0 &&
    e.scrollWidth > e.clientWidth + 1;
}).map((e) => (e.className || e.tagName) + ': ' + e.scrollWidth + ' px in ' + e.clientWidth + ' px');
)js";

// The most room a Quality cell leaves beside its text.
constexpr const char* kQualitySpare = R"js(
const spare = [...document.querySelectorAll('.track-row .cell.quality')].map((c) => {
  const s = getComputedStyle(c);
  return c.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) -
    c.querySelector('.text').getBoundingClientRect().width;
});
return spare.length ? Math.round(Math.max(...spare)) : null;
)js";

// The narrowest label column of the settings rows in view (null without any).
constexpr const char* kNarrowestLabel = R"js(
const widths = [...document.querySelectorAll('.setting > :first-child, .row > :first-child')]
  .filter((e) => e.getClientRects().length > 0).map((e) => e.getBoundingClientRect().width);
return widths.length ? Math.round(Math.min(...widths)) : null;
)js";

// The window made that size, and the page drawn at it.
bool resized(Window& window, int width, int height) {
    if (!window.driver().resize(width, height))
        return false;
    const bool sized = eventually([&] {
        return window.driver().script("return [innerWidth, innerHeight];") ==
               Json({width, height});
    });
    window.settle();
    return sized;
}

// ---- The tests ----

const std::vector<std::string> kLibraryTabs{"Tracks", "Albums", "Artists", "Folders"};
const std::vector<std::string> kSettingsTabs{"Library", "Audio Output", "Remote", "Advanced",
                                             "About"};

std::string slug(std::string text) {
    for (char& c : text)
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    return text;
}

TEST(Look, EveryViewAtTheDefaultSize) {
    Window window;
    std::string why;
    ASSERT_TRUE(window.open(why)) << why;
    WebDriver& driver = window.driver();
    EXPECT_EQ(driver.script("return [innerWidth, innerHeight];"), Json({1200, 800}));

    // The window's own icon, and the tray's copy of it.
    const auto icon = capture({"xprop", "-id", window.window_id(), "_NET_WM_ICON"}, window.env());
    ASSERT_TRUE(icon);
    EXPECT_NE(icon->find("Icon (16 x 16)"), std::string::npos) << *icon;
    const auto names = capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.ListNames"},
                               window.env());
    ASSERT_TRUE(names);
    const auto at = names->find("org.kde.StatusNotifierItem-");
    ASSERT_NE(at, std::string::npos) << *names;
    const std::string item = names->substr(at, names->find('\'', at) - at);
    const auto pixmap = capture({"gdbus", "call", "--session", "--dest", item, "--object-path",
                                 "/StatusNotifierItem", "--method",
                                 "org.freedesktop.DBus.Properties.Get",
                                 "org.kde.StatusNotifierItem", "IconPixmap"},
                                window.env());
    ASSERT_TRUE(pixmap);
    EXPECT_NE(pixmap->find("(16, 16, "), std::string::npos) << *pixmap;

    // Every tab of the library, the Duration column in view on the track table.
    for (const auto& tab : kLibraryTabs) {
        ASSERT_TRUE(window.show_library_tab(tab)) << tab;
        expect_legible_fields(window, "library-" + slug(tab));
    }
    ASSERT_TRUE(window.show_library_tab("Tracks"));
    const Json duration = driver.script(
        "const c = document.querySelector('[data-testid=column-duration]');"
        "const m = document.querySelector('main').getBoundingClientRect();"
        "if (!c) return null; const r = c.getBoundingClientRect();"
        "return {left: r.left, right: r.right, main: m.right};");
    ASSERT_TRUE(duration.is_object()) << duration.dump();
    EXPECT_LE(duration.value("right", 1e9), duration.value("main", 0.0)) << duration.dump();
    EXPECT_EQ(driver.script(kCutHeaders), Json::array());
    // The short columns are as wide as what they hold: the room goes to the titles.
    ASSERT_TRUE(eventually([&] { return driver.script(kQualitySpare).is_number(); }));
    EXPECT_LE(driver.script(kQualitySpare).get<int>(), 30) << "px unused beside the quality";
    // The track menu's icons are drawn in one monochrome set (a colour emoji stands out).
    const Json row = driver.script(
        "const r = document.querySelector('[role=row]').getBoundingClientRect();"
        "return {x: r.left + 60, y: r.top + r.height / 2};");
    ASSERT_TRUE(row.is_object()) << row.dump();
    ASSERT_TRUE(capture({"xdotool", "mousemove", "--window", window.window_id(),
                         std::to_string(row.value("x", 0)), std::to_string(row.value("y", 0)),
                         "click", "3"},
                        window.env()));
    ASSERT_TRUE(eventually([&] {
        return driver.script("return !!document.querySelector('[role=menu]');") == true;
    }));
    // Away from the menu, so no item is drawn hovered.
    capture({"xdotool", "mousemove", "--window", window.window_id(), "2", "2"}, window.env());
    const Json icons = driver.script(
        "return [...document.querySelectorAll('[role=menu] .icon')].map((e) => {"
        "const r = e.getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: r.height,"
        "label: e.parentElement.textContent.trim()};});");
    const auto menu = window.photograph("track-menu");
    ASSERT_TRUE(menu);
    ASSERT_FALSE(icons.empty());
    for (const auto& icon : icons) {
        int most = 0;
        const int x0 = static_cast<int>(icon.value("x", 0.0));
        const int y0 = static_cast<int>(icon.value("y", 0.0));
        for (int y = y0; y < y0 + static_cast<int>(icon.value("h", 0.0)); ++y) {
            for (int x = x0; x < x0 + static_cast<int>(icon.value("w", 0.0)); ++x) {
                if (x < 0 || y < 0 || x >= menu->width || y >= menu->height)
                    continue;
                const Colour c = menu->at(x, y);
                most = std::max(most, std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}));
            }
        }
        EXPECT_LT(most, 60) << icon.value("label", "") << ": a coloured icon";
    }
    driver.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
    window.reload();

    // An album whose year is missing shows no stray separator.
    ASSERT_TRUE(window.show_library_tab("Artists"));
    // Clicked once the first page of artists has replaced the placeholders; the artist's albums
    // arrive after its page opens.
    ASSERT_TRUE(eventually([&] {
        return driver.script("const card = document.querySelector('.card:not(.placeholder)');"
                             "card?.click(); return !!card;") == true;
    }));
    window.settle();
    const auto album_lines = [&] {
        return driver.script(
            "return [...document.querySelectorAll('[data-testid=artist-detail] .card')]"
            ".map((c) => c.textContent.replace(/\\s+/g, ' ').trim());");
    };
    ASSERT_TRUE(eventually([&] {
        const Json shown = album_lines();
        return shown.is_array() && !shown.empty();
    })) << album_lines().dump();
    const Json lines = album_lines();
    for (const auto& line : lines) {
        const std::string text = line.get<std::string>();
        EXPECT_EQ(text.find(" · ·"), std::string::npos) << text;
        EXPECT_NE(text.find(" tracks"), std::string::npos) << text;
        EXPECT_NE(text.rfind("· ", 0), 0u) << text;
    }
    window.photograph("library-artist");

    // Each album card shows the year its tracks carry; the untagged album and the CUE album,
    // whose tracks carry none, show none.
    ASSERT_TRUE(window.show_library_tab("Albums"));
    const auto album_cards = [&] {
        return driver.script(
            "return [...document.querySelectorAll('.card:not(.placeholder)')].map((c) => "
            "[...c.querySelectorAll('.card-title, .card-sub')].map((e) => e.textContent.trim())"
            ".join(' | '));");
    };
    // Placeholders stand in the grid until the first page of albums arrives.
    ASSERT_TRUE(eventually([&] { return album_cards().size() == 4; })) << album_cards().dump();
    const Json cards = album_cards();
    ASSERT_TRUE(cards.is_array()) << cards.dump();
    EXPECT_THAT(cards.get<std::vector<std::string>>(),
                testing::UnorderedElementsAre("Northern Rooms | Aurora Lane | 4 tracks · 2019",
                                              "Signals at Dusk | The Glass Hours | 4 tracks · 2021",
                                              "Low Tide Letters at the Window | Marrow & Vine | 4 tracks",
                                              "Harbour Sessions | Cinder Choir | 3 tracks"));

    // The CUE sheet's performer is an artist whose page lists the album and its tracks.
    window.reload();
    ASSERT_TRUE(window.show_library_tab("Artists"));
    // (Clicked once the first page of artists has replaced the placeholders.)
    ASSERT_TRUE(eventually([&] {
        return driver.script("const card = [...document.querySelectorAll('.card')].find((c) => "
                             "c.querySelector('.card-title')?.textContent.trim() === "
                             "'Cinder Choir'); card?.click(); return !!card;") == true;
    }));
    window.settle();
    EXPECT_TRUE(eventually([&] {
        return driver.script("return document.querySelector('[data-testid=artist-detail] "
                             ".detail-sub')?.textContent.trim();") == "1 album · 3 tracks";
    })) << driver.script("return document.querySelector('[data-testid=artist-detail]')"
                         "?.textContent;");
    ASSERT_TRUE(window.click("[data-testid=artist-detail] .card"));
    const auto cue_rows = [&] {
        return driver.script(
            "return [...document.querySelectorAll('[data-testid=artist-album-detail] .track-row')]"
            ".map((r) => r.querySelector('.cell.title').textContent.trim());");
    };
    EXPECT_TRUE(eventually([&] {
        return cue_rows() == Json({"Tide Song", "Salt Wind", "Lantern Hymn"});
    })) << cue_rows().dump();
    window.photograph("library-cue-artist-album");

    // The playlists view and the smart-playlist editor with its drop-downs.
    ASSERT_TRUE(window.show_view("Playlists"));
    window.photograph("playlists");
    ASSERT_TRUE(window.click(".btn.primary"));
    ASSERT_TRUE(window.click("[role=menuitem]:nth-child(2)"));
    expect_legible_fields(window, "smart-playlist-editor");
    driver.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
    window.reload();

    // The equaliser: each band upright, and a drag upwards on the first raises its gain.
    ASSERT_TRUE(window.show_view("DSP / Equalizer"));
    window.click("label.switch:has(input[aria-label=Equalizer])");
    ASSERT_TRUE(eventually([&] {
        return driver.script("return document.querySelector('.band-slider').disabled;") == false;
    }));
    const Json bands = driver.script(
        "return [...document.querySelectorAll('.band-slider')].map((e) => {"
        "const r = e.getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: r.height};});");
    ASSERT_EQ(bands.size(), 10u) << bands.dump();
    for (const auto& band : bands)
        EXPECT_GT(band.value("h", 0.0), band.value("w", 0.0)) << band.dump();
    window.photograph("dsp");
    const auto& first = bands[0];
    const int x = static_cast<int>(first.value("x", 0.0) + first.value("w", 0.0) / 2);
    const int middle = static_cast<int>(first.value("y", 0.0) + first.value("h", 0.0) / 2);
    const int top = static_cast<int>(first.value("y", 0.0) + 10);
    ASSERT_TRUE(capture({"xdotool", "mousemove", "--window", window.window_id(), std::to_string(x),
                         std::to_string(middle), "mousedown", "1", "mousemove", "--window",
                         window.window_id(), std::to_string(x), std::to_string(middle - 20),
                         "mousemove", "--window", window.window_id(), std::to_string(x),
                         std::to_string(top), "mouseup", "1"},
                        window.env()));
    EXPECT_TRUE(eventually([&] {
        const Json gain = driver.script(
            "return parseFloat(document.querySelector('[data-testid=eq-gain]').textContent);");
        return gain.is_number() && gain.get<double>() > 6;
    })) << driver.script("return document.querySelector('[data-testid=eq-gain]').textContent;");
    window.photograph("dsp-raised");

    // Every settings tab.
    for (const auto& tab : kSettingsTabs) {
        ASSERT_TRUE(window.show_settings_tab(tab)) << tab;
        expect_legible_fields(window, "settings-" + slug(tab));
    }
}

TEST(Look, EveryControlReachableAtTheSmallestSize) {
    Window window;
    std::string why;
    ASSERT_TRUE(window.open(why)) << why;
    WebDriver& driver = window.driver();
    // No reload: the page follows the window as a user makes it smaller.
    ASSERT_TRUE(resized(window, 800, 600)) << driver.script("return [innerWidth, innerHeight];").dump();

    for (const auto& tab : kLibraryTabs) {
        ASSERT_TRUE(window.show_library_tab(tab)) << tab;
        expect_reachable(window, "small-library-" + slug(tab));
        // The Tracks tab's rows once they are in; nothing needs a sideways scroll.
        if (tab == "Tracks")
            EXPECT_TRUE(eventually([&] {
                return driver.script("return document.querySelectorAll('.track-row').length;") == 15;
            }));
        EXPECT_EQ(driver.script(kSidewaysScrolls), Json::array()) << tab;
        if (tab == "Tracks") {
            EXPECT_EQ(driver.script(kCutHeaders), Json::array());
            // The short columns show their whole text; the titles may give way.
            EXPECT_EQ(driver.script(kCutTexts, Json::array({Json::array({"duration", "format",
                                                                         "quality"})})),
                      Json::array());
        }
        if (tab == "Albums") {
            EXPECT_TRUE(eventually([&] {
                return driver.script("return document.querySelectorAll('.card-title').length;") ==
                       4;
            }));
            EXPECT_EQ(driver.script(kCutTexts, Json::array({Json::array()})), Json::array());
            // An album's own table fits too, its short columns whole.
            ASSERT_TRUE(window.click(".card:not(.placeholder)"));
            EXPECT_TRUE(eventually([&] {
                return driver.script("return document.querySelectorAll('.track-row').length;")
                           .get<int>() >= 3;
            }));
            EXPECT_EQ(driver.script(kSidewaysScrolls), Json::array());
            EXPECT_EQ(driver.script(kCutTexts, Json::array({Json::array({"duration", "format",
                                                                         "quality"})})),
                      Json::array());
            expect_reachable(window, "small-library-album");
        }
    }
    ASSERT_TRUE(window.show_view("Playlists"));
    expect_reachable(window, "small-playlists");
    ASSERT_TRUE(window.show_view("DSP / Equalizer"));
    expect_reachable(window, "small-dsp");
    EXPECT_EQ(driver.script(kSidewaysScrolls), Json::array());
    for (const auto& tab : kSettingsTabs) {
        ASSERT_TRUE(window.show_settings_tab(tab)) << tab;
        expect_reachable(window, "small-settings-" + slug(tab));
        EXPECT_EQ(driver.script(kSidewaysScrolls), Json::array()) << tab;
        // A label and its description keep a column a reader can follow.
        const Json narrowest = driver.script(kNarrowestLabel);
        if (narrowest.is_number())
            EXPECT_GE(narrowest.get<int>(), 150) << tab;
    }

    // The queue on the narrowest panel.
    driver.script("localStorage.setItem('kestu-nowplaying-width', '240');");
    window.reload();
    EXPECT_EQ(driver.script("return Math.round(document.querySelector('aside')"
                            ".getBoundingClientRect().width);"),
              240);
    ASSERT_TRUE(window.click("button[aria-label=Queue]"));
    // The one track played is counted in the singular.
    EXPECT_EQ(text_of(driver, "queue-count"), "1 track");
    expect_reachable(window, "small-queue");
}

// The Remote tab follows the server through an Apply: a busy port is named with what to do,
// and a free one after it shows the address without leaving the tab. Without a PIN no code to
// scan is offered (phones would be refused).
TEST(Look, TheRemoteTabFollowsTheServerThroughApply) {
    Window window;
    std::string why;
    ASSERT_TRUE(window.open(why)) << why;
    WebDriver& driver = window.driver();
    ASSERT_TRUE(window.show_settings_tab("Remote"));
    ASSERT_TRUE(eventually([&] { return !text_of(driver, "remote-url").empty(); }))
        << text_of(driver, "remote-status");
    EXPECT_NE(text_of(driver, "remote-pin-needed"), "");
    EXPECT_EQ(driver.script("return !!document.querySelector('img[alt=\"Scan to open remote control\"]');"),
              false);
    window.photograph("settings-remote-no-pin");

    const auto apply_port = [&](std::uint16_t port) {
        driver.script("const f = document.querySelector('input[aria-label=Port]');"
                      "f.value = arguments[0]; f.dispatchEvent(new Event('change', {bubbles: true}));",
                      Json::array({std::to_string(port)}));
        window.settle();
        return window.click(".dirty-strip button");
    };
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t taken = busy.local_endpoint().port();
    ASSERT_TRUE(apply_port(taken));
    const std::string busy_text =
        "Port " + std::to_string(taken) + " is already in use: choose another port";
    EXPECT_TRUE(eventually([&] {
        return text_of(driver, "remote-status").find(busy_text) != std::string::npos;
    })) << text_of(driver, "remote-status");
    window.photograph("settings-remote-busy-port");

    ASSERT_TRUE(apply_port(free_port()));
    EXPECT_TRUE(eventually([&] { return !text_of(driver, "remote-url").empty(); }))
        << text_of(driver, "remote-status");
    EXPECT_EQ(text_of(driver, "remote-status").find("failed"), std::string::npos);
    window.photograph("settings-remote-moved");
}

// Albums moved into an empty library folder while Kestu runs: the watcher rescans the
// sub-folder they came in, and the folder's row counts them (it has no row of its own).
TEST(Look, AFolderRowCountsTheWatchersRescan) {
    Window window;
    std::string why;
    ASSERT_TRUE(window.open(why)) << why;
    WebDriver& driver = window.driver();
    TempFolder place;
    const auto empty = place.path() / "empty";
    std::filesystem::create_directories(empty);
    const Json scanned = invoke(driver, "library_scan_folder", {{"path", empty.string()}});
    ASSERT_TRUE(scanned.value("ok", false)) << scanned.dump();
    ASSERT_TRUE(window.show_settings_tab("Library"));
    const auto row = [&] {
        const Json text = driver.script(
            "const r = [...document.querySelectorAll('[data-testid=folder-row]')].find((e) =>"
            " e.querySelector('.path')?.textContent.trim() === arguments[0]);"
            "return r ? r.textContent.replace(/\\s+/g, ' ').trim() : null;",
            Json::array({empty.string()}));
        return text.is_string() ? text.get<std::string>() : std::string();
    };
    // Listed once its scan (which found nothing) has made its library.
    ASSERT_TRUE(eventually([&] { return !row().empty(); })) << empty;
    EXPECT_EQ(row().find("tracks added"), std::string::npos) << row();

    // Made beside it, then moved in whole, as a file manager does.
    const auto album = place.path() / "Tidewater";
    std::filesystem::create_directories(album);
    for (int track = 1; track <= 2; ++track) {
        const auto file = album / (std::to_string(track) + ".flac");
        ASSERT_TRUE(capture({"sox", "-n", "-r", "44100", "-b", "16", "-c", "2", file.string(),
                             "synth", "2", "sine", "440", "vol", "0.3"},
                            {}));
    }
    std::filesystem::rename(album, empty / "Tidewater");
    EXPECT_TRUE(eventually([&] { return row().find("2 tracks added") != std::string::npos; },
                           std::chrono::seconds(60)))
        << row();
    window.photograph("settings-library-after-watcher");
}

// A common laptop screen: every view and settings tab photographed, none needing a sideways
// scroll, the short columns no wider than what they hold.
TEST(Look, EveryViewAtALaptopSize) {
    Window window;
    std::string why;
    ASSERT_TRUE(window.open(why)) << why;
    WebDriver& driver = window.driver();
    ASSERT_TRUE(resized(window, 1280, 800)) << driver.script("return [innerWidth, innerHeight];").dump();
    for (const auto& tab : kLibraryTabs) {
        ASSERT_TRUE(window.show_library_tab(tab)) << tab;
        if (tab == "Tracks") {
            EXPECT_TRUE(eventually([&] {
                return driver.script("return document.querySelectorAll('.track-row').length;") == 15;
            }));
            EXPECT_EQ(driver.script(kCutHeaders), Json::array());
            EXPECT_LE(driver.script(kQualitySpare).get<int>(), 30);
        }
        EXPECT_EQ(driver.script(kSidewaysScrolls), Json::array()) << tab;
        window.photograph("laptop-library-" + slug(tab));
    }
    // Search results: a row's Play and Add buttons, shown under the pointer, stay off its title.
    ASSERT_TRUE(window.show_library_tab("Tracks"));
    driver.script("const f = document.querySelector('input[aria-label=Search]');"
                  "f.value = 'Harbour'; f.dispatchEvent(new Event('input', {bubbles: true}));");
    ASSERT_TRUE(eventually([&] {
        return driver.script("return document.querySelectorAll('.result-row').length > 0;") ==
               true;
    }));
    window.settle();
    const Json first_row = driver.script(
        "const r = document.querySelector('.result-row').getBoundingClientRect();"
        "return {x: Math.round(r.left + 20), y: Math.round(r.top + r.height / 2)};");
    ASSERT_TRUE(capture({"xdotool", "mousemove", "--window", window.window_id(),
                         std::to_string(first_row.value("x", 0)),
                         std::to_string(first_row.value("y", 0))},
                        window.env()));
    ASSERT_TRUE(eventually([&] {
        return driver.script("const b = document.querySelector('.result-row [aria-label=\"Add to Queue\"]');"
                             "return !!b && b.getBoundingClientRect().width > 0;") == true;
    }));
    const Json overlap = driver.script(
        "const row = document.querySelector('.result-row');"
        "return row.querySelector('[aria-label=\"Add to Queue\"]').getBoundingClientRect().right -"
        " row.querySelector('.cell.title').getBoundingClientRect().left;");
    ASSERT_TRUE(overlap.is_number()) << overlap.dump();
    EXPECT_LE(overlap.get<double>(), 0.0) << "px of the Add button over the title";
    window.photograph("laptop-search-results");
    capture({"xdotool", "mousemove", "10000", "10000"}, window.env());
    for (const std::string view : {"Playlists", "DSP / Equalizer"}) {
        ASSERT_TRUE(window.show_view(view));
        EXPECT_EQ(driver.script(kSidewaysScrolls), Json::array()) << view;
        window.photograph("laptop-" + slug(view));
    }
    for (const auto& tab : kSettingsTabs) {
        ASSERT_TRUE(window.show_settings_tab(tab)) << tab;
        EXPECT_EQ(driver.script(kSidewaysScrolls), Json::array()) << tab;
        window.photograph("laptop-settings-" + slug(tab));
    }
}

TEST(Look, TheColumnsShareTheRoomOfTheLargestWindow) {
    Window window;
    std::string why;
    ASSERT_TRUE(window.open(why)) << why;
    WebDriver& driver = window.driver();
    ASSERT_TRUE(resized(window, 1920, 1080)) << driver.script("return [innerWidth, innerHeight];").dump();

    for (const std::string panel : {"default", "480"}) {
        SCOPED_TRACE("panel " + panel);
        if (panel != "default") {
            driver.script("localStorage.setItem('kestu-nowplaying-width', '" + panel + "');");
            window.reload();
        }
        ASSERT_TRUE(window.show_library_tab("Tracks"));
        EXPECT_TRUE(eventually([&] {
            return driver.script("return document.querySelectorAll('.track-row').length;") == 15;
        }));
        // Nothing cut that fits, and no room left empty beside the columns.
        EXPECT_EQ(driver.script(kCutHeaders), Json::array());
        EXPECT_EQ(driver.script(kCutTexts, Json::array({nullptr})), Json::array());
        const Json spare = driver.script(kSpareTableRoom);
        ASSERT_TRUE(spare.is_number()) << spare.dump();
        EXPECT_LE(spare.get<int>(), 24) << "px unused";
        EXPECT_GE(spare.get<int>(), 0) << "px too wide";
        expect_reachable(window, "large-library-tracks-panel-" + panel);
        ASSERT_TRUE(window.show_library_tab("Albums"));
        EXPECT_TRUE(eventually([&] {
            return driver.script("return document.querySelectorAll('.card-title').length;") == 4;
        }));
        EXPECT_EQ(driver.script(kCutTexts, Json::array({Json::array()})), Json::array());
        expect_reachable(window, "large-library-albums-panel-" + panel);
    }
}

}  // namespace
}  // namespace kestu::gui_testing
