// Reading PNG pictures back on Windows, with the system's own decoder (the
// Windows Imaging Component): the same rows as read.cpp gives with libpng.
// An indexed picture is taken as its indices and its palette, never
// through the system's colour conversion, so that its colours are the
// palette's exactly and an index past the palette is seen. The file's
// chunks are walked first, so that a cut file is told as cut and the header
// is judged as libpng judges it; the decoder's own failures come with the
// first row, as libpng's do.
#include "formats/png/read.h"

#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

bool png_signature(const uint8_t* b, size_t n)
{
    static const uint8_t mark[png_signature_size] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return n >= png_signature_size && std::memcmp(b, mark, png_signature_size) == 0;
}

bool png_supported() { return true; }

namespace {

// How the decoder's pixels become R, G, B.
enum class Layout { indexed, grey, grey16, bgr, rgb, bgra, rgba, rgb48, rgba64, converted };

struct Wic {
    std::vector<uint8_t> file;  // the whole picture, which the decoder may seek in
    bool com = false;           // this thread's COM to be let go
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    IWICBitmapSource* pixels = nullptr;  // the frame, or the converter over it
    Layout layout = Layout::converted;
    unsigned bits = 0;            // a pixel's, as the decoder gives it
    std::vector<uint8_t> packed;  // one row as the decoder gives it
    PictureError later;           // what the first row is to say
    ~Wic()
    {
        for (IUnknown* u :
             {static_cast<IUnknown*>(converter), static_cast<IUnknown*>(frame), static_cast<IUnknown*>(decoder),
              static_cast<IUnknown*>(stream), static_cast<IUnknown*>(factory)})
            if (u)
                u->Release();
        if (com)
            CoUninitialize();
    }
};

Wic* wic_of(PngReader& r) { return static_cast<Wic*>(r.png); }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

PictureError cut() { return picture_error(PictureVerdict::cut, "the PNG picture is cut short"); }
PictureError damaged(const std::string& why)
{
    return picture_error(PictureVerdict::malformed, "damaged PNG picture: " + why);
}

PictureError system_failed(HRESULT hr)
{
    if (hr == E_OUTOFMEMORY)
        return picture_error(PictureVerdict::malformed, "no memory to read the PNG picture");
    char why[80];
    std::snprintf(why, sizeof why, "the system's decoder refused it (error 0x%08lX)", static_cast<unsigned long>(hr));
    return damaged(why);
}

// The whole source into memory: a decoder reads its chunks more than once.
bool read_all(Source& s, std::vector<uint8_t>& into)
{
    for (;;) {
        into.insert(into.end(), s.next, s.next + s.avail);
        s.next += s.avail;
        s.avail = 0;
        if (!(s.refill && s.refill(s, true)))
            return true;
    }
}

// The header as libpng checks it, and the chunks up to the end mark, each
// whole: what is wrong before the first image data goes with the header,
// as libpng tells it while reading the header, the rest with the rows.
struct Walk {
    PictureError header, rest;
    uint32_t width = 0, height = 0;
    int depth = 0, type = 0;
    bool interlaced = false;
};

bool valid_depth(int type, int depth)
{
    switch (type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

Walk walk_chunks(const std::vector<uint8_t>& f)
{
    Walk w;
    size_t at = png_signature_size;
    bool seen_header = false, in_data = false;
    for (;;) {
        PictureError& err = in_data ? w.rest : w.header;
        if (f.size() - at < 8) {
            err = cut();
            return w;
        }
        const uint32_t len = be32(&f[at]);
        const uint8_t* type = &f[at + 4];
        if (len > 0x7fffffffu) {
            err = damaged("PNG unsigned integer out of range");
            return w;
        }
        // Before the header libpng passes over ancillary chunks alone.
        const bool letters = std::all_of(type, type + 4, [](uint8_t c) { return std::isalpha(c); });
        if (!seen_header && std::memcmp(type, "IHDR", 4) != 0 && !(letters && std::islower(type[0]))) {
            const std::string name(type, type + 4);
            w.header = damaged(!letters         ? "missing IHDR"
                               : name == "IDAT" ? "IDAT: Missing IHDR before IDAT"
                                                : name + ": missing IHDR");
            return w;
        }
        if (std::memcmp(type, "IDAT", 4) == 0)
            in_data = true;
        PictureError& here = in_data ? w.rest : w.header;
        if (f.size() - at - 8 < uint64_t(len) + 4) {
            here = cut();
            return w;
        }
        const uint8_t* data = &f[at + 8];
        if (!seen_header && std::memcmp(type, "IHDR", 4) == 0) {
            seen_header = true;
            if (len != 13) {
                here = damaged("IHDR: invalid");
                return w;
            }
            w.width = be32(data);
            w.height = be32(data + 4);
            w.depth = data[8];
            w.type = data[9];
            w.interlaced = data[12] == 1;
            if (w.width == 0 || w.height == 0 || w.width > uint32_t(max_picture_side) ||
                w.height > uint32_t(max_picture_side) || !valid_depth(w.type, w.depth) || data[10] != 0 ||
                data[11] != 0 || data[12] > 1) {
                here = damaged("Invalid IHDR data");
                return w;
            }
        }
        at += size_t(len) + 12;
        if (std::memcmp(type, "IEND", 4) == 0)
            return w;
    }
}

bool same(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

// The decoder's pixel format: how its rows are turned into R, G, B, and the
// bits of one of its pixels; `converted` for anything else, which the
// system converts to 24-bit BGR.
Layout layout_of(const GUID& g, unsigned& bits)
{
    struct Known {
        const GUID* format;
        Layout layout;
        unsigned bits;
    } known[] = {
        {&GUID_WICPixelFormat1bppIndexed, Layout::indexed, 1}, {&GUID_WICPixelFormat2bppIndexed, Layout::indexed, 2},
        {&GUID_WICPixelFormat4bppIndexed, Layout::indexed, 4}, {&GUID_WICPixelFormat8bppIndexed, Layout::indexed, 8},
        {&GUID_WICPixelFormatBlackWhite, Layout::grey, 1},     {&GUID_WICPixelFormat2bppGray, Layout::grey, 2},
        {&GUID_WICPixelFormat4bppGray, Layout::grey, 4},       {&GUID_WICPixelFormat8bppGray, Layout::grey, 8},
        {&GUID_WICPixelFormat16bppGray, Layout::grey16, 16},   {&GUID_WICPixelFormat24bppBGR, Layout::bgr, 24},
        {&GUID_WICPixelFormat24bppRGB, Layout::rgb, 24},       {&GUID_WICPixelFormat32bppBGR, Layout::bgra, 32},
        {&GUID_WICPixelFormat32bppBGRA, Layout::bgra, 32},     {&GUID_WICPixelFormat32bppRGBA, Layout::rgba, 32},
        {&GUID_WICPixelFormat48bppRGB, Layout::rgb48, 48},     {&GUID_WICPixelFormat64bppRGBA, Layout::rgba64, 64},
    };
    for (const Known& k : known)
        if (same(g, *k.format)) {
            bits = k.bits;
            return k.layout;
        }
    bits = 24;
    return Layout::converted;
}

// The decoder and its frame over the file in memory; S_OK or the failure.
HRESULT open_decoder(Wic& w, PngReader& r)
{
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(&w.factory));
    if (FAILED(hr) || FAILED(hr = w.factory->CreateStream(&w.stream)) ||
        FAILED(hr = w.stream->InitializeFromMemory(w.file.data(), DWORD(w.file.size()))) ||
        FAILED(hr = w.factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &w.decoder)) ||
        FAILED(hr = w.decoder->Initialize(w.stream, WICDecodeMetadataCacheOnDemand)) ||
        FAILED(hr = w.decoder->GetFrame(0, &w.frame)))
        return hr;
    UINT width = 0, height = 0;
    GUID format;
    if (FAILED(hr = w.frame->GetSize(&width, &height)) || FAILED(hr = w.frame->GetPixelFormat(&format)))
        return hr;
    PictureInfo& pic = r.pic;
    if (int64_t(width) != pic.width || int64_t(height) != pic.height)
        return WINCODEC_ERR_BADIMAGE;
    w.layout = layout_of(format, w.bits);
    w.pixels = w.frame;
    if (w.layout == Layout::indexed) {
        IWICPalette* palette = nullptr;
        if (FAILED(hr = w.factory->CreatePalette(&palette)))
            return hr;
        WICColor colours[256];
        UINT n = 0;
        hr = w.frame->CopyPalette(palette);
        if (SUCCEEDED(hr))
            hr = palette->GetColors(256, colours, &n);
        palette->Release();
        if (FAILED(hr))
            return hr;
        r.colours = int(n);
        for (UINT i = 0; i < n; ++i) {
            pic.table[3 * i] = uint8_t(colours[i] >> 16);
            pic.table[3 * i + 1] = uint8_t(colours[i] >> 8);
            pic.table[3 * i + 2] = uint8_t(colours[i]);
        }
    } else if (w.layout == Layout::converted) {
        if (FAILED(hr = w.factory->CreateFormatConverter(&w.converter)) ||
            FAILED(hr = w.converter->Initialize(w.frame, GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr,
                                                0.0, WICBitmapPaletteTypeCustom)))
            return hr;
        w.pixels = w.converter;
    }
    w.packed.resize((size_t(width) * w.bits + 7) / 8);
    return S_OK;
}

}  // namespace

PictureError png_begin(PngReader& r, Source& in)
{
    png_close(r);
    r.in = &in;
    r.row = 0;
    r.why[0] = 0;
    r.pic = PictureInfo{};
    r.channels = 3;
    r.colours = 0;
    Wic* w = new (std::nothrow) Wic;
    if (!w)
        return picture_error(PictureVerdict::malformed, "no memory to read the PNG picture");
    r.png = w;
    try {
        read_all(in, w->file);
    } catch (const std::bad_alloc&) {
        return picture_error(PictureVerdict::malformed, "no memory to read the PNG picture");
    }
    if (!png_signature(w->file.data(), w->file.size()))
        return cut();
    const Walk k = walk_chunks(w->file);
    if (failed(k.header))
        return k.header;
    r.pic.width = k.width;
    r.pic.height = k.height;
    r.interlaced = k.interlaced;
    r.pic.indexed = k.type == 3;  // as libpng tells it, until the decoder does
    if (r.interlaced && uint64_t(r.pic.width) * uint64_t(r.pic.height) > max_interlaced_pixels)
        return picture_error(PictureVerdict::unsupported,
                             "an interlaced PNG picture this large is not read: save it without interlacing");
    r.rgb.resize(size_t(r.pic.width) * 3);
    if (failed(k.rest)) {
        w->later = k.rest;
        return {};
    }
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    w->com = SUCCEEDED(init);
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
        w->later = system_failed(init);
        return {};
    }
    if (const HRESULT hr = open_decoder(*w, r); FAILED(hr))
        w->later = system_failed(hr);
    if (!failed(w->later))
        r.pic.indexed = w->layout == Layout::indexed;
    if (r.pic.indexed)
        r.channels = 1;
    return {};
}

