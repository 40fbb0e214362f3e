// GnuTLS set-up for the QUIC endpoints (internal to the quic module).
#pragma once

#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/gnutls_handles.h"
#include "quic/client_identity.h"
#include "quic/endpoint.h"
#include "quic/identity.h"

namespace kestrolan::quic::detail {

// Shared by every connection of one endpoint; read-only once built.
struct TlsConfig {
    bool is_server = false;
    gnutls::CertificateCredentials credentials;
    std::shared_ptr<PinVerify> verify;                                   // client side only
    std::function<void(std::span<const std::uint8_t>)> on_client_hello;  // server side, test support
};

std::expected<std::shared_ptr<TlsConfig>, EndpointError> make_client_tls(std::optional<Fingerprint> pin,
                                                                         const ClientIdentity* identity,
                                                                         Observed observed);
std::expected<std::shared_ptr<TlsConfig>, EndpointError> make_server_tls(const ServerConfig& config);

// Hooks a per-connection session to ngtcp2. `conn_ref` must outlive it;
// its user_data is the ConnState. Clients send `server_name` (SNI).
std::expected<gnutls::Session, std::string> make_session(const TlsConfig& config, ngtcp2_crypto_conn_ref* conn_ref,
                                                         std::string_view server_name);

// Fingerprint of the peer's end-entity certificate on an established session.
std::optional<Fingerprint> peer_certificate_fingerprint(gnutls_session_t session);

}  // namespace kestrolan::quic::detail
