// Owning handles for GnuTLS objects.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <type_traits>

namespace kestrolan::gnutls {

// The release function is part of the type, so the deleter holds no state and a handle normally
// takes no more room than a plain pointer. unique_ptr does not call it for null.
template <auto F>
struct Deleter {
    void operator()(auto* p) const { F(p); }
};

using Session = std::unique_ptr<gnutls_session_int, Deleter<gnutls_deinit>>;
using CertificateCredentials =
    std::unique_ptr<gnutls_certificate_credentials_st, Deleter<gnutls_certificate_free_credentials>>;
using X509Crt = std::unique_ptr<gnutls_x509_crt_int, Deleter<gnutls_x509_crt_deinit>>;
using X509Privkey = std::unique_ptr<gnutls_x509_privkey_int, Deleter<gnutls_x509_privkey_deinit>>;
using AeadCipher = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, Deleter<gnutls_aead_cipher_deinit>>;

// Memory that GnuTLS allocated for a datum.
struct Datum {
    // Starts out null, so a Datum that was never filled frees nothing.
    gnutls_datum_t d{nullptr, 0};
    Datum() = default;
    // A copy would share the buffer, and both destructors would free it.
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    ~Datum() { gnutls_free(d.data); }
};

}  // namespace kestrolan::gnutls
