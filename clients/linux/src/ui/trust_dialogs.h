// The trust decision wired to the window: connecting at once, or asking the
// user to trust the host on first use or to pair with the PIN it shows.
#pragma once

#include <memory>

#include "ui/connect_request.h"
#include "ui/window.h"

namespace kestrolan::desktop::ui {

// Loads the saved hosts afresh and acts on decide_trust's answer.
void initiate_connect(std::shared_ptr<App> app, ConnectRequest request);

// "New Host": trust the advertised fingerprint, pair instead, or cancel.
void tofu_dialog(std::shared_ptr<App> app, ConnectRequest request);

// "Pair with PIN": pairs on a thread of its own; a success saves the host
// as paired and starts the session pinned to it.
void pin_dialog(std::shared_ptr<App> app, ConnectRequest request);

}  // namespace kestrolan::desktop::ui
