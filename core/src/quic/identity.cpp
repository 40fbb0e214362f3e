/*
 * Makes the client's key and self-signed certificate, converts between PEM text and DER bytes,
 * hashes certificates into fingerprints and checks a host's certificate against an optional pin.
 * parse_pem and first_pem_block both loop over next_pem_block, which carries a position through
 * the text until it reports an error or no further block. generate_identity builds the key, the
 * serial, the certificate fields and the signature in that order, then hands both DER exports to
 * encode_pem. PinVerify hashes the presented certificate and leaves the result in a shared slot,
 * where the endpoint's maker can read it after the handshake.
 */
#include "quic/identity.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <format>

#include "base/gnutls_handles.h"
#include "quic/verify_schemes.h"

namespace kestrolan::quic {
namespace {

constexpr std::string_view kSubjectAltName = "kestrolan-client";
constexpr std::string_view kCommonName = "Kestrolan client";

// A character's position in this string is its 6-bit value, and both the encoder and the decoder
// rely on that order.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    const auto at = kBase64.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view body) {
    std::vector<std::uint8_t> out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    for (char c : body) {
        // PEM bodies are broken into lines, so whitespace is skipped wherever it stands, even
        // between padding characters.
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = base64_value(c);
        // Data after a '=' is refused as well as characters outside the alphabet: padding may only
        // end the body.
        if (v < 0 || padding > 0) return std::unexpected(std::string("invalid base64 in PEM body"));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // The count of waiting bits cycles through 6, 4, 2, 0, so 6 left over means a lone last
    // character, too few bits for a byte. Missing padding is accepted: "QUI" decodes like "QUI=".
    if (padding > 2 || bits >= 6) return std::unexpected(std::string("invalid base64 length in PEM body"));
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64[(v >> shift) & 63]);
    }
    const std::size_t rest = data.size() - i;
    // One or two bytes remain, padded with zero bits to a full group of four characters. The
    // single byte 65 gives v = 0x410000, hence 16, 16 and two pads: "QQ==".
    if (rest > 0) {
        std::uint32_t v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string gnutls_text(int code) { return gnutls_strerror(code); }

EndpointError cert_error(std::string_view what, int code) {
    return EndpointError(std::format("self-signed cert: {}: {}", what, gnutls_text(code)));
}

// Strips the sign-padding GnuTLS may leave on a coordinate and left-pads
// it to the field size.
std::array<std::uint8_t, 32> coordinate(const gnutls_datum_t& d) {
    // Starts as all zeros, so a short value copied to the end is left-padded by itself: 31 bytes
    // fill out[1] to out[31] and out[0] stays 0.
    std::array<std::uint8_t, 32> out{};
    std::span<const std::uint8_t> bytes(d.data, d.size);
    while (bytes.size() > 32 && bytes.front() == 0) bytes = bytes.subspan(1);
    // Copying from the back keeps the low-order bytes aligned, as the coordinate is a big-endian
    // number.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 32);
    std::copy(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
}

// Midnight UTC on 1 January of `year`, in seconds since 1970: 1975 gives 1826 days * 86400 =
// 157766400. The year 4096 used below does not fit a 32-bit time_t.
std::time_t utc(int year) {
    using namespace std::chrono;
    return static_cast<std::time_t>(
        duration_cast<seconds>(sys_days{std::chrono::year{year} / 1 / 1}.time_since_epoch()).count());
}

// The block that starts at or after `pos`, moving `pos` past it; nullopt
// once no block begins.
std::expected<std::optional<PemBlock>, std::string> next_pem_block(std::string_view text, std::size_t& pos) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    // Text before a begin marker, such as notes between blocks, is skipped without complaint.
    const std::size_t begin_at = text.find(kBegin, pos);
    if (begin_at == std::string_view::npos) return std::nullopt;
    const std::size_t label_at = begin_at + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_at);
    const std::size_t line_end = text.find('\n', label_at);
    // The closing dashes must be on the same line as the begin marker. Without the newline test, a
    // broken begin line would take its label from dashes further down the text.
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && label_end > line_end)) {
        return std::unexpected(std::string("malformed PEM begin line"));
    }
    std::string label(text.substr(label_at, label_end - label_at));
    // The end line must repeat the label exactly, so a block closed under another label counts as
    // having no end line.
    const std::string end_line = std::format("-----END {}-----", label);
    const std::size_t body_at = label_end + kDashes.size();
    const std::size_t end_at = text.find(end_line, body_at);
    if (end_at == std::string_view::npos) return std::unexpected(std::format("no end line for PEM block {}", label));
    auto der = base64_decode(text.substr(body_at, end_at - body_at));
    if (!der) return std::unexpected(der.error());
    // `pos` moves only on success and lands just behind the end line, so the next call cannot find
    // the same block again.
    pos = end_at + end_line.size();
    return PemBlock{std::move(label), std::move(*der)};
}

}  // namespace

