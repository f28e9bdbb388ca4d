// What the fuzz drivers share: the rules of the conversion (rules.h, the
// unit tests' own), a sink into memory and a reader of fuzzer bytes. Kept
// apart from the unit tests' helpers so that the drivers build without
// GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pipelines/mip_to_pcx.h"
#include "formats/mip/header.h"
#include "formats/mip/stack.h"
#include "formats/pcx/header.h"
#include "formats/pcx/rle.h"
#include "rules.h"
#include "base/sink.h"
#include "core/state.h"

using Bytes = std::vector<uint8_t>;

// A failed check: the sanitizers' report of an abort gives the stack, the
// message says what differed.
#define FUZZ_CHECK(cond, ...)                                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d): ", #cond, __FILE__, __LINE__); \
            std::fprintf(stderr, __VA_ARGS__);                                             \
            std::fputc('\n', stderr);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// Pictures past this many stacked pixels are skipped: each run stays a few
// milliseconds, and a 36-byte header can promise gigabytes of fill.
constexpr int64_t fuzz_max_pixels = int64_t(1) << 21;

// The fuzzer's bytes as a MIP file, set up as the command line does. The
// header's first bytes, which the conversion never reads, pick the mode
// (byte 0, bit 0: all images) and the sinks' room (byte 1 for the PCX file,
// byte 2 for the two-pass driver's scratch file). False when the file is
// refused or too large to be worth a run.
struct FuzzConversion {
    ConversionState st;
    const uint8_t* pixels = nullptr;  // the file from `start` on
    size_t pixel_bytes = 0;
    size_t sink_cap = 0;
};

// The judgement as the rules read: a whole header, a width and a first
// image of one row or more (a header height of -1 is a strip), and pixels
// behind offset 0. The product decides nothing by itself.
inline bool rules_judge(size_t size, const ConversionState& st)
{
    return size >= mip_header_size && st.X >= 1 && st.Y >= 1 && st.start >= 1;
}

inline bool fuzz_conversion(const uint8_t* data, size_t size, FuzzConversion& c)
{
    const bool whole = parse_header(data, size, c.st);
    const bool good = whole && judge(c.st);
    FUZZ_CHECK(good == rules_judge(size, c.st), "judged %s: X %d, Y %lld, start %d", good ? "good" : "bad", c.st.X,
               (long long)c.st.Y, c.st.start);
    if (!good)
        return false;
    // A count below 1 is the first image alone, as mip_judge takes it.
    if (!(data[0] & 1) || !(c.st.img >= 1))
        c.st.img = 1;
    total_rows(c.st, pcx_max_rows);
    if (!fits_pcx(c.st.X, c.st.Z) || int64_t(c.st.X) * c.st.Z > fuzz_max_pixels)
        return false;
    const size_t start = size_t(c.st.start) < size ? size_t(c.st.start) : size;
    c.pixels = data + start;
    c.pixel_bytes = size - start;
    c.sink_cap = max_encoded_row(size_t(c.st.X)) + data[1];
    return true;
}

inline Bytes rules_encode_picture(const Bytes& stacked, int64_t X, int64_t Z)
{
    return rules_encode([&](int64_t s) { return s < int64_t(stacked.size()) ? int(stacked[size_t(s)]) : -1; }, X, Z);
}

// One row followed by `next` (-1 for none).
inline Bytes rules_encode_row(const uint8_t* row, size_t X, int next)
{
    return rules_encode([&](int64_t s) { return s < int64_t(X) ? int(row[s]) : next; }, int64_t(X), X ? 1 : 0);
}

// A sink that keeps what it is handed, with a buffer of `cap` bytes on the
// heap so that a write past it is caught.
struct MemorySink {
    Sink s;
    Bytes bytes;
    std::vector<uint8_t> room;
};

inline bool memory_hand_on(Sink& s)
{
    auto& m = *static_cast<MemorySink*>(s.owner);
    FUZZ_CHECK(s.used <= s.cap, "used %zu of %zu", s.used, s.cap);
    m.bytes.insert(m.bytes.end(), s.buf, s.buf + s.used);
    s.used = 0;
    return true;
}

inline void memory_sink(MemorySink& m, size_t cap)
{
    m.room.assign(cap, 0);
    m.bytes.clear();
    m.s = Sink{m.room.data(), cap, 0, memory_hand_on, &m};
}

// Percentages must rise, stay within 1 to 100 and end at 100.
struct ProgressCheck {
    int last = 0;
};

inline void progress_seen(void* ctx, int percent)
{
    auto& p = *static_cast<ProgressCheck*>(ctx);
    FUZZ_CHECK(percent > p.last && percent <= 100, "%d after %d", percent, p.last);
    p.last = percent;
}

inline Progress progress_to(ProgressCheck& p) { return Progress{progress_seen, &p}; }

// A colour table unlike a run of equal bytes.
inline void fuzz_table(uint8_t t[colour_table_size])
{
    for (size_t i = 0; i < colour_table_size; ++i)
        t[i] = uint8_t(i * 7 + 3);
}

// Reads the fuzzer's bytes front to back; zeros once they run out.
struct Reader {
    const uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16()
    {
        uint16_t lo = byte();
        return uint16_t(lo | byte() << 8);
    }
};

// The one-pass conversion of the fuzzer's file into memory, as the command
// line makes it, with its progress checked; the PCX file.
inline Bytes fuzz_one_pass(const FuzzConversion& c, const uint8_t table[colour_table_size])
{
    MemorySink out;
    memory_sink(out, c.sink_cap);
    Source in = memory_source(c.pixels, c.pixel_bytes);
    ProgressCheck progress;
    FUZZ_CHECK(write_pcx(in, out.s, c.st, table, progress_to(progress)), "a write to memory failed");
    FUZZ_CHECK(out.s.used == 0, "%zu bytes not handed on", out.s.used);
    FUZZ_CHECK(progress.last == 100, "progress ended at %d", progress.last);
    return out.bytes;
}
