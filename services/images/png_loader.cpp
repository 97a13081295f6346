// libpng, loaded on first use (services/lazy_library.h).
//
// Linked in, libpng and the zlib under it were mapped and relocated at every
// start, with libjpeg and giflib (services/images/jpeg_loader.cpp,
// gif_loader.cpp): about a quarter of a millisecond, a tenth of an empty
// script's time. The entry points services/images/image_png.cpp calls are defined
// here and forward to the library, opened the first time one is called;
// without it png_create_read_struct and png_create_write_struct give null,
// and PNG data is refused as data no codec reads (the destroyers then have
// nothing to free). The others are called only with a structure the library
// made.
#include <png.h>

#include "services/lazy_library.h"

namespace qel::png_library {
namespace {

#define QEL_PNG_FUNCTIONS(X)                                                                 \
  X(png_create_read_struct) X(png_create_write_struct) X(png_create_info_struct)             \
  X(png_set_longjmp_fn) X(png_set_read_fn) X(png_set_write_fn) X(png_set_user_limits)        \
  X(png_read_info) X(png_get_image_width) X(png_get_image_height) X(png_get_rowbytes)         \
  X(png_get_color_type) X(png_set_expand) X(png_set_strip_16) X(png_set_gray_to_rgb)         \
  X(png_get_valid) X(png_set_filler) X(png_set_bgr) X(png_set_interlace_handling)            \
  X(png_read_update_info) X(png_read_row) X(png_set_IHDR) X(png_write_info) X(png_write_row) \
  X(png_write_end) X(png_destroy_read_struct) X(png_destroy_write_struct) X(png_get_io_ptr)   \
  X(png_error) X(png_longjmp)

QEL_LAZY_LIBRARY("libpng16.so.16", QEL_PNG_FUNCTIONS)

}  // namespace
}  // namespace qel::png_library

using qel::png_library::api;

// One entry point: its return type, name, parameters and the arguments it
// passes on.
#define QEL_PNG_FORWARD(type, name, params, args) \
  type PNGAPI name params { return api()->name args; }

png_structp PNGAPI png_create_read_struct(png_const_charp version, png_voidp error_ptr,
                                          png_error_ptr error_fn, png_error_ptr warn_fn) {
  const auto* a = api();
  return a ? a->png_create_read_struct(version, error_ptr, error_fn, warn_fn) : nullptr;
}

png_structp PNGAPI png_create_write_struct(png_const_charp version, png_voidp error_ptr,
                                           png_error_ptr error_fn, png_error_ptr warn_fn) {
  const auto* a = api();
  return a ? a->png_create_write_struct(version, error_ptr, error_fn, warn_fn) : nullptr;
}

void PNGAPI png_destroy_read_struct(png_structpp png, png_infopp info, png_infopp end_info) {
  if (const auto* a = api()) a->png_destroy_read_struct(png, info, end_info);
}

void PNGAPI png_destroy_write_struct(png_structpp png, png_infopp info) {
  if (const auto* a = api()) a->png_destroy_write_struct(png, info);
}

void PNGAPI png_error(png_const_structrp png, png_const_charp message) {
  api()->png_error(png, message);
  __builtin_unreachable();
}

void PNGAPI png_longjmp(png_const_structrp png, int value) {
  api()->png_longjmp(png, value);
  __builtin_unreachable();
}

QEL_PNG_FORWARD(png_infop, png_create_info_struct, (png_const_structrp png), (png))
QEL_PNG_FORWARD(jmp_buf*, png_set_longjmp_fn,
                (png_structrp png, png_longjmp_ptr fn, size_t size), (png, fn, size))
QEL_PNG_FORWARD(void, png_set_read_fn, (png_structrp png, png_voidp io, png_rw_ptr fn),
                (png, io, fn))
QEL_PNG_FORWARD(void, png_set_write_fn,
                (png_structrp png, png_voidp io, png_rw_ptr fn, png_flush_ptr flush),
                (png, io, fn, flush))
QEL_PNG_FORWARD(void, png_set_user_limits,
                (png_structrp png, png_uint_32 width, png_uint_32 height), (png, width, height))
QEL_PNG_FORWARD(void, png_read_info, (png_structrp png, png_inforp info), (png, info))
QEL_PNG_FORWARD(png_uint_32, png_get_image_width, (png_const_structrp png, png_const_inforp info),
                (png, info))
QEL_PNG_FORWARD(png_uint_32, png_get_image_height, (png_const_structrp png, png_const_inforp info),
                (png, info))
QEL_PNG_FORWARD(size_t, png_get_rowbytes, (png_const_structrp png, png_const_inforp info),
                (png, info))
QEL_PNG_FORWARD(png_byte, png_get_color_type, (png_const_structrp png, png_const_inforp info),
                (png, info))
QEL_PNG_FORWARD(void, png_set_expand, (png_structrp png), (png))
QEL_PNG_FORWARD(void, png_set_strip_16, (png_structrp png), (png))
QEL_PNG_FORWARD(void, png_set_gray_to_rgb, (png_structrp png), (png))
QEL_PNG_FORWARD(png_uint_32, png_get_valid,
                (png_const_structrp png, png_const_inforp info, png_uint_32 flag), (png, info, flag))
QEL_PNG_FORWARD(void, png_set_filler, (png_structrp png, png_uint_32 filler, int flags),
                (png, filler, flags))
QEL_PNG_FORWARD(void, png_set_bgr, (png_structrp png), (png))
QEL_PNG_FORWARD(int, png_set_interlace_handling, (png_structrp png), (png))
QEL_PNG_FORWARD(void, png_read_update_info, (png_structrp png, png_inforp info), (png, info))
QEL_PNG_FORWARD(void, png_read_row, (png_structrp png, png_bytep row, png_bytep display),
                (png, row, display))
QEL_PNG_FORWARD(void, png_set_IHDR,
                (png_const_structrp png, png_inforp info, png_uint_32 width, png_uint_32 height,
                 int depth, int colour, int interlace, int compression, int filter),
                (png, info, width, height, depth, colour, interlace, compression, filter))
QEL_PNG_FORWARD(void, png_write_info, (png_structrp png, png_const_inforp info), (png, info))
QEL_PNG_FORWARD(void, png_write_row, (png_structrp png, png_const_bytep row), (png, row))
QEL_PNG_FORWARD(void, png_write_end, (png_structrp png, png_inforp info), (png, info))
QEL_PNG_FORWARD(png_voidp, png_get_io_ptr, (png_const_structrp png), (png))
