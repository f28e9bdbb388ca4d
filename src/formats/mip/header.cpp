#include "formats/mip/header.h"

#include <cstring>

static int32_t field(const uint8_t* b)
{
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return static_cast<int32_t>(v);
}

bool parse_header(const uint8_t* b, size_t n, ConversionState& st)
{
    // Missing bytes read as zero; the caller refuses such a file anyway.
    uint8_t h[mip_header_size] = {};
    std::memcpy(h, b, n < mip_header_size ? n : mip_header_size);
    st.X = field(h + 8);
    st.Y = int64_t(field(h + 12)) + 2;
    st.img = static_cast<float>(field(h + 16));
    st.imgval = field(h + 24);
    st.start = static_cast<int16_t>(static_cast<uint16_t>(uint32_t(field(h + 32)) - uint32_t(st.imgval) + 3u));
    return n >= mip_header_size;
}

int32_t header_image_count(const uint8_t* b) { return field(b + 16); }

bool judge(const ConversionState& st)
{
    // The product decides nothing: a large picture whose product cut to 32
    // bits would be negative or 0 is not refused. A negative width or
    // height is bad by itself: two of them would give a positive product
    // and a picture of nonsense dimensions. A header height of -1 leaves
    // one row: a strip, and good.
    return st.X > 0 && st.Y > 0 && st.start > 0;
}
