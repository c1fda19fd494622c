// kestu-gui-player: the kestu program with its own front end and commands, playing on virtual
// audio devices (no sound card needed), its window open to a WebDriver session. With --headless,
// the headless run on the same devices (the remote server's black-box test).
#include "app/startup.hpp"
#include "tools/ui-host/paced_audio.hpp"

int main(int argc, char** argv) {
    // Leaked on purpose: the engine's threads use them until the process ends.
    auto* devices = new kestu::testing::PacedAudio;
    auto* audio = new kestu::output::AudioSystem(devices->audio_system());
    return kestu::app::process_main(argc, argv,
                                    {.audio = audio, .allow_automation = true});
}
