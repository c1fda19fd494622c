#pragma once

// The updater's feature commands for the page: "plugin:updater|check" answers the offered
// update's description or null; "download_and_install" downloads, verifies and installs it,
// sending Started / Progress / Finished to "kestu://updater-progress"; "download" and "install"
// are its two halves. The network and the file work run on a thread of their own, one
// download or install at a time.

#include <memory>

#include "app/shell/updater/updater.hpp"

namespace kestu::app::shell {

class Bridge;

void register_updater(Bridge& bridge, std::shared_ptr<const Updater> updater);

}  // namespace kestu::app::shell
