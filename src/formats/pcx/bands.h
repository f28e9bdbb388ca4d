// Encoding a picture's rows: in the calling thread, or, for large pictures,
// a band of rows at a time on a few threads. A row depends on the one after
// it only through that row's first pixel, so bands encode apart into
// buffers of their own, written in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/pcx/rle.h"
#include "base/sink.h"
#include "base/source.h"
#include "core/state.h"
#include "core/thread_budget.h"

// Where rows come from: `next(ctx, spare, got)` returns the next row (its
// own pointer, or `spare` filled) and how many of its X pixels exist (fewer,
// down to none, past the end of a short picture). A row returned stays valid
// while the one after it is taken.
struct RowFeed {
    const uint8_t* (*next)(void* ctx, uint8_t* spare, size_t& got) = nullptr;
    void* ctx = nullptr;
    // Where the rows not in `spare` lie, if they stay valid as long as the
    // source keeps them (see Source); otherwise they are copied at once.
    const Source* from = nullptr;
    // Rows short of X are made up to X with 255s, pixels like any other
    // (a stacked picture's smaller images), not missing ones; those 255s
    // are encoded as runs, never made.
    bool padded = false;
};

// How a picture's rows are encoded: which row encoder, and on how many
// threads. Every thread reads the encoder from here, never from a global.
struct EncodePlan {
    RowEncoder encoder = row_encoder(RowPath::best);
    size_t rows = 0;       // per band
    unsigned threads = 0;  // at most; 0 encodes in the calling thread without bands
    // Where the threads are drawn from, fewer or none when others hold
    // them; null: all of them.
    ThreadBudget* budget = nullptr;
};

// The plan for a picture of X by Z pixels on this machine, with the best
// row encoder and its threads to be drawn from `budget`. `own` is how many
// of them are the picture's own, the rest 255s made up (a stacked
// picture's smaller images); -1: all of them.
EncodePlan band_plan(int32_t X, int64_t Z, ThreadBudget* budget = nullptr, int64_t own = -1);

// Encodes Z rows of X pixels from `feed` into `out`, as `plan` says (the
// sink's buffer must hold an encoded row). False when a write failed.
bool encode_rows(RowFeed feed, int32_t X, int64_t Z, Sink& out, Progress p, const EncodePlan& plan);

// The same from `next_row(spare, got)`, as RowFeed's next.
template <class NextRow>
bool encode_rows(NextRow next_row, int32_t X, int64_t Z, Sink& out, Progress p, const EncodePlan& plan,
                 const Source* from = nullptr, bool padded = false)
{
    RowFeed feed{[](void* ctx, uint8_t* spare, size_t& got) { return (*static_cast<NextRow*>(ctx))(spare, got); },
                 &next_row, from, padded};
    return encode_rows(feed, X, Z, out, p, plan);
}

// Encodes the stacked picture of X by Z pixels read from `in`.
bool encode(Source& in, Sink& out, const ConversionState& st, Progress p, const EncodePlan& plan);
