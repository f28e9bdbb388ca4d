// The whole conversion in one pass, for the command line: the stacked rows
// go straight into the encoder, so no intermediate file is written and
// memory stays a few rows whatever the picture's size.
#pragma once

#include <cstdint>

#include "pcx/header.h"
#include "sink.h"
#include "source.h"
#include "state.h"
#include "thread_budget.h"

// Whether a picture is large enough that writing it from a thread of its
// own, while the next rows are encoded, pays for the thread.
inline bool worth_a_writer(const ConversionState& st) { return int64_t(st.X) * st.Z >= (int64_t(1) << 22); }

// `in` gives the MIP file from `start` on; `st` has been judged and its Z
// fits a PCX file. Writes header, rows and colour table to `out`, all of
// it handed on. False when a write failed; a read error is for the
// source's owner to tell. `missing`, when given, gets the number of pixels
// the MIP file ended before, which were given colour 255. The encoding's
// threads are drawn from `threads`, when given.
bool write_pcx(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size],
               Progress p, int64_t* missing = nullptr, ThreadBudget* threads = nullptr);
