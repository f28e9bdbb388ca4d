// Run-length codes decoded from memory: a byte of 192 and more is a count
// (its value less 192) of the byte after it, any other byte is itself.
// Two ways that give the same bytes: a code at a time, and 64 bytes of
// codes at a time, where the counts among them are found together, so
// that no code waits for the one before it to be read; the stretches of
// plain bytes between counts are copied whole.
#pragma once

#include <cstddef>
#include <cstdint>

// Where a decoding stands: its next code `c` (a code starts there), the
// end of the codes, and the bytes made so far, `n` of them in `out`.
struct PcxCodes {
    const uint8_t* c;
    const uint8_t* end;
    uint8_t* out;
    size_t n;
};

// Room that the decoders may write behind `limit` (and `out` must have):
// they store in pieces of 8 and 16 bytes.
constexpr size_t pcx_decode_slack = 64;

// A code at a time, until the codes end or `n` reaches `limit`; the last
// code may go past it by up to 63 bytes, and store up to 8 more. A code
// must lie whole before `end`.
void pcx_decode_codes(PcxCodes& d, size_t limit);

// 64 bytes of codes at a time, as long as 80 bytes lie ahead and each code
// fits whole below `limit`: it stops before the first that would not, so
// that `n` never passes `limit` (a caller that cuts runs at a line's end
// does so itself). What is left is for pcx_decode_codes, or the caller.
void pcx_decode_blocks(PcxCodes& d, size_t limit);

// Bytes decoded into a buffer of a thread's own, that many at a time, are
// handed on to another thread's by pcx_put_far.
constexpr size_t pcx_stage = size_t(8) << 10;

// Copies n bytes (a multiple of 64) to `to`, past this thread's cache
// where the processor can: another thread reads them next, and once it
// has, its cache holds their lines, which a write through the caches here
// would first have to take back from it, line by line (that doubled the
// decoding threads' time). pcx_put_far_end before the bytes are handed on.
void pcx_put_far(uint8_t* to, const uint8_t* from, size_t n);
void pcx_put_far_end();
