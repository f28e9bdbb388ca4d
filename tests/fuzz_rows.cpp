// Every row encoder against the portable one and against the rules, on
// rows, widths and following pixels of the fuzzer's choosing. The row ends
// where its heap block ends, and the output has exactly the room promised,
// so that a read or a write past either is caught.
#include <cstdio>
#include <cstring>
#include <memory>

#include "fuzz_rules.h"
#include "formats/pcx/rle.h"

namespace {

// Each where the processor has its instructions; `best` is the one
// conversions use on it.
const struct Path {
    const char* name;
    RowPath path;
} paths[] = {{"best", RowPath::best},
             {"ssse3", RowPath::ssse3},
             {"mixed", RowPath::mixed},
             {"avx2", RowPath::avx2},
             {"avx512", RowPath::avx512}};

constexpr size_t max_width = size_t(1) << 17;

}  // namespace

// Said once at the start, so that a reader of the log knows which
// encoders this machine left out.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const Path& path : paths)
        if (!row_encoder(path.path))
            std::fprintf(stderr, "fuzz_rows: the %s encoder is not tested: %s\n", path.name,
                         row_encoder_missing(path.path).c_str());
    return 0;
}

// The input: a byte of flags, the following pixel, then the row: its bytes
// as they are, or (flag 1) pairs of value and run length less one, so that
// long runs cost the fuzzer little.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    const uint8_t flags = r.byte();
    const uint8_t after = r.byte();
    const int next = flags & 2 ? no_pixel : after;
    const size_t offset = (flags >> 2) & 15;  // where the row starts against the block's alignment
    Bytes row;
    if (flags & 1) {
        while (!r.empty() && row.size() < max_width) {
            const uint8_t v = r.byte();
            row.insert(row.end(), size_t(r.byte()) + 1, v);
        }
    } else {
        row.assign(r.p, r.p + r.n);
    }
    if (row.size() > max_width)
        row.resize(max_width);
    const size_t X = row.size();

    std::unique_ptr<uint8_t[]> block(new uint8_t[offset + X]);
    uint8_t* p = block.get() + offset;
    if (X)
        std::memcpy(p, row.data(), X);

    const Bytes want = rules_encode_row(p, X, next);
    std::unique_ptr<uint8_t[]> dst(new uint8_t[max_encoded_row(X)]);
    const size_t portable = row_encoder(RowPath::portable)(p, X, next, dst.get());
    FUZZ_CHECK(portable == want.size() && (X == 0 || std::memcmp(dst.get(), want.data(), portable) == 0),
               "the portable encoder differs from the rules (X %zu, next %d)", X, next);
    for (const Path& path : paths) {
        const RowEncoder encode = row_encoder(path.path);
        if (!encode)
            continue;
        std::unique_ptr<uint8_t[]> out(new uint8_t[max_encoded_row(X)]);
        const size_t n = encode(p, X, next, out.get());
        size_t i = 0;
        while (i < n && i < want.size() && out[i] == want[i])
            ++i;
        FUZZ_CHECK(n == want.size() && i == n,
                   "the %s encoder differs from the portable one at byte %zu (X %zu, next %d)", path.name, i, X, next);
    }
    FUZZ_CHECK(X == 0 || std::memcmp(p, row.data(), X) == 0, "the row was changed");
    return 0;
}
