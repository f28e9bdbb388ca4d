// The whole conversion in one pass, for the command line: the stacked rows
// go straight into the encoder, so no intermediate file is written and
// memory stays a few rows whatever the picture's size.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pcx/header.h"
#include "source.h"
#include "state.h"

// `in` gives the MIP file from `start` on; `st` has been judged and its Z
// fits a PCX file. Writes header, rows and colour table to `out`. False when
// a write failed; a read error is for the source's owner to tell.
bool write_pcx(Source& in, std::FILE* out, const ConversionState& st,
               const uint8_t table[colour_table_size], Progress p);
