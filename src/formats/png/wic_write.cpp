// The stacked picture as an indexed PNG on Windows, with the system's own
// encoder (the Windows Imaging Component): 8 bits a pixel, the reference
// table as its 256-colour palette, the same rows as write.cpp gives
// libpng. Given a palette of 256 entries and 8-bit indexed pixels, the
// encoder writes them as they are (measured under Wine: the same indices
// and PLTE as the Linux build's, repeated colours and all). It writes into
// a stream in memory that is handed on to the sink after each band of
// rows and emptied, so that memory stays a band whatever the picture's
// size.
#include "formats/png/write.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "formats/mip/stack.h"

// The encoder is part of every Windows this build runs on.
const char* png_write_unsupported() { return nullptr; }

namespace {

struct Encoding {
    bool com = false;
    IWICImagingFactory* factory = nullptr;
    IStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    IPropertyBag2* options = nullptr;
    IWICPalette* palette = nullptr;
    ~Encoding()
    {
        for (IUnknown* u :
             {static_cast<IUnknown*>(palette), static_cast<IUnknown*>(options), static_cast<IUnknown*>(frame),
              static_cast<IUnknown*>(encoder), static_cast<IUnknown*>(stream), static_cast<IUnknown*>(factory)})
            if (u)
                u->Release();
        if (com)
            CoUninitialize();
    }
};

// Rows unfiltered, as the Linux build writes them: for indexed pixels the
// filters cost more time than they save bytes. Left at the encoder's
// choice where it has no such option.
void unfiltered(IPropertyBag2* options)
{
    PROPBAG2 name = {};
    name.pstrName = const_cast<LPOLESTR>(L"FilterOption");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI1;
    value.bVal = WICPngFilterNone;
    options->Write(1, &name, &value);
}

HRESULT start(Encoding& e, const ConversionState& st, const uint8_t* table)
{
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(&e.factory));
    if (FAILED(hr) || FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, &e.stream)) ||
        FAILED(hr = e.factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &e.encoder)) ||
        FAILED(hr = e.encoder->Initialize(e.stream, WICBitmapEncoderNoCache)) ||
        FAILED(hr = e.encoder->CreateNewFrame(&e.frame, &e.options)))
        return hr;
    if (e.options)
        unfiltered(e.options);
    WICPixelFormatGUID format = GUID_WICPixelFormat8bppIndexed;
    if (FAILED(hr = e.frame->Initialize(e.options)) || FAILED(hr = e.frame->SetSize(UINT(st.X), UINT(st.Z))) ||
        FAILED(hr = e.frame->SetPixelFormat(&format)))
        return hr;
    if (!IsEqualGUID(format, GUID_WICPixelFormat8bppIndexed))
        return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;  // it would not keep the indices
    WICColor colours[256];
    for (int i = 0; i < 256; ++i)
        colours[i] = 0xFF000000u | WICColor(table[3 * i]) << 16 | WICColor(table[3 * i + 1]) << 8 | table[3 * i + 2];
    if (FAILED(hr = e.factory->CreatePalette(&e.palette)) || FAILED(hr = e.palette->InitializeCustom(colours, 256)) ||
        FAILED(hr = e.frame->SetPalette(e.palette)))
        return hr;
    return S_OK;
}

// What the encoder has written so far, to the sink; the stream emptied.
// False when the sink failed (its err says why).
bool hand_on(Encoding& e, Sink& out, HRESULT& hr)
{
    HGLOBAL memory = nullptr;
    STATSTG about = {};
    if (FAILED(hr = e.stream->Stat(&about, STATFLAG_NONAME)) || FAILED(hr = GetHGlobalFromStream(e.stream, &memory)))
        return true;
    const size_t n = size_t(about.cbSize.QuadPart);
    if (n == 0)
        return true;
    const void* bytes = GlobalLock(memory);
    const bool put_ok = bytes && put(out, bytes, n);
    GlobalUnlock(memory);
    if (!put_ok)
        return false;
    const LARGE_INTEGER zero = {};
    ULARGE_INTEGER none = {};
    if (FAILED(hr = e.stream->Seek(zero, STREAM_SEEK_SET, nullptr)))
        return true;
    hr = e.stream->SetSize(none);
    return true;
}

}  // namespace

bool write_png(Source& in, Sink& out, const ConversionState& st, const uint8_t table[colour_table_size], Progress p,
               int64_t* missing, const PngCompression&, std::string* why, ThreadBudget*)
{
    auto fail = [&](int err, const std::string& reason) {
        if (out.err == 0)
            out.err = err;
        if (why)
            *why = reason;
        return false;
    };
    if (missing)
        *missing = 0;
    if (!fits_png(st.X, st.Z))
        return fail(EFBIG, "too large for PNG");
    // Bands of about 256 KiB, as on Linux.
    const size_t row_bytes = size_t(st.X);
    const size_t band_rows = std::max<size_t>(1, (size_t(1) << 18) / row_bytes);
    std::vector<uint8_t> band;
    try {
        band.resize(band_rows * row_bytes);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, std::strerror(ENOMEM));
    }
    Encoding e;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    e.com = SUCCEEDED(init);
    HRESULT hr = FAILED(init) && init != RPC_E_CHANGED_MODE ? init : start(e, st, table);
    Stacker s;
    stack_begin(s, in, st);
    ProgressMeter meter{p, st.Z};
    bool sink_ok = true;
    for (int64_t done = 0; SUCCEEDED(hr) && sink_ok && done < st.Z;) {
        const size_t rows = size_t(std::min<int64_t>(int64_t(band_rows), st.Z - done));
        for (size_t r = 0; r < rows; ++r) {
            uint8_t* to = band.data() + r * row_bytes;
            const uint8_t* row = stack_row(s, to);
            if (!row)
                std::memset(to, 255, row_bytes);  // rows the images do not give, as the PCX file has them
            else if (row != to)
                std::memcpy(to, row, row_bytes);
            progress_rows(meter, ++done);
        }
        hr = e.frame->WritePixels(UINT(rows), UINT(row_bytes), UINT(rows * row_bytes), band.data());
        if (SUCCEEDED(hr))
            sink_ok = hand_on(e, out, hr);
    }
    if (SUCCEEDED(hr) && sink_ok && SUCCEEDED(hr = e.frame->Commit()) && SUCCEEDED(hr = e.encoder->Commit()))
        sink_ok = hand_on(e, out, hr);
    if (missing)
        *missing = s.missing;
    if (!sink_ok || (SUCCEEDED(hr) && !drain(out)))
        return fail(EIO, std::strerror(out.err ? out.err : EIO));
    if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY)
            return fail(ENOMEM, std::strerror(ENOMEM));
        char line[80];
        std::snprintf(line, sizeof line, "the system's PNG encoder failed (error 0x%08lX)",
                      static_cast<unsigned long>(hr));
        return fail(EINVAL, line);
    }
    return true;
}