namespace {

// Sample `i` of a row packed `bits` to a sample, the first in the high bits.
unsigned sample(const uint8_t* row, size_t i, unsigned bits)
{
    if (bits == 8)
        return row[i];
    const size_t bit = i * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

}  // namespace

const uint8_t* png_row(PngReader& r, PictureError& err)
{
    err = {};
    if (r.row >= r.pic.height)
        return nullptr;
    Wic& w = *wic_of(r);
    if (failed(w.later)) {
        err = w.later;
        return nullptr;
    }
    const UINT stride = UINT(w.packed.size());
    const WICRect line = {0, INT(r.row), INT(r.pic.width), 1};
    if (const HRESULT hr = w.pixels->CopyPixels(&line, stride, stride, w.packed.data()); FAILED(hr)) {
        err = system_failed(hr);
        return nullptr;
    }
    const size_t W = size_t(r.pic.width);
    const uint8_t* p = w.packed.data();
    uint8_t* o = r.rgb.data();
    switch (w.layout) {
    case Layout::indexed:
        for (size_t i = 0; i < W; ++i) {
            const unsigned c = sample(p, i, w.bits);
            if (c >= unsigned(r.colours)) {
                err = damaged("a pixel's index is past the end of the palette");
                return nullptr;
            }
            o[i] = uint8_t(c);
        }
        break;
    case Layout::grey: {
        // Widened as libpng widens them: the depth's top value to 255.
        const unsigned scale = 255 / ((1u << w.bits) - 1);
        for (size_t i = 0; i < W; ++i)
            std::memset(o + 3 * i, int(sample(p, i, w.bits) * scale), 3);
        break;
    }
    // Samples of 16 bits come low byte first: the high byte is kept.
    case Layout::grey16:
        for (size_t i = 0; i < W; ++i)
            std::memset(o + 3 * i, p[2 * i + 1], 3);
        break;
    case Layout::bgr:
    case Layout::converted:
    case Layout::bgra: {
        const size_t step = w.layout == Layout::bgra ? 4 : 3;
        for (size_t i = 0; i < W; ++i) {
            o[3 * i] = p[step * i + 2];
            o[3 * i + 1] = p[step * i + 1];
            o[3 * i + 2] = p[step * i];
        }
        break;
    }
    case Layout::rgb: std::memcpy(o, p, 3 * W); break;
    case Layout::rgba:
        for (size_t i = 0; i < W; ++i)
            std::memcpy(o + 3 * i, p + 4 * i, 3);
        break;
    case Layout::rgb48:
    case Layout::rgba64: {
        const size_t step = w.layout == Layout::rgb48 ? 6 : 8;
        for (size_t i = 0; i < W; ++i)
            for (size_t c = 0; c < 3; ++c)
                o[3 * i + c] = p[step * i + 2 * c + 1];
        break;
    }
    }
    ++r.row;
    return o;
}

// The decoder gives the picture whole, already decoded: nothing is left
// to decode ahead.
bool png_read_ahead(PngReader&) { return false; }

bool png_read_bands(PngReader&, unsigned) { return false; }

void png_end(PngReader&) {}

void png_close(PngReader& r)
{
    delete wic_of(r);
    r.png = nullptr;
    r.info = nullptr;
}
