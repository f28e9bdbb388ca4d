// take() over a Source whose pieces have the fuzzer's sizes, as a file
// read in pieces has (see pieces.h).
// Every row taken must hold the right bytes, and the row before must still
// hold them after the next one is taken.
#include <memory>
#include <vector>

#include "fuzz_rules.h"
#include "pieces.h"
#include "base/source.h"

namespace {

uint8_t byte_at(size_t i) { return uint8_t(i * 131 + (i >> 8) * 7 + 1); }

constexpr size_t max_pieces = 64;
constexpr size_t max_takes = 256;

}  // namespace

// The input: a byte of flags (bit 0: the first piece is there before the
// first take, as with a mapped file; otherwise the first take asks for it),
// the count of pieces less one, their sizes less one, then the sizes of the
// takes, two bytes each, below 1024.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    const uint8_t flags = r.byte();
    const size_t count = size_t(r.byte()) % max_pieces + 1;
    std::vector<size_t> sizes;
    size_t total = 0;
    for (size_t k = 0; k < count; ++k) {
        sizes.push_back(size_t(r.byte()) + 1);
        total += sizes.back();
    }
    Bytes bytes(total);
    for (size_t i = 0; i < total; ++i)
        bytes[i] = byte_at(i);
    Pieces p;
    pieces_open(p, bytes.data(), total, sizes, flags & 1);

    std::unique_ptr<uint8_t[]> spare[2];
    const uint8_t* before = nullptr;
    size_t before_at = 0, before_len = 0, at = 0;
    for (size_t t = 0; t <= max_takes; ++t) {
        // Past the fuzzer's takes, one more beyond the end gives nothing.
        const bool last = r.empty() || t == max_takes;
        const size_t n = last ? 1 : r.u16() % 1024;
        spare[t & 1].reset(new uint8_t[n]);  // exactly n: a copy past it is caught
        size_t got = 7;
        const uint8_t* row = take(p.s, n, spare[t & 1].get(), got);
        const size_t want = n < total - at ? n : total - at;
        FUZZ_CHECK(got == want, "take %zu of %zu bytes at %zu gave %zu, not %zu", t, n, at, got, want);
        for (size_t i = 0; i < got; ++i)
            FUZZ_CHECK(row[i] == byte_at(at + i), "take %zu: byte %zu of the row is wrong (at %zu)", t, i, at);
        for (size_t i = 0; i < before_len; ++i)
            FUZZ_CHECK(before[i] == byte_at(before_at + i),
                       "take %zu changed byte %zu of the row before (taken at %zu, %zu bytes)", t, i, before_at,
                       before_len);
        before = row;
        before_at = at;
        before_len = got;
        at += got;
        if (last)
            break;
    }
    return 0;
}
