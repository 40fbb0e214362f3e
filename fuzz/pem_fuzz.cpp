// PEM texts as the identity files hold them: any text parses into blocks
// or gives an error message, and each block written back out parses into
// the same label and bytes. Where the whole text parses, looking for its
// first certificate finds the same block the full parse does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quic/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrolan::quic;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)fingerprint_of_pem(text);
    const auto first_certificate = first_pem_block(text, {"CERTIFICATE"});
    const auto blocks = parse_pem(text);
    if (!blocks) return 0;
    for (const PemBlock& block : *blocks) {
        const auto again = parse_pem(encode_pem(block.label, block.der));
        if (!again || again->size() != 1 || (*again)[0].label != block.label || (*again)[0].der != block.der) {
            std::abort();
        }
    }
    const auto certificate =
        std::ranges::find_if(*blocks, [](const PemBlock& block) { return block.label == "CERTIFICATE"; });
    if (!first_certificate) std::abort();
    if (first_certificate->has_value() != (certificate != blocks->end())) std::abort();
    if (*first_certificate && (*first_certificate)->der != certificate->der) std::abort();
    return 0;
}
