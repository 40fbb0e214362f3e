// Turning a trusted connection request into a session.
#pragma once

#include <memory>
#include <optional>

#include "quic/client_identity.h"
#include "ui/connect_request.h"
#include "ui/window.h"

namespace kestrolan::desktop {

// Refuses while `busy`; otherwise claims it and hands over to the window's
// launcher. `pin` is the one certificate the session may accept; none
// trusts the host on first use.
void start_session(const std::shared_ptr<App>& app, ConnectRequest request, std::optional<Fingerprint> pin);

// The launcher of a build without the stream page: it says what would have
// started, and gives `busy` back at once since nothing runs.
void launch_session_unavailable(const std::shared_ptr<App>& app, ConnectRequest request,
                                std::optional<Fingerprint> pin);

}  // namespace kestrolan::desktop
