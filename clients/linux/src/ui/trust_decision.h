// Whether a connection request may go ahead, and on what terms: a pure
// function of the request, the saved hosts and whether something already
// runs, so that every road to a session takes the same decision. Also the
// texts the trust and PIN dialogs show.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "quic/client_identity.h"
#include "trust/fingerprint_text.h"
#include "trust/known_hosts.h"
#include "ui/connect_request.h"

namespace kestrolan::desktop::ui {

// A session or speed test runs: the request is dropped without a word.
struct DropRequest {
    friend bool operator==(const DropRequest&, const DropRequest&) = default;
};
// Trusted already: connect, accepting only this certificate.
struct StartPinned {
    quic::Fingerprint pin{};
    friend bool operator==(const StartPinned&, const StartPinned&) = default;
};
struct AskForPin {
    friend bool operator==(const AskForPin&, const AskForPin&) = default;
};
// The address is saved under another certificate: say so, then ask for a PIN.
struct FingerprintChanged {
    friend bool operator==(const FingerprintChanged&, const FingerprintChanged&) = default;
};
// The host allows trust on first use: let the user choose.
struct AskForTrust {
    friend bool operator==(const AskForTrust&, const AskForTrust&) = default;
};

using TrustAction = std::variant<DropRequest, StartPinned, AskForPin, FingerprintChanged, AskForTrust>;

// Addresses and fingerprint texts compare as exact text, so an upper-case
// advertised fingerprint does not match the lower-case saved one; the first
// saved host in file order wins.
TrustAction decide_trust(const ConnectRequest& request, std::span<const trust::KnownHost> saved, bool busy);

inline constexpr std::string_view kFingerprintChangedToast =
    "Host fingerprint changed — re-pair with a PIN to continue";
inline constexpr std::string_view kPairedToast = "Paired — connecting…";
inline constexpr std::string_view kTofuHeading = "New Host";
inline constexpr std::string_view kPinHeading = "Pair with PIN";
inline constexpr std::string_view kPinPlaceholder = "4-digit PIN shown by the host";

// The six lines of the trust dialog.
std::string tofu_dialog_body(const ConnectRequest& request, std::string_view fp_text);
std::string pin_dialog_body(const ConnectRequest& request);
// What a failed pairing from the window tells the user.
std::string pairing_failed_text(const KestrolanError& error);

}  // namespace kestrolan::desktop::ui