KestrolanError EndpointError::to_kestrolan_error() const {
    return KestrolanError::io(IoError::custom(IoKind::Other, debug_string()));
}

// One bad block fails the whole call and drops the blocks gathered so far. Text without any block
// gives an empty list, not an error.
std::expected<std::vector<PemBlock>, std::string> parse_pem(std::string_view text) {
    std::vector<PemBlock> blocks;
    std::size_t pos = 0;
    for (;;) {
        auto block = next_pem_block(text, pos);
        if (!block) return std::unexpected(block.error());
        if (!*block) return blocks;
        blocks.push_back(std::move(**block));
    }
}

std::expected<std::optional<PemBlock>, std::string> first_pem_block(std::string_view text,
                                                                    std::initializer_list<std::string_view> labels) {
    std::size_t pos = 0;
    for (;;) {
        auto block = next_pem_block(text, pos);
        // An error, the end of the text and a match all leave the loop here and are returned as
        // they are. The order of the tests matters: the label may be read only once the result is
        // known to hold a block.
        if (!block || !*block || std::ranges::find(labels, (*block)->label) != labels.end()) return block;
    }
}

std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der) {
    const std::string body = base64_encode(der);
    std::string out = std::format("-----BEGIN {}-----\n", label);
    // 64 characters stand for 48 bytes of DER. The last line may be shorter, as append stops at
    // the end of `body`, and an empty body adds no line at all.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        out.append(body, i, 64);
        out.push_back('\n');
    }
    out += std::format("-----END {}-----\n", label);
    return out;
}

Fingerprint fingerprint_of_der(std::span<const std::uint8_t> der) {
    Fingerprint out{};
    // Writes the full 32 bytes of a SHA-256 digest, so Fingerprint must be at least that large.
    // The bytes are hashed as given, without being parsed as DER.
    gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data());
    return out;
}

std::expected<Fingerprint, EndpointError> fingerprint_of_pem(std::string_view pem) {
    auto block = first_pem_block(pem, {"CERTIFICATE"});
    if (!block) return std::unexpected(EndpointError("cert pem: " + block.error()));
    if (!*block) return std::unexpected(EndpointError("cert pem: no CERTIFICATE block found"));
    return fingerprint_of_der((*block)->der);
}

