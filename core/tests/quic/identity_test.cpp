// The client identity, certificate fingerprints, PEM handling and the
// host-certificate verifier. Generated certificates are read back with
// GnuTLS's own parser.
#include "quic/identity.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace kestrolan::quic {
namespace {

struct CrtDeleter {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;

Crt read_certificate(const std::vector<std::uint8_t>& der) {
    gnutls_x509_crt_t raw = nullptr;
    EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
    Crt crt(raw);
    gnutls_datum_t d{const_cast<std::uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER), 0);
    return crt;
}

std::vector<std::uint8_t> only_block(const std::string& pem, std::string_view label) {
    auto blocks = parse_pem(pem);
    EXPECT_TRUE(blocks.has_value());
    EXPECT_EQ(blocks->size(), 1u);
    EXPECT_EQ(blocks->at(0).label, label);
    return blocks->at(0).der;
}

void expect_pem_lines(const std::string& pem, std::string_view label) {
    std::istringstream in(pem);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), std::format("-----BEGIN {}-----", label));
    EXPECT_EQ(lines.back(), std::format("-----END {}-----", label));
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i + 2 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 64u) << i;
        } else {
            EXPECT_LE(lines[i].size(), 64u);
        }
    }
    EXPECT_TRUE(pem.ends_with("-----\n"));
    EXPECT_EQ(pem.find('\r'), std::string::npos);
}

TEST(GenerateIdentity, CertificateHasExactlyTheListedShape) {
    const ClientIdentity id = generate_identity().value();
    expect_pem_lines(id.cert_pem, "CERTIFICATE");
    expect_pem_lines(id.key_pem, "PRIVATE KEY");
    const auto der = only_block(id.cert_pem, "CERTIFICATE");
    Crt crt = read_certificate(der);

    EXPECT_EQ(gnutls_x509_crt_get_version(crt.get()), 3);
    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_ECDSA_SHA256);
    EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.get()), 157766400);    // 1975-01-01T00:00:00Z
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()), 67090118400);  // 4096-01-01T00:00:00Z
    EXPECT_EQ(gnutls_x509_crt_check_issuer(crt.get(), crt.get()), 1);

    // The only extension is the subject alternative name.
    char oid[128];
    std::size_t oid_size = sizeof oid;
    unsigned critical = 0;
    EXPECT_EQ(gnutls_x509_crt_get_extension_info(crt.get(), 0, oid, &oid_size, &critical), 0);
    EXPECT_STREQ(oid, GNUTLS_X509EXT_OID_SAN);
    oid_size = sizeof oid;
    EXPECT_EQ(gnutls_x509_crt_get_extension_info(crt.get(), 1, oid, &oid_size, &critical),
              GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
    char san[128];
    std::size_t san_size = sizeof san;
    EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.get(), 0, san, &san_size, nullptr), GNUTLS_SAN_DNSNAME);
    EXPECT_EQ(std::string(san, san_size), "kestrolan-client");
    san_size = sizeof san;
    EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt.get(), 1, san, &san_size, nullptr), 0);

    // Common name as a UTF8String (tag 0x0C).
    char cn[128];
    std::size_t cn_size = sizeof cn;
    ASSERT_EQ(gnutls_x509_crt_get_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &cn_size), 0);
    std::vector<std::uint8_t> utf8_cn{0x0C, static_cast<std::uint8_t>(cn_size)};
    utf8_cn.insert(utf8_cn.end(), cn, cn + cn_size);
    EXPECT_NE(std::search(der.begin(), der.end(), utf8_cn.begin(), utf8_cn.end()), der.end());

    // Serial: SHA-256 of the uncompressed public point, 20 bytes, top bit clear.
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y), 0);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
    std::vector<std::uint8_t> point{0x04};
    for (const gnutls_datum_t* c : {&x, &y}) {
        std::vector<std::uint8_t> v(c->data, c->data + c->size);
        while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
        point.insert(point.end(), 32 - v.size(), 0);
        point.insert(point.end(), v.begin(), v.end());
    }
    gnutls_free(x.data);
    gnutls_free(y.data);
    ASSERT_EQ(point.size(), 65u);
    std::array<std::uint8_t, 32> digest{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest.data());
    digest[0] &= 0x7F;
    std::vector<std::uint8_t> expected_serial(digest.begin(), digest.begin() + 20);
    while (expected_serial.size() > 1 && expected_serial[0] == 0 && expected_serial[1] < 0x80) {
        expected_serial.erase(expected_serial.begin());
    }
    std::array<std::uint8_t, 32> serial{};
    std::size_t serial_size = serial.size();
    ASSERT_EQ(gnutls_x509_crt_get_serial(crt.get(), serial.data(), &serial_size), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(serial.begin(), serial.begin() + serial_size), expected_serial);

    // The key is PKCS#8 and belongs to the certificate.
    const auto key_der = only_block(id.key_pem, "PRIVATE KEY");
    gnutls_x509_privkey_t key = nullptr;
    ASSERT_EQ(gnutls_x509_privkey_init(&key), 0);
    gnutls_datum_t kd{const_cast<std::uint8_t*>(key_der.data()), static_cast<unsigned>(key_der.size())};
    EXPECT_EQ(gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
    std::array<std::uint8_t, 64> key_id{}, crt_id{};
    std::size_t key_id_size = key_id.size(), crt_id_size = crt_id.size();
    EXPECT_EQ(gnutls_x509_privkey_get_key_id(key, 0, key_id.data(), &key_id_size), 0);
    EXPECT_EQ(gnutls_x509_crt_get_key_id(crt.get(), 0, crt_id.data(), &crt_id_size), 0);
    EXPECT_EQ(key_id, crt_id);
    gnutls_x509_privkey_deinit(key);
}

