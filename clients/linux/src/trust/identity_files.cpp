/*
 * Loads the client's certificate and key from a directory, or generates and stores a new pair.
 * Callers normally enter through the configuration directory lookup, while the directory and
 * generator parameters let the same steps run elsewhere.
 */
#include "trust/identity_files.h"

#include "config/config_dir.h"
#include "config/file_io.h"
#include "log/log.h"
#include "quic/identity.h"

namespace kestrolan::desktop::trust {

using config::config_dir;
using config::make_directories;
using config::read_text_file;
using config::replace_file;

namespace {

constexpr std::string_view kTarget = "kestrolan_client::trust";

}  // namespace

std::expected<quic::ClientIdentity, AppError> load_or_create_identity_in(const std::filesystem::path& dir,
                                                                         const IdentityGenerator& generate) {
    const auto cert_path = dir / kCertFile;
    const auto key_path = dir / kKeyFile;
    auto cert = read_text_file(cert_path);
    // Starts as an error so that a missing certificate skips the key read and still fails the pair
    // test below. The texts are not parsed here, so readable but damaged files are returned as
    // they are.
    std::expected<std::string, IoError> key = std::unexpected(IoError::of_kind(IoKind::NotFound));
    if (cert) key = read_text_file(key_path);
    if (cert && key) return quic::ClientIdentity{std::move(*cert), std::move(*key)};

    // Generation comes before any write, so a failing generator leaves the existing files
    // untouched.
    auto identity = generate();
    if (!identity) return std::unexpected(AppError("generate identity: " + identity.error()));
    if (auto made = make_directories(dir); !made) return std::unexpected(AppError::from_io(made.error()));
    if (auto w = replace_file(cert_path, identity->cert_pem); !w) return std::unexpected(AppError::from_io(w.error()));
    // The key is private from the moment its file exists.
    if (auto w = replace_file(key_path, identity->key_pem, 0600); !w) {
        return std::unexpected(AppError::from_io(w.error()));
    }
    log::info(kTarget, "generated client identity", {{"cert", cert_path.string()}});
    // Reached only once both files are written; the caller gets the same texts that were stored.
    return std::move(*identity);
}

// Flattens the core's error to text, the form IdentityGenerator expects.
std::expected<quic::ClientIdentity, std::string> generate_identity() {
    auto identity = quic::generate_identity();
    if (!identity) return std::unexpected(identity.error().text());
    return std::move(*identity);
}

std::expected<quic::ClientIdentity, AppError> load_or_create_identity(const IdentityGenerator& generate) {
    auto dir = config_dir();
    if (!dir) return std::unexpected(dir.error());
    return load_or_create_identity_in(*dir, generate);
}

}  // namespace kestrolan::desktop::trust
