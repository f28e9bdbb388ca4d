// libpng and zlib, opened at the first PNG picture read or written instead
// of linked, so that a start that reads and writes PCX does not load them
// (nor relocate their symbols: a tenth of a small conversion's start).
// Included after <png.h> and <zlib.h> by the files that call them: each
// call below goes through the table the library was opened into.
#pragma once

#include <png.h>
#include <zlib.h>

#include <string>

// A table, laid out by hand: a row of names a line.
// clang-format off
#define MIP2PCX_PNG_FUNCTIONS(X)                                                                          \
    X(png_create_read_struct) X(png_create_write_struct) X(png_create_info_struct)                       \
    X(png_destroy_read_struct) X(png_destroy_write_struct) X(png_set_read_fn) X(png_set_write_fn)         \
    X(png_get_io_ptr) X(png_get_error_ptr) X(png_error) X(png_longjmp) X(png_set_longjmp_fn)             \
    X(png_set_user_limits) X(png_read_info) X(png_read_update_info) X(png_read_row) X(png_read_end)      \
    X(png_get_color_type) X(png_get_bit_depth) X(png_get_interlace_type) X(png_get_channels)             \
    X(png_get_image_width) X(png_get_image_height) X(png_get_PLTE) X(png_set_packing)                       \
    X(png_set_expand_gray_1_2_4_to_8) X(png_set_gray_to_rgb) X(png_set_strip_16) X(png_set_strip_alpha) \
    X(png_set_interlace_handling) X(png_set_IHDR) X(png_set_PLTE) X(png_write_info) X(png_write_chunk)
#define MIP2PCX_ZLIB_FUNCTIONS(X) \
    X(deflateInit2_) X(deflate) X(deflateEnd) X(adler32) X(adler32_combine) X(crc32) X(compressBound)     \
    X(inflateInit2_) X(inflate) X(inflateEnd)
// clang-format on

struct PngLibrary {
#define MIP2PCX_PNG_MEMBER(f) decltype(&::f) f;  // NOLINT(bugprone-macro-parentheses): a name
    MIP2PCX_PNG_FUNCTIONS(MIP2PCX_PNG_MEMBER)
    MIP2PCX_ZLIB_FUNCTIONS(MIP2PCX_PNG_MEMBER)
#undef MIP2PCX_PNG_MEMBER
};

// Opens both once: true when every function is there. Otherwise `why`
// gets the loader's reason ("libpng16.so.16: cannot open shared object
// file: ...", then the package that brings it where the build knew it).
bool png_library_open(std::string* why = nullptr);

// The table, once png_library_open has succeeded.
extern PngLibrary png_library;

#ifndef MIP2PCX_PNG_LOADER
#define png_create_read_struct png_library.png_create_read_struct
#define png_create_write_struct png_library.png_create_write_struct
#define png_create_info_struct png_library.png_create_info_struct
#define png_destroy_read_struct png_library.png_destroy_read_struct
#define png_destroy_write_struct png_library.png_destroy_write_struct
#define png_set_read_fn png_library.png_set_read_fn
#define png_set_write_fn png_library.png_set_write_fn
#define png_get_io_ptr png_library.png_get_io_ptr
#define png_get_error_ptr png_library.png_get_error_ptr
// These two do not return; a pointer to them cannot say so.
#define png_error(png, message) (png_library.png_error(png, message), __builtin_unreachable())
#define png_longjmp(png, value) (png_library.png_longjmp(png, value), __builtin_unreachable())
#define png_set_longjmp_fn png_library.png_set_longjmp_fn
#define png_set_user_limits png_library.png_set_user_limits
#define png_read_info png_library.png_read_info
#define png_read_update_info png_library.png_read_update_info
#define png_read_row png_library.png_read_row
#define png_read_end png_library.png_read_end
#define png_get_color_type png_library.png_get_color_type
#define png_get_bit_depth png_library.png_get_bit_depth
#define png_get_interlace_type png_library.png_get_interlace_type
#define png_get_channels png_library.png_get_channels
#define png_get_image_width png_library.png_get_image_width
#define png_get_image_height png_library.png_get_image_height
#define png_get_PLTE png_library.png_get_PLTE
#define png_set_packing png_library.png_set_packing
#define png_set_expand_gray_1_2_4_to_8 png_library.png_set_expand_gray_1_2_4_to_8
#define png_set_gray_to_rgb png_library.png_set_gray_to_rgb
#define png_set_strip_16 png_library.png_set_strip_16
#define png_set_strip_alpha png_library.png_set_strip_alpha
#define png_set_interlace_handling png_library.png_set_interlace_handling
#define png_set_IHDR png_library.png_set_IHDR
#define png_set_PLTE png_library.png_set_PLTE
#define png_write_info png_library.png_write_info
#define png_write_chunk png_library.png_write_chunk
#define deflateInit2_ png_library.deflateInit2_
#define deflate png_library.deflate
#define deflateEnd png_library.deflateEnd
#define adler32 png_library.adler32
#define adler32_combine png_library.adler32_combine
#define crc32 png_library.crc32
#define compressBound png_library.compressBound
#define inflateInit2_ png_library.inflateInit2_
#define inflate png_library.inflate
#define inflateEnd png_library.inflateEnd
#endif
