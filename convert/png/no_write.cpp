// The build without libpng (Windows): nothing is written, and the front
// end is told why in a line it can print.
#include "png/write.h"

#include <cerrno>

const char* png_write_unsupported() { return "PNG is not supported in this build"; }

bool write_png(Source&, Sink& out, const ConversionState&, const uint8_t*, Progress, int64_t* missing,
               const PngCompression&, std::string* why, ThreadBudget*)
{
    out.err = ENOTSUP;
    if (missing)
        *missing = 0;
    if (why)
        *why = png_write_unsupported();
    return false;
}
