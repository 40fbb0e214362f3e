/*
 * Lets one session start at a time by claiming a busy flag before handing the request to a
 * launcher.
 */
#include "ui/session_start.h"

#include <utility>

#include "log/log.h"
#include "trust/fingerprint_text.h"

namespace kestrolan::desktop {
namespace {

constexpr std::string_view kTarget = "kestrolan_client::app";

}  // namespace

void start_session(const std::shared_ptr<App>& app, ConnectRequest request, std::optional<Fingerprint> pin) {
    if (app->busy) return;
    // Must be set before the launcher runs: one that finishes at once, as
    // launch_session_unavailable does, clears the flag before returning, and claiming it
    // afterwards would block later starts.
    app->busy = true;
    if (app->launch_session) {
        app->launch_session(app, std::move(request), pin);
    } else {
        launch_session_unavailable(app, std::move(request), pin);
    }
}

void launch_session_unavailable(const std::shared_ptr<App>& app, ConnectRequest request,
                                std::optional<Fingerprint> pin) {
    log::info(kTarget, "session start not available in this build",
              {{"host", request.addr}, {"port", request.port}, {"pin", pin ? trust::hex(*pin) : "none"}});
    app->busy = false;
}

}  // namespace kestrolan::desktop