// Each GnuTLS failure ends the call with an EndpointError naming the step that failed, so the
// caller gets either a complete identity or none.
std::expected<ClientIdentity, EndpointError> generate_identity() {
    gnutls_x509_privkey_t raw_key = nullptr;
    if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return std::unexpected(cert_error("key", rc));
    gnutls::X509Privkey key(raw_key);
    if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        rc < 0) {
        return std::unexpected(cert_error("key generation", rc));
    }

    // Serial: the first 20 bytes of SHA-256 over the uncompressed public
    // point, top bit cleared so the INTEGER stays positive.
    gnutls_ecc_curve_t curve{};
    gnutls::Datum x, y, k;
    const int exported = gnutls_x509_privkey_export_ecc_raw(key.get(), &curve, &x.d, &y.d, &k.d);
    // Done before the result of the export is looked at, so the private scalar is wiped on the
    // error path too. The null test covers an export that filled nothing in.
    if (k.d.data) gnutls_memset(k.d.data, 0, k.d.size);  // only the public point is wanted
    if (exported < 0) return std::unexpected(cert_error("public key", exported));
    // 0x04 is the tag of an uncompressed point. It is followed by x in bytes 1 to 32 and y in
    // bytes 33 to 64, which makes 65; coordinate() guarantees the fixed widths this layout needs.
    std::array<std::uint8_t, 65> point{0x04};
    const auto xs = coordinate(x.d);
    const auto ys = coordinate(y.d);
    std::copy(xs.begin(), xs.end(), point.begin() + 1);
    std::copy(ys.begin(), ys.end(), point.begin() + 33);
    const Fingerprint digest = fingerprint_of_der(point);
    std::array<std::uint8_t, 20> serial{};
    std::copy_n(digest.begin(), serial.size(), serial.begin());
    serial[0] &= 0x7F;
    // DER wants the shortest form: drop leading zero bytes that carry no sign.
    std::span<const std::uint8_t> serial_bytes(serial);
    // A zero byte is kept when the next one has its top bit set, because it then carries the sign:
    // 00 00 5C shrinks to 5C, while 00 9A stays, as 9A alone would read as negative. At least one
    // byte remains.
    while (serial_bytes.size() > 1 && serial_bytes[0] == 0 && serial_bytes[1] < 0x80)
        serial_bytes = serial_bytes.subspan(1);

    gnutls_x509_crt_t raw_crt = nullptr;
    if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return std::unexpected(cert_error("certificate", rc));
    gnutls::X509Crt crt(raw_crt);
    // Turns a GnuTLS return code into an expected, so that the `if (ok)` chain below skips
    // everything after the first failure and keeps that failure's name and text.
    const auto step = [](const char* what, int rc) -> std::expected<void, EndpointError> {
        if (rc < 0) return std::unexpected(cert_error(what, rc));
        return {};
    };
    // Version 3 is needed because the subject alternative name is an extension, which earlier
    // X.509 versions do not have.
    std::expected<void, EndpointError> ok = step("version", gnutls_x509_crt_set_version(crt.get(), 3));
    if (ok) ok = step("serial", gnutls_x509_crt_set_serial(crt.get(), serial_bytes.data(), serial_bytes.size()));
    if (ok) ok = step("not before", gnutls_x509_crt_set_activation_time(crt.get(), utc(1975)));
    if (ok) ok = step("not after", gnutls_x509_crt_set_expiration_time(crt.get(), utc(4096)));
    if (ok) {
        // Handed over already DER-encoded, as a UTF8String: left to itself
        // GnuTLS picks PrintableString for ASCII text.
        std::vector<std::uint8_t> utf8_name{0x0C, static_cast<std::uint8_t>(kCommonName.size())};
        // The two bytes before the text are the UTF8String tag 0x0C and the length, here 16. This
        // one-byte length form reaches up to 127, so a longer name would need a different prefix.
        utf8_name.insert(utf8_name.end(), kCommonName.begin(), kCommonName.end());
        // The 1 tells GnuTLS that the data is raw DER and must be taken over as it stands.
        ok = step("name", gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 1, utf8_name.data(),
                                                        static_cast<unsigned>(utf8_name.size())));
    }
    if (ok) {
        ok = step("subject alternative name",
                  gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kSubjectAltName.data(),
                                                       static_cast<unsigned>(kSubjectAltName.size()), GNUTLS_FSAN_SET));
    }
    if (ok) ok = step("key", gnutls_x509_crt_set_key(crt.get(), key.get()));
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it. Passing the certificate as its own issuer is what makes it self-signed.
    if (ok) ok = step("signing", gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0));
    if (!ok) return std::unexpected(ok.error());

    gnutls::Datum cert_der, key_der;
    if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_der.d); rc < 0) {
        return std::unexpected(cert_error("certificate export", rc));
    }
    // Exported as PKCS #8 without a password, the form that the "PRIVATE KEY" label below
    // announces.
    if (int rc =
            gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_der.d);
        rc < 0) {
        return std::unexpected(cert_error("key export", rc));
    }
    ClientIdentity identity{encode_pem("CERTIFICATE", std::span(cert_der.d.data, cert_der.d.size)),
                            encode_pem("PRIVATE KEY", std::span(key_der.d.data, key_der.d.size))};
    // Wipes the binary copy of the key, which must wait until encode_pem has read it. The key
    // lives on in the returned PEM text.
    gnutls_memset(key_der.d.data, 0, key_der.d.size);
    return identity;
}

// Without a pin any certificate is accepted, and the caller has to judge the recorded fingerprint
// itself, as pairing does. `observed` must not be null here.
bool PinVerify::verify_server_cert(std::span<const std::uint8_t> end_entity_der) const {
    const Fingerprint seen = fingerprint_of_der(end_entity_der);
    // Recorded before the comparison, so a refused host's fingerprint is
    // still there for the caller to report.
    observed->store(seen);
    return !pin || *pin == seen;
}

std::span<const std::uint16_t> PinVerify::supported_verify_schemes() {
    // Built at compile time from the code field of each table entry, in table order. Being static,
    // it outlives the call, so the returned span stays valid.
    static constexpr auto kCodes = [] {
        std::array<std::uint16_t, std::size(detail::kVerifySchemes)> codes{};
        std::ranges::transform(detail::kVerifySchemes, codes.begin(), &detail::VerifyScheme::code);
        return codes;
    }();
    return kCodes;
}

std::string PinVerify::debug_string() const {
    // Prints an optional fingerprint as None or as Some(...) around two lowercase hex digits per
    // byte. A missing slot is shown like an empty one.
    const auto hex = [](const std::optional<Fingerprint>& fp) -> std::string {
        if (!fp) return "None";
        std::string out = "Some(";
        for (std::uint8_t b : *fp) out += std::format("{:02x}", b);
        return out + ")";
    };
    return std::format("PinVerify {{ pin: {}, observed: {} }}", hex(pin),
                       hex(observed ? observed->load() : std::nullopt));
}

}  // namespace kestrolan::quic
