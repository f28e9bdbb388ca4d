// MIP files made again from edited pictures: pcx2mip's one conversion.
#pragma once

#include <cstdint>

#include "core/jobs.h"

// The way back: the picture `job.input` (PCX or PNG) put in place of the images
// of its template `job.tmpl`, as the MIP file `job.output`; its colours
// mapped to `table`. The template is never written to but through the
// output, which appears only when complete.
struct ToMip {
    bool keep_smaller = false;  // a picture of the first image alone keeps the smaller ones
    const uint8_t* table = nullptr;
};
JobResult pcx_to_mip(const Job& job, const ToMip& how);
