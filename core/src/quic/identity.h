// The client's certificate identity and the check of a host's certificate
// against a pinned fingerprint. Hosts and clients never use certificate
// authorities: a host is recognised by the SHA-256 of its certificate.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quic/client_identity.h"

namespace kestrolan::quic {

// Why a client endpoint (or its identity) could not be made. The text is
// what users see, inside Io(Custom { .. }) after the callers wrap it.
class EndpointError {
public:
    explicit EndpointError(std::string text) : text_(std::move(text)) {}
    static EndpointError from_io(const IoError& error) { return EndpointError(error.message()); }

    const std::string& text() const { return text_; }
    std::string debug_string() const { return debug_quote(text_); }
    // Io of category Other carrying this text.
    KestrolanError to_kestrolan_error() const;

    friend bool operator==(const EndpointError&, const EndpointError&) = default;

private:
    std::string text_;
};

// A fresh ECDSA P-256 key and a self-signed certificate for it (SAN DNS
// "kestrolan-client"), both as PEM texts.
std::expected<ClientIdentity, EndpointError> generate_identity();

// SHA-256 of the DER bytes of the first CERTIFICATE block in `pem`.
std::expected<Fingerprint, EndpointError> fingerprint_of_pem(std::string_view pem);

// SHA-256 of DER bytes.
Fingerprint fingerprint_of_der(std::span<const std::uint8_t> der);

// The slot in which the verifier records the fingerprint of the certificate
// a host presented; shared between the TLS layer and whoever made the
// endpoint.
class ObservedFingerprint {
public:
    void store(const Fingerprint& fingerprint) {
        std::lock_guard lock(mutex_);
        value_ = fingerprint;
    }
    std::optional<Fingerprint> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Fingerprint> value_;
};
using Observed = std::shared_ptr<ObservedFingerprint>;

// The host-certificate check: record, then compare with the pin if any.
// Chains, names, dates and revocation are deliberately not looked at; the
// TLS layer still checks the handshake signature against the certificate's
// key, so a host must own the key of the certificate recorded here.
struct PinVerify {
    std::optional<Fingerprint> pin;
    Observed observed = std::make_shared<ObservedFingerprint>();

    // Given the host's end-entity certificate (DER): true to accept.
    bool verify_server_cert(std::span<const std::uint8_t> end_entity_der) const;

    // TLS signature scheme code points offered to the host, in order.
    static std::span<const std::uint16_t> supported_verify_schemes();

    std::string debug_string() const;
};

// One PEM block: its label ("CERTIFICATE", "PRIVATE KEY", ...) and the
// decoded body.
struct PemBlock {
    std::string label;
    std::vector<std::uint8_t> der;
};

// Every well-formed block of `text`, in order. A block whose body is not
// valid base64 or whose end line is missing is an error (message text).
std::expected<std::vector<PemBlock>, std::string> parse_pem(std::string_view text);

// The first block labelled with one of `labels`, or nullopt when there is
// none. Blocks of other labels before it are skipped, though one that is
// malformed is an error as in parse_pem; nothing after it is read.
std::expected<std::optional<PemBlock>, std::string> first_pem_block(std::string_view text,
                                                                    std::initializer_list<std::string_view> labels);

// One PEM block with 64-character base64 lines, each line ended by "\n".
std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace kestrolan::quic
