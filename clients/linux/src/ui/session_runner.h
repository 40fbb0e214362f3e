// Turning a trusted connection request into a session, and following that
// session on the main loop until it is over.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quic/client_identity.h"
#include "session/pump.h"
#include "ui/connect_request.h"
#include "ui/window.h"

namespace kestrolan::desktop::ui {

// Refuses while `busy`; otherwise claims it and hands over to the window's
// launcher (run_session unless a test put another one there). `pin` is the
// one certificate the session may accept; none trusts the host on first use.
void start_session(const std::shared_ptr<App>& app, ConnectRequest request, std::optional<quic::Fingerprint> pin);

// The real launcher: reads the host's address, works out what to ask the host
// for, starts the session thread and follows its events until the session is
// over. A text that is no address fails as a refused connect does, and no
// thread starts.
void run_session(const std::shared_ptr<App>& app, ConnectRequest request, std::optional<quic::Fingerprint> pin);

// Follows one started session's events on the default main context: pushes
// the stream page once connected, shows the statistics, reports failures
// and the end, and gives `busy` back when the session is over.
void follow_session(const std::shared_ptr<App>& app, ConnectRequest request, session::Handles handles, bool first_use,
                    bool inhibit_shortcuts);

// The statistics label's text.
std::string stats_text(const session::Stats& stats);

inline constexpr std::string_view kTrustedOnFirstUseToast = "Trusted on first use — fingerprint ";

}  // namespace kestrolan::desktop::ui
