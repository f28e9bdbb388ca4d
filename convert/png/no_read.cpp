// The build without libpng (Windows): PNG pictures are recognised, and
// refused with a line that says why.
#include "png/read.h"

#include <cstring>

bool png_signature(const uint8_t* b, size_t n)
{
    static const uint8_t mark[png_signature_size] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return n >= png_signature_size && std::memcmp(b, mark, png_signature_size) == 0;
}

bool png_supported() { return false; }

PictureError png_begin(PngReader& r, Source& in)
{
    r.in = &in;
    return picture_error(PictureVerdict::unsupported, "PNG pictures are not read by this build; save it as PCX");
}

const uint8_t* png_row(PngReader&, PictureError& err)
{
    err = picture_error(PictureVerdict::unsupported, "PNG pictures are not read by this build; save it as PCX");
    return nullptr;
}

void png_close(PngReader& r)
{
    r.png = nullptr;
    r.info = nullptr;
}
