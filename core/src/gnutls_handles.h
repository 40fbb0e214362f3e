// Owning handles for GnuTLS objects.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <memory>
#include <type_traits>

namespace kestrolan {

// Turns a GnuTLS deinit function into a stateless unique_ptr deleter, so that a cipher handle is
// released together with its owner.
template <auto F>
struct GnutlsDeleter {
    template <class T>
    void operator()(T* p) const {
        F(p);
    }
};

using GnutlsAeadHandle =
    std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, GnutlsDeleter<&gnutls_aead_cipher_deinit>>;

}  // namespace kestrolan
