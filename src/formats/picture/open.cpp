#include "formats/picture/open.h"

#include <cerrno>
#include <cstring>

PictureFile::~PictureFile()
{
    pcx_end(pcx);  // their threads read the file
    png_close(png);
    if (file_open)
        source_close(file);
}

bool picture_signature(const uint8_t* b, size_t n) { return png_signature(b, n) || pcx_signature(b, n); }

namespace {

// A picture whose end is read first (a PCX picture's colour table), from a
// stream that cannot be positioned (a pipe): the `n` bytes of `head` read
// from it already and the rest of it, copied into a scratch file (see
// open_scratch) that `into` is then positioned in behind `head`, to be read
// as a file is; memory stays a buffer's, whatever the picture's size. "" or
// the reason it cannot be.
std::string spool_input(std::FILE* in, const uint8_t* head, size_t n, Stream& into)
{
    if (!open_scratch(into))
        return std::string("cannot make a scratch file to read it through: ") + std::strerror(errno);
    const int fd = fileno(into.f);
    bool written = write_fd(fd, head, n);
    const bool read = written &&
                      read_to_end(in, [&](const uint8_t* b, size_t got) { return written = write_fd(fd, b, got); });
    if (!written)
        return std::string("cannot write the scratch file it is read through: ") + std::strerror(errno);
    if (!read)
        return std::string("cannot read: ") + std::strerror(errno);
    if (std::fseek(into.f, long(n), SEEK_SET) != 0)
        return std::string("cannot read the scratch file it is read through: ") + std::strerror(errno);
    return "";
}

// The file from its first byte again, read at offsets as before: the
// first read's error, where there was one, stays the file's.
Source* reopen_png(void* ctx)
{
    PictureFile& p = *static_cast<PictureFile*>(ctx);
    source_close(p.file);
    if (p.file.err)
        return nullptr;
    source_open_input(p.file, p.in.f, 0, nullptr, p.head_bytes);
    return &p.file.s;
}

std::string begin_png(PictureFile& p, const uint8_t* head, size_t n)
{
    p.is_png = true;
    source_open_input(p.file, p.in.f, 0, head, n);
    p.file_open = true;
    const PictureError e = png_begin(p.png, p.file.s);
    // A read that failed is told as itself, not as the cut picture it leaves.
    if (failed(e))
        return p.file.err ? std::string("cannot read: ") + source_error_text(p.file.err) : e.why;
    p.info = p.png.pic;
    // A file read at offsets can be read again, a pipe cannot.
    if (p.file.fd >= 0) {
        p.head_bytes = n;
        p.png.reopen = reopen_png;
        p.png.reopen_ctx = &p;
    }
    return "";
}

std::string begin_pcx(PictureFile& p, const uint8_t* head, size_t n)
{
    PcxHeader h;
    if (const PictureError e = pcx_parse_header(head, n, h); failed(e))
        return e.why;
    // A file is read where it lies: its table from its end first, then its
    // rows from behind the header. A pipe is copied into a scratch file
    // first, and that read so, where the picture has a table.
    std::FILE* f = p.in.f;
    long at = std::ftell(f);
    long base = at - long(n);
    long end = -1;
    if (at >= long(n) && std::fseek(f, 0, SEEK_END) == 0)
        end = std::ftell(f);
    if (end < 0 && !pcx_needs_table(h)) {
        // Without a table behind them, the rows are read as they come.
        std::clearerr(f);
        source_open_input(p.file, f, pcx_header_size, head, n);
        p.file_open = true;
        pcx_begin(p.pcx, p.file.s, h, UINT64_MAX);
        p.info = h.info;
        return "";
    }
    if (end < 0) {
        std::clearerr(f);
        if (std::string bad = spool_input(f, head, n, p.spooled); !bad.empty())
            return bad;
        f = p.spooled.f;
        at = long(n);
        base = 0;
        if (std::fseek(f, 0, SEEK_END) != 0 || (end = std::ftell(f)) < at)
            return std::string("cannot read the scratch file it is read through: ") + std::strerror(errno);
    }
    // A file cut below its header since the header was read.
    if (end - base < long(pcx_header_size))
        return std::string("cannot read: ") + source_error_text(source_shrank);
    const uint64_t size = uint64_t(end - base);
    uint64_t data_bytes = size - pcx_header_size;
    if (pcx_needs_table(h)) {
        uint8_t tail[pcx_tail_size] = {};
        size_t got = 0;
        if (size >= pcx_header_size + pcx_tail_size && std::fseek(f, end - long(pcx_tail_size), SEEK_SET) == 0)
            got = std::fread(tail, 1, sizeof tail, f);
        if (std::ferror(f))
            return std::string("cannot read: ") + std::strerror(errno);
        if (const PictureError e = pcx_take_table(h, tail, got); failed(e))
            return e.why;
        data_bytes -= pcx_tail_size;
    }
    // Where the header had left it: the source counts from there.
    if (std::fseek(f, at, SEEK_SET) != 0)
        return std::string("cannot read: ") + std::strerror(errno);
    source_open_input(p.file, f, pcx_header_size, head, n);
    p.file_open = true;
    pcx_begin(p.pcx, p.file.s, h, data_bytes);
    p.info = h.info;
    return "";
}

}  // namespace

std::string picture_begin(PictureFile& p, Stream&& in, const uint8_t* given, size_t n)
{
    p.in = std::move(in);
    uint8_t head[pcx_header_size];
    if (n)
        std::memcpy(head, given, n);
    n += std::fread(head + n, 1, sizeof head - n, p.in.f);
    if (std::ferror(p.in.f))
        return std::string("cannot read: ") + std::strerror(errno);
    if (png_signature(head, n))
        return begin_png(p, head, n);
    if (!pcx_signature(head, n))
        return "not a PCX or PNG picture";
    return begin_pcx(p, head, n);
}

std::string picture_open(PictureFile& p, const std::string& name)
{
    Stream in;
    if (!(name == "-" ? open_stdin(in) : open_read(in, name)))
        return errno == ENOENT ? "not found" : std::string("cannot read: ") + std::strerror(errno);
    return picture_begin(p, std::move(in), nullptr, 0);
}

const uint8_t* picture_row(PictureFile& p, PictureError& err)
{
    if (p.is_png)
        return png_row(p.png, err);
    p.row.resize(pcx_row_bytes(p.pcx.h));
    return pcx_row(p.pcx, p.row.data(), err);
}

void picture_rows(PictureRows& rows, PictureFile& p, ColourMap& colours)
{
    if (p.is_png)
        picture_rows_png(rows, p.png, colours);
    else
        picture_rows_pcx(rows, p.pcx, colours);
}

int picture_close(PictureFile& p)
{
    pcx_end(p.pcx);
    png_end(p.png);
    if (p.file_open) {
        source_close(p.file);
        p.file_open = false;
    }
    return p.file.err;
}
