/*
 * Pins down how a connect request, the saved hosts and the busy flag together lead to one trust
 * action, and the texts shown when the user must decide. Small builders make fingerprints and
 * requests, which go to decide_trust as plain values, so no window or network is needed. A table
 * walks the rules in order, and a second test covers letter case, exact addresses and an empty
 * list. The last test compares the dialog and failure texts word for word.
 */
#include "ui/trust_decision.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kestrolan::desktop::ui {
namespace {

quic::Fingerprint filled(std::uint8_t byte) {
    quic::Fingerprint fp;
    fp.fill(byte);
    return fp;
}

const std::string kSavedFp = trust::hex(filled(0xab));  // "abab…"
const std::string kOtherFp = trust::hex(filled(0x12));
// Not kSavedFp in capitals: 64 times 'A' decodes to bytes of 0xaa, so tests that use it expect
// filled(0xaa), not filled(0xab).
const std::string kUpperSavedFp(64, 'A');
const std::string kBadFp = "not-a-fingerprint";

// std::toupper is undefined for a negative char, hence the cast to unsigned char first. Digits
// stay as they are.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// No saved entry is called "Host", so a match can come only from the address, port or fingerprint.
// Passing nullopt for fp stands for a typed address, which advertises nothing.
ConnectRequest request(std::string addr, std::uint16_t port, std::optional<std::string> fp, bool tofu) {
    return {"Host", std::move(addr), port, std::move(fp), tofu};
}

TEST(TrustDecision, FirstMatchingRuleDecides) {
    const std::vector<trust::KnownHost> saved = {
        {"Desk", "10.0.0.5", 9777, kSavedFp, true},
        {"Broken", "10.0.0.6", 9777, kBadFp, false},
        // Same address as Desk, later in the file: never consulted.
        {"Shadow", "10.0.0.5", 9777, kOtherFp, false},
    };
    struct Case {
        const char* label;
        ConnectRequest request;
        bool busy;
        TrustAction want;
    };
    // The number in a label is the rule expected to decide. Some requests would also suit a later
    // rule, which fixes the order: the first case 6 allows trust on first use, yet its saved
    // address must give FingerprintChanged before rule 7 can offer AskForTrust.
    const Case cases[] = {
        {"1 busy drops even a trusted host", request("10.0.0.5", 9777, kSavedFp, false), true, DropRequest{}},
        {"2 typed address of a saved host", request("10.0.0.5", 9777, std::nullopt, false), false,
         StartPinned{filled(0xab)}},
        {"3 typed address, not saved", request("10.0.0.9", 9777, std::nullopt, true), false, AskForPin{}},
        {"3 typed address, same host other port", request("10.0.0.5", 9778, std::nullopt, false), false, AskForPin{}},
        {"3 saved text does not decode", request("10.0.0.6", 9777, std::nullopt, false), false, AskForPin{}},
        {"4 saved fingerprint", request("10.0.0.5", 9777, kSavedFp, false), false, StartPinned{filled(0xab)}},
        {"4 saved fingerprint at a new address", request("192.168.1.2", 47998, kSavedFp, true), false,
         StartPinned{filled(0xab)}},
        {"5 saved fingerprint text that does not decode", request("10.0.0.99", 1, kBadFp, true), false, AskForPin{}},
        {"6 saved address advertising another fingerprint", request("10.0.0.5", 9777, trust::hex(filled(0x77)), true),
         false, FingerprintChanged{}},
        {"6 case matters in fingerprints", request("10.0.0.5", 9777, upper(kSavedFp), false), false,
         FingerprintChanged{}},
        {"7 unknown host that allows trust on first use", request("10.0.0.8", 9777, trust::hex(filled(0x77)), true),
         false, AskForTrust{}},
        {"8 unknown host that wants a PIN", request("10.0.0.8", 9777, trust::hex(filled(0x77)), false), false,
         AskForPin{}},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_trust(c.request, saved, c.busy), c.want) << c.label;
}

TEST(TrustDecision, EdgeCasesOfTheSavedList) {
    // Upper case advertised, lower case saved: not the same text.
    const std::vector<trust::KnownHost> lower = {{"Desk", "10.0.0.5", 9777, std::string(64, 'a'), true}};
    // Address and port match nothing saved, so only the fingerprint could. If case were ignored,
    // this would pin to 0xaa instead of asking.
    EXPECT_EQ(decide_trust(request("10.0.0.7", 1, std::string(64, 'A'), true), lower, false),
              TrustAction{AskForTrust{}});
    // Addresses are exact text too.
    EXPECT_EQ(decide_trust(request("10.0.0.05", 9777, std::nullopt, false), lower, false), TrustAction{AskForPin{}});
    // Nothing saved: a typed address always goes to pairing, tofu or not.
    EXPECT_EQ(decide_trust(request("10.0.0.5", 9777, std::nullopt, true), {}, false), TrustAction{AskForPin{}});
    EXPECT_EQ(decide_trust(request("10.0.0.5", 9777, kSavedFp, false), {}, false), TrustAction{AskForPin{}});
    EXPECT_EQ(decide_trust(request("10.0.0.5", 9777, kSavedFp, false), {}, true), TrustAction{DropRequest{}});
    // A saved fingerprint in upper case still decodes and pins.
    const std::vector<trust::KnownHost> upper = {{"Desk", "10.0.0.5", 9777, kUpperSavedFp, true}};
    // Decoding takes either case, although comparing does not: each "AA" becomes the byte 0xaa.
    EXPECT_EQ(decide_trust(request("10.0.0.5", 9777, std::nullopt, false), upper, false),
              TrustAction{StartPinned{filled(0xaa)}});
    EXPECT_EQ(decide_trust(request("10.0.0.5", 9777, kUpperSavedFp, false), upper, false),
              TrustAction{StartPinned{filled(0xaa)}});
}

TEST(TrustDialogTexts, SayWhatTheUserDecides) {
    const ConnectRequest office{"Office PC", "192.168.1.20", 47998, kSavedFp, true};
    EXPECT_EQ(tofu_dialog_body(office, kSavedFp),
              "Office PC at 192.168.1.20:47998\n"
              "\n"
              "Certificate fingerprint:\n" +
                  kSavedFp +
                  "\n"
                  "\n"
                  "Pairing with a PIN verifies it; trusting accepts it as-is.");
    EXPECT_EQ(pin_dialog_body(office), "Arm pairing on Office PC (console or web UI), then enter the PIN it displays.");
    // The hint in brackets is the same for both errors; only the error's name changes.
    EXPECT_EQ(pairing_failed_text(KestrolanError::crypto()),
              "Pairing failed: Crypto (wrong PIN, or pairing not armed?)");
    EXPECT_EQ(pairing_failed_text(KestrolanError::timeout()),
              "Pairing failed: Timeout (wrong PIN, or pairing not armed?)");
}

}  // namespace
}  // namespace kestrolan::desktop::ui
