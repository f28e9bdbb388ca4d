// The values of one conversion, shared by the MIP reader, the PCX writer and
// whoever drives them (the command line or the dialogue).
#pragma once

#include <cstdint>

struct ConversionState {
    int32_t X = 0;       // width in pixels
    int64_t Y = 0;       // rows of the first image: the header's height plus 2
    float img = 0;       // images to export: the header's count, or 1
    int32_t imgval = 0;  // header field at offset 24
    int16_t start = 0;   // offset of the first pixel in the MIP file
    int64_t Z = 0;       // rows of the output picture
};

// Progress is reported as a percentage, and only when it changes, so that a
// caller may print every report without slowing the conversion down.
struct Progress {
    void (*show)(void* ctx, int percent) = nullptr;
    void* ctx = nullptr;
};

// Turns "rows done out of total" into percentages, rounded up, and passes
// each new one on.
struct ProgressMeter {
    Progress to;
    int64_t total = 1;
    int last = -1;
};

inline void progress_rows(ProgressMeter& m, int64_t done)
{
    if (!m.to.show)
        return;
    int percent = static_cast<int>((done * 100 + m.total - 1) / m.total);
    if (percent != m.last) {
        m.last = percent;
        m.to.show(m.to.ctx, percent);
    }
}
