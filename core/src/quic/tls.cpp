/*
 * Prepares GnuTLS for QUIC connections on either side. An endpoint first builds one TlsConfig
 * holding its credentials, and make_session then derives a session from it for each connection.
 * That session carries the ngtcp2 connection reference as its user pointer, which is how the
 * certificate and ClientHello callbacks find their ConnState during the handshake. Load failures
 * come back as text, and the config builders prefix it with the stage that failed.
 */
#include "quic/tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <format>

#include "quic/endpoint_internal.h"
#include "quic/verify_schemes.h"

namespace kestrolan::quic::detail {
namespace {

// TLS 1.3 only (QUIC), the three key-exchange groups, and the signature
// schemes the verifier reports, in its order.
const std::string& client_priority() {
    // Built once on first use and kept, so the c_str() that make_session passes on stays valid.
    static const std::string priority = [] {
        std::string text =
            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
            "-SIGN-ALL";
        // Starting from -SIGN-ALL makes the table's order the preference order; its first entry
        // appends ":+SIGN-ECDSA-SECP384R1-SHA384".
        for (const VerifyScheme& scheme : kVerifySchemes) text += std::format(":+SIGN-{}", scheme.gnutls_name);
        // QUIC forbids TLS 1.3 middlebox compatibility mode, so it is switched off on both sides.
        return text + ":%DISABLE_TLS13_COMPAT_MODE";
    }();
    return priority;
}
// Only the version is narrowed here; groups and signature schemes stay at GnuTLS's NORMAL set.
constexpr const char* kServerPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string text_of(int code) { return gnutls_strerror(code); }

std::expected<gnutls::X509Crt, std::string> load_certificate(std::string_view pem) {
    auto found = first_pem_block(pem, {"CERTIFICATE"});
    if (!found) return std::unexpected(found.error());
    // The outer result reports a PEM error and the inner optional a missing block, so the two
    // cases give different messages.
    if (!*found) return std::unexpected(std::string("no CERTIFICATE block found"));
    const PemBlock* block = &**found;
    gnutls_x509_crt_t raw = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return std::unexpected(text_of(rc));
    // Owned from here on, so a failed import below still frees the handle.
    gnutls::X509Crt crt(raw);
    gnutls_datum_t der{const_cast<std::uint8_t*>(block->der.data()), static_cast<unsigned>(block->der.size())};
    if (int rc = gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER); rc < 0) {
        return std::unexpected(text_of(rc));
    }
    return crt;
}

std::expected<gnutls::X509Privkey, std::string> load_key(std::string_view pem) {
    auto found = first_pem_block(pem, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"});
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("no private key block found"));
    const PemBlock* block = &**found;
    gnutls_x509_privkey_t raw = nullptr;
    if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return std::unexpected(text_of(rc));
    gnutls::X509Privkey key(raw);
    gnutls_datum_t der{const_cast<std::uint8_t*>(block->der.data()), static_cast<unsigned>(block->der.size())};
    // The label picks the parser: "PRIVATE KEY" is an unencrypted PKCS#8 wrapper, while the RSA
    // and EC labels hold the bare algorithm-specific structure.
    const int rc = block->label == "PRIVATE KEY" ? gnutls_x509_privkey_import_pkcs8(
                                                       key.get(), &der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN)
                                                 : gnutls_x509_privkey_import(key.get(), &der, GNUTLS_X509_FMT_DER);
    if (rc < 0) return std::unexpected(text_of(rc));
    return key;
}

std::expected<gnutls::CertificateCredentials, std::string> new_credentials() {
    gnutls_certificate_credentials_t raw = nullptr;
    if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) return std::unexpected(text_of(rc));
    return gnutls::CertificateCredentials(raw);
}

// Runs inside the handshake, on the connection's strand.
int verify_host_certificate(gnutls_session_t session) {
    // Valid because make_session stored the connection reference, not the ConnState itself, as the
    // session pointer.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* conn = static_cast<ConnState*>(ref->user_data);
    // A nonzero return makes GnuTLS abort the handshake.
    return conn->check_server_certificate() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

int client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned incoming,
                      const gnutls_datum_t* message) noexcept {
    // The hook fires for messages in both directions; only a received ClientHello is reported.
    if (!incoming) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    // Expected to be non-empty, since make_session installs this hook only when the config has an
    // observer.
    const auto& observe = static_cast<ConnState*>(ref->user_data)->tls().on_client_hello;
    try {
        // The span covers GnuTLS's own buffer, so an observer that wants the bytes later must copy
        // them. Exceptions stop here because the caller is C code.
        observe(std::span<const std::uint8_t>(message->data, message->size));
    } catch (...) {
        // Only tests look; what they miss they report themselves.
    }
    return 0;
}

// ngtcp2's crypto helpers call this to get from a TLS session back to its connection.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn(); }

}  // namespace

