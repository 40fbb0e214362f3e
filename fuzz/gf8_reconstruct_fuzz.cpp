// GF(2^8) reconstruction with arbitrary counts, lengths and losses.
#include <cstddef>
#include <cstdint>

#include "erasure_fuzz.h"
#include "fec/gf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrolan::fuzz::FuzzInput in(data, size);
    // Past 256 shards the codec refuses; a little beyond checks that.
    kestrolan::fuzz::run_erasure(kestrolan::fec::Gf8Coder{},
                                 {.max_data = 260, .max_recovery = 260, .max_shard = 300, .even_shards = false}, in);
    return 0;
}
