// Event texts, the lagging broadcast, the shutdown signal and the session map.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.hpp"
#include "remote/auth.hpp"
#include "remote/state.hpp"

namespace kestu::remote {
namespace {

using engine::PlaybackState;

// The texts are compared as strings, so key order and spacing count too. Three edges are covered:
// a state outside the enum is written as `Stopped`, an infinite volume as null, since JSON has no
// infinity, and an event without fields has no inner `data` key.
TEST(EventText, EveryVariantByteForByte) {
    struct Case {
        RemoteEvent event;
        const char* text;
    } cases[] = {
        {event::PlaybackStateChanged{PlaybackState::Playing},
         R"({"data":{"data":{"state":"Playing"},"type":"PlaybackStateChanged"},"type":"Event"})"},
        {event::PlaybackStateChanged{static_cast<PlaybackState>(7)},
         R"({"data":{"data":{"state":"Stopped"},"type":"PlaybackStateChanged"},"type":"Event"})"},
        {event::PositionUpdate{65000, std::nullopt},
         R"({"data":{"data":{"duration_ms":null,"position_ms":65000},"type":"PositionUpdate"},"type":"Event"})"},
        {event::TrackChanged{std::nullopt, std::nullopt},
         R"({"data":{"data":{"path":null,"track_id":null},"type":"TrackChanged"},"type":"Event"})"},
        {event::TrackChanged{12, "/m/a \"b\".flac"},
         R"({"data":{"data":{"path":"/m/a \"b\".flac","track_id":12},"type":"TrackChanged"},"type":"Event"})"},
        {event::VolumeChanged{0.5, false},
         R"({"data":{"data":{"muted":false,"volume":0.5},"type":"VolumeChanged"},"type":"Event"})"},
        {event::VolumeChanged{std::numeric_limits<double>::infinity(), false},
         R"({"data":{"data":{"muted":false,"volume":null},"type":"VolumeChanged"},"type":"Event"})"},
        {event::QueueUpdated{}, R"({"data":{"type":"QueueUpdated"},"type":"Event"})"},
        {event::DspChanged{}, R"({"data":{"type":"DspChanged"},"type":"Event"})"},
        {event::ScanProgress{3, 10, std::nullopt},
         R"({"data":{"data":{"current":3,"current_file":null,"total":10},"type":"ScanProgress"},"type":"Event"})"},
        {event::ScanCompleted{4, 2},
         R"({"data":{"data":{"tracks_added":4,"tracks_updated":2},"type":"ScanCompleted"},"type":"Event"})"},
        {event::ServerShutdown{}, R"({"data":{"type":"ServerShutdown"},"type":"Event"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(event_text(c.event), c.text);
}

// The caller owns the engine and declares it before the state, so the state is released first.
std::shared_ptr<RemoteState> make_state(testing::FakeEngine& engine) {
    auto db = library::Database::open_in_memory();
    return RemoteState::create(*engine.handle, std::move(*db), ServerConfig{}, nullptr);
}

TEST(EventBroadcast, LateSubscribersAndLaggingReceivers) {
    testing::FakeEngine engine;
    auto state = make_state(engine);
    state->broadcast_event(event::QueueUpdated{});  // nobody listens: lost
    auto receiver = state->subscribe();
    EXPECT_FALSE(receiver.try_recv());
    // One event more than there are slots, with nothing read in between: positions 0 to
    // `kEventSlots` are sent, and the last one pushes out position 0.
    for (std::uint64_t i = 0; i < kEventSlots + 1; ++i)
        state->broadcast_event(event::PositionUpdate{i, std::nullopt});
    auto lagged = receiver.try_recv();
    ASSERT_TRUE(lagged);
    // The first receive reports the loss and uses up no event. The next one therefore gives the
    // oldest event still held, position 1.
    EXPECT_EQ(lagged->missed, 1u);
    auto oldest = receiver.try_recv();
    // `text` is a pointer that can be null, so it is checked along with the receive before it is
    // read.
    ASSERT_TRUE(oldest && oldest->text);
    EXPECT_EQ(*oldest->text, event_text(event::PositionUpdate{1, std::nullopt}));

    // A waiting receiver is woken by the next send; the shared text is the same object.
    auto second = state->subscribe();
    // The coroutine holds `second` by reference, which is fine because `future.get()` below waits
    // for its end.
    auto waiting = [&second]() -> boost::asio::awaitable<base::SharedText> {
        co_return (co_await second.recv()).text;
    };
    // It starts on another thread, so the broadcast may come before or after it begins to wait.
    // Both orders pass, as `second` subscribed before the send.
    auto future = boost::asio::co_spawn(base::Runtime::shared().executor(), waiting,
                                        boost::asio::use_future);
    state->broadcast_event(event::DspChanged{});
    const base::SharedText got = future.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, event_text(event::DspChanged{}));
}

TEST(EventBroadcast, ScanCompletedEmptiesTheLibraryRoots) {
    testing::FakeEngine engine;
    auto state = make_state(engine);
    // Filled first, since otherwise the check below would pass without the event having emptied
    // anything.
    state->set_library_roots(LibraryRoots{{"/music"}, {"/music"}});
    state->broadcast_event(event::ScanCompleted{1, 0});
    EXPECT_FALSE(state->library_roots());
}

TEST(ShutdownSignal, AValueStoredBeforeTheWaitIsSeen) {
    testing::FakeEngine engine;
    auto state = make_state(engine);
    // The copy is taken before the send, so the new value still counts as unseen for it. If
    // `changed()` reacted only to sends made during the wait, `block_on` would never return and a
    // stop signalled early would be missed.
    base::WatchReceiver copy = state->shutdown_rx;
    state->shutdown_tx.send(true);
    auto wait = [&copy]() -> boost::asio::awaitable<bool> { co_return co_await copy.changed(); };
    EXPECT_TRUE(base::Runtime::shared().block_on(wait()));
    EXPECT_TRUE(copy.borrow());
}

TEST(Sessions, TokensAreLiveUntilClearedAndTheMapIsCapped) {
    testing::FakeEngine engine;
    auto state = make_state(engine);
    const std::string token = create_session_token(*state);
    // The usual text form of a random UUID: 32 hex digits and 4 hyphens. Position 14 holds the
    // version, 4, and position 19 the variant, one of 8, 9, a and b.
    ASSERT_EQ(token.size(), 36u);
    EXPECT_EQ(token[14], '4');
    EXPECT_NE(std::string("89ab").find(token[19]), std::string::npos);
    EXPECT_TRUE(state->has_session_token(token));
    // A token cut short by one character must not pass: the whole text has to match.
    EXPECT_FALSE(state->has_session_token(token.substr(0, 35)));
    EXPECT_NE(create_session_token(*state), token);
    // Two tokens are already in the map, so these additions would bring it to `kMaxSessions + 2`.
    // The count must stay at the cap, with the earliest entries making room.
    for (std::size_t i = 0; i < kMaxSessions; ++i)
        state->add_session("t" + std::to_string(i));
    EXPECT_EQ(state->session_count(), kMaxSessions);
    EXPECT_FALSE(state->has_session_token(token));  // the oldest went first
    state->clear_sessions();
    EXPECT_EQ(state->session_count(), 0u);
}

}  // namespace
}  // namespace kestu::remote