std::expected<std::shared_ptr<TlsConfig>, EndpointError> make_client_tls(std::optional<Fingerprint> pin,
                                                                         const ClientIdentity* identity,
                                                                         Observed observed) {
    auto config = std::make_shared<TlsConfig>();
    config->verify = std::make_shared<PinVerify>(PinVerify{pin, std::move(observed)});
    auto credentials = new_credentials();
    if (!credentials) return std::unexpected(EndpointError("quic client config: " + credentials.error()));
    config->credentials = std::move(*credentials);
    // GnuTLS does not judge the peer's certificate by itself, so acceptance of the host rests on
    // this callback. Being set on the credentials, it applies to every session that uses them.
    gnutls_certificate_set_verify_function(config->credentials.get(), verify_host_certificate);

    // Without an identity the credentials stay empty and the client has no certificate to present.
    if (identity) {
        auto crt = load_certificate(identity->cert_pem);
        if (!crt) return std::unexpected(EndpointError("client cert pem: " + crt.error()));
        auto key = load_key(identity->key_pem);
        if (!key) return std::unexpected(EndpointError("client key pem: " + key.error()));
        gnutls_x509_crt_t chain[] = {crt->get()};
        // The chain is the single leaf certificate. GnuTLS keeps its own copies, so the local
        // handles may be freed on return.
        if (int rc = gnutls_certificate_set_x509_key(config->credentials.get(), chain, 1, key->get()); rc < 0) {
            return std::unexpected(EndpointError("client auth: " + text_of(rc)));
        }
    }
    return config;
}

std::expected<std::shared_ptr<TlsConfig>, EndpointError> make_server_tls(const ServerConfig& server) {
    auto config = std::make_shared<TlsConfig>();
    config->is_server = true;
    auto credentials = new_credentials();
    if (!credentials) return std::unexpected(EndpointError("quic server config: " + credentials.error()));
    config->credentials = std::move(*credentials);
    auto crt = load_certificate(server.cert_pem);
    if (!crt) return std::unexpected(EndpointError("server cert pem: " + crt.error()));
    auto key = load_key(server.key_pem);
    if (!key) return std::unexpected(EndpointError("server key pem: " + key.error()));
    config->on_client_hello = server.on_client_hello;
    // The flag has to be set before the key is added, because gnutls_certificate_set_x509_key is
    // what compares key and certificate.
    if (server.skip_key_match_check) {
        gnutls_certificate_set_flags(config->credentials.get(), GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    }
    gnutls_x509_crt_t chain[] = {crt->get()};
    if (int rc = gnutls_certificate_set_x509_key(config->credentials.get(), chain, 1, key->get()); rc < 0) {
        return std::unexpected(EndpointError("server auth: " + text_of(rc)));
    }
    return config;
}

std::expected<gnutls::Session, std::string> make_session(const TlsConfig& config, ngtcp2_crypto_conn_ref* conn_ref,
                                                         std::string_view server_name) {
    gnutls_session_t raw = nullptr;
    // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
    const unsigned flags = (config.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (int rc = gnutls_init(&raw, flags); rc < 0) return std::unexpected(text_of(rc));
    gnutls::Session session(raw);

    // On a parse failure GnuTLS points this at the offending part of the priority string, which
    // the error text then quotes.
    const char* error_at = nullptr;
    if (int rc = gnutls_priority_set_direct(session.get(),
                                            config.is_server ? kServerPriority : client_priority().c_str(), &error_at);
        rc < 0) {
        return std::unexpected(std::format("{} (at {})", text_of(rc), error_at ? error_at : "?"));
    }
    // Hands handshake messages, traffic secrets and alerts to ngtcp2, since QUIC carries TLS
    // without its record layer.
    const int configured = config.is_server ? ngtcp2_crypto_gnutls_configure_server_session(session.get())
                                            : ngtcp2_crypto_gnutls_configure_client_session(session.get());
    if (configured != 0) return std::unexpected(std::string("no TLS 1.3 cipher suite usable for QUIC"));

    // Both links must be in place before the handshake starts: get_conn serves ngtcp2, the session
    // pointer serves the callbacks above.
    conn_ref->get_conn = conn_of_ref;
    gnutls_session_set_ptr(session.get(), conn_ref);
    if (int rc = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, config.credentials.get()); rc < 0) {
        return std::unexpected(text_of(rc));
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    // Mandatory ALPN makes the handshake fail when the peers share no protocol, instead of
    // continuing without one.
    if (int rc = gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) {
        return std::unexpected(text_of(rc));
    }
    if (config.is_server) {
        // The certificate is requested, not required: a client without one still completes the
        // handshake, and peer_certificate_fingerprint then returns nothing.
        gnutls_certificate_server_set_request(session.get(), GNUTLS_CERT_REQUEST);
        if (config.on_client_hello) {
            // The PRE hook runs before GnuTLS processes the message, so even a ClientHello it goes
            // on to reject is observed.
            gnutls_handshake_set_hook_function(session.get(), GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                               client_hello_hook);
        }
    } else if (!server_name.empty()) {
        // An empty name skips this, and the ClientHello then carries no SNI.
        if (int rc = gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS, server_name.data(), server_name.size());
            rc < 0) {
            return std::unexpected(text_of(rc));
        }
    }
    return session;
}

std::optional<Fingerprint> peer_certificate_fingerprint(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (!certs || count == 0) return std::nullopt;
    // The first entry is the peer's own certificate; any others are its issuers and do not affect
    // the fingerprint. The data belongs to the session and is only read here.
    return fingerprint_of_der(std::span(certs[0].data, certs[0].size));
}

}  // namespace kestrolan::quic::detail