TEST(GenerateIdentity, EachCallMakesANewKey) {
    const ClientIdentity a = generate_identity().value();
    const ClientIdentity b = generate_identity().value();
    EXPECT_NE(a.key_pem, b.key_pem);
    EXPECT_NE(fingerprint_of_pem(a.cert_pem).value(), fingerprint_of_pem(b.cert_pem).value());
    std::array<std::uint8_t, 32> sa{}, sb{};
    std::size_t na = sa.size(), nb = sb.size();
    gnutls_x509_crt_get_serial(read_certificate(only_block(a.cert_pem, "CERTIFICATE")).get(), sa.data(), &na);
    gnutls_x509_crt_get_serial(read_certificate(only_block(b.cert_pem, "CERTIFICATE")).get(), sb.data(), &nb);
    EXPECT_NE(sa, sb);
}

TEST(FingerprintOfPem, FirstCertificateBlockOnly) {
    // SHA-256 of the three bytes 00 01 02 (base64 "AAEC").
    const Fingerprint of_000102 = {0xae, 0x4b, 0x32, 0x80, 0xe5, 0x6e, 0x2f, 0xaf, 0x83, 0xf4, 0x14,
                                   0xa6, 0xe3, 0xda, 0xbe, 0x9d, 0x5f, 0xbe, 0x18, 0x97, 0x65, 0x44,
                                   0xc0, 0x5f, 0xed, 0x12, 0x1a, 0xcc, 0xb8, 0x5b, 0x53, 0xfc};
    const std::string cert = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
    const std::string other_cert = "-----BEGIN CERTIFICATE-----\nAAED\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    struct Case {
        const char* name;
        std::string pem;
        std::optional<Fingerprint> expected;
    };
    const Case cases[] = {
        {"one block", cert, of_000102},
        {"other label first", key + cert, of_000102},
        {"two certificates", cert + other_cert, of_000102},
        {"text around blocks", "subject=x\n" + cert + "trailer\n", of_000102},
        {"no certificate", key, std::nullopt},
        {"empty", "", std::nullopt},
        {"bad base64", "-----BEGIN CERTIFICATE-----\nA$EC\n-----END CERTIFICATE-----\n", std::nullopt},
        {"no end line", "-----BEGIN CERTIFICATE-----\nAAEC\n", std::nullopt},
        // The reader stops at the certificate: what follows is never looked at.
        {"bad base64 after", cert + "-----BEGIN PRIVATE KEY-----\nA$AA\n-----END PRIVATE KEY-----\n", of_000102},
        {"unfinished block after", cert + "-----BEGIN CERTIFICATE-----\nAAED\n", of_000102},
        {"broken begin line after", cert + "-----BEGIN CERT\n", of_000102},
        // Blocks before it are skipped, but must be whole to be skipped.
        {"bad base64 before", "-----BEGIN PRIVATE KEY-----\nA$AA\n-----END PRIVATE KEY-----\n" + cert, std::nullopt},
        {"unfinished block before", "-----BEGIN PRIVATE KEY-----\nAAAA\n" + cert, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fp = fingerprint_of_pem(c.pem);
        if (c.expected) {
            ASSERT_TRUE(fp.has_value()) << fp.error().text();
            EXPECT_EQ(*fp, *c.expected);
        } else {
            ASSERT_FALSE(fp.has_value());
            EXPECT_TRUE(fp.error().text().starts_with("cert pem: ")) << fp.error().text();
        }
    }
}

TEST(Pem, EncodeThenParseKeepsEveryLength) {
    for (std::size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 500u}) {
        std::vector<std::uint8_t> data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const std::string pem = encode_pem("CERTIFICATE", data);
        auto blocks = parse_pem(pem);
        ASSERT_TRUE(blocks.has_value()) << size;
        ASSERT_EQ(blocks->size(), 1u);
        EXPECT_EQ(blocks->at(0).der, data) << size;
    }
    EXPECT_EQ(encode_pem("X", std::vector<std::uint8_t>{0, 1, 2, 3}), "-----BEGIN X-----\nAAECAw==\n-----END X-----\n");
}

TEST(PinVerify, RecordsBeforeComparing) {
    const std::vector<std::uint8_t> der{1, 2, 3};
    const Fingerprint seen = fingerprint_of_der(der);
    Fingerprint other = seen;
    other[0] ^= 0xFF;
    struct Case {
        const char* name;
        std::optional<Fingerprint> pin;
        bool accepted;
    };
    const Case cases[] = {{"no pin", std::nullopt, true}, {"same", seen, true}, {"different", other, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinVerify verify{c.pin};
        EXPECT_FALSE(verify.observed->load().has_value());
        EXPECT_EQ(verify.verify_server_cert(der), c.accepted);
        EXPECT_EQ(verify.observed->load(), seen);
    }
}

TEST(PinVerify, OffersSchemesInOrderAndShowsItsFields) {
    const auto schemes = PinVerify::supported_verify_schemes();
    EXPECT_EQ(std::vector<std::uint16_t>(schemes.begin(), schemes.end()),
              (std::vector<std::uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}));
    PinVerify verify;
    EXPECT_EQ(verify.debug_string(), "PinVerify { pin: None, observed: None }");
    Fingerprint fp{};
    fp[0] = 0xAB;
    verify.pin = fp;
    EXPECT_TRUE(verify.debug_string().starts_with("PinVerify { pin: Some(ab00"));
}

}  // namespace
}  // namespace kestrolan::quic
