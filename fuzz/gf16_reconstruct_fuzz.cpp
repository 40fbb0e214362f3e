// GF(2^16) reconstruction with arbitrary counts, lengths and losses. Counts
// stop at a thousand so that one input stays fast; the code's own
// limits are checked by the unit tests.
#include <cstddef>
#include <cstdint>

#include "erasure_fuzz.h"
#include "fec/gf16.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrolan::fuzz::FuzzInput in(data, size);
    kestrolan::fuzz::run_erasure(kestrolan::fec::Gf16Coder{},
                                 {.max_data = 1000, .max_recovery = 1000, .max_shard = 130, .even_shards = true}, in);
    return 0;
}
