/*
 * Picks the terms of a connection by testing cases in order and returning at the first that fits,
 * and words the dialog texts. The caller loads the saved hosts and acts on the answer.
 */
#include "ui/trust_decision.h"

#include <algorithm>
#include <format>

namespace kestrolan::desktop::ui {

TrustAction decide_trust(const ConnectRequest& request, std::span<const trust::KnownHost> saved, bool busy) {
    if (busy) return DropRequest{};

    const auto at_address = std::ranges::find_if(
        saved, [&](const trust::KnownHost& h) { return h.addr == request.addr && h.port == request.port; });

    if (!request.fp_hex) {
        if (at_address != saved.end()) {
            // A saved text that does not decode yields no pin, so the user is asked for a PIN.
            if (auto pin = trust::parse_hex32(at_address->fp_hex)) return StartPinned{*pin};
        }
        return AskForPin{};
    }

    // Searches all saved hosts, whatever their address, so a known certificate at a new address or
    // port still starts pinned.
    const auto same_fp =
        std::ranges::find_if(saved, [&](const trust::KnownHost& h) { return h.fp_hex == *request.fp_hex; });
    if (same_fp != saved.end()) {
        // The texts are equal, so decoding either gives the same pin.
        if (auto pin = trust::parse_hex32(*request.fp_hex)) return StartPinned{*pin};
        return AskForPin{};
    }
    // Must precede the tofu test: otherwise a saved address showing another certificate could be
    // offered trust on first use.
    if (at_address != saved.end()) return FingerprintChanged{};
    if (request.tofu) return AskForTrust{};
    return AskForPin{};
}

std::string tofu_dialog_body(const ConnectRequest& request, std::string_view fp_text) {
    return std::format(
        "{} at {}:{}\n\nCertificate fingerprint:\n{}\n\nPairing with a PIN verifies it; trusting accepts it as-is.",
        request.name, request.addr, request.port, fp_text);
}

std::string pin_dialog_body(const ConnectRequest& request) {
    return std::format("Arm pairing on {} (console or web UI), then enter the PIN it displays.", request.name);
}

std::string pairing_failed_text(const KestrolanError& error) {
    return std::format("Pairing failed: {} (wrong PIN, or pairing not armed?)", error.debug_string());
}

}  // namespace kestrolan::desktop::ui
