// libjpeg, loaded on first use (services/lazy_library.h; why:
// png_loader.cpp). The entry points services/images/image_jpeg.cpp calls are
// defined here and forward to the library, opened the first time one is
// called. Without it jpeg_std_error leaves a cleared error manager (the
// codec sets its own handlers in it) and making a compressor or a
// decompressor fails through the error manager's exit, as a refusal of the
// library's would: the codec's long jump, JPEG data refused as data no codec
// reads. The others are called only with an object the library made.
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <cstring>

#include "services/lazy_library.h"

namespace qel::jpeg_library {
namespace {

#define QEL_JPEG_FUNCTIONS(X)                                                                  \
  X(jpeg_std_error) X(jpeg_CreateCompress) X(jpeg_CreateDecompress) X(jpeg_destroy_compress)   \
  X(jpeg_destroy_decompress) X(jpeg_mem_dest) X(jpeg_mem_src) X(jpeg_set_defaults)             \
  X(jpeg_set_quality) X(jpeg_start_compress) X(jpeg_write_scanlines) X(jpeg_finish_compress)   \
  X(jpeg_read_header) X(jpeg_start_decompress) X(jpeg_read_scanlines)

QEL_LAZY_LIBRARY("libjpeg.so.62", QEL_JPEG_FUNCTIONS)

}  // namespace
}  // namespace qel::jpeg_library

using qel::jpeg_library::api;

#define QEL_JPEG_FORWARD(type, name, params, args) \
  type name params { return api()->name args; }

jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err) {
  if (const auto* a = api()) return a->jpeg_std_error(err);
  std::memset(err, 0, sizeof *err);
  return err;
}

void jpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t size) {
  if (const auto* a = api()) return a->jpeg_CreateCompress(cinfo, version, size);
  cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
}

void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t size) {
  if (const auto* a = api()) return a->jpeg_CreateDecompress(cinfo, version, size);
  cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
}

QEL_JPEG_FORWARD(void, jpeg_destroy_compress, (j_compress_ptr cinfo), (cinfo))
QEL_JPEG_FORWARD(void, jpeg_destroy_decompress, (j_decompress_ptr cinfo), (cinfo))
QEL_JPEG_FORWARD(void, jpeg_mem_dest,
                 (j_compress_ptr cinfo, unsigned char** buffer, unsigned long* size),
                 (cinfo, buffer, size))
QEL_JPEG_FORWARD(void, jpeg_mem_src,
                 (j_decompress_ptr cinfo, const unsigned char* buffer, unsigned long size),
                 (cinfo, buffer, size))
QEL_JPEG_FORWARD(void, jpeg_set_defaults, (j_compress_ptr cinfo), (cinfo))
QEL_JPEG_FORWARD(void, jpeg_set_quality, (j_compress_ptr cinfo, int quality, boolean baseline),
                 (cinfo, quality, baseline))
QEL_JPEG_FORWARD(void, jpeg_start_compress, (j_compress_ptr cinfo, boolean all_tables),
                 (cinfo, all_tables))
QEL_JPEG_FORWARD(JDIMENSION, jpeg_write_scanlines,
                 (j_compress_ptr cinfo, JSAMPARRAY rows, JDIMENSION count), (cinfo, rows, count))
QEL_JPEG_FORWARD(void, jpeg_finish_compress, (j_compress_ptr cinfo), (cinfo))
QEL_JPEG_FORWARD(int, jpeg_read_header, (j_decompress_ptr cinfo, boolean require_image),
                 (cinfo, require_image))
QEL_JPEG_FORWARD(boolean, jpeg_start_decompress, (j_decompress_ptr cinfo), (cinfo))
QEL_JPEG_FORWARD(JDIMENSION, jpeg_read_scanlines,
                 (j_decompress_ptr cinfo, JSAMPARRAY rows, JDIMENSION count), (cinfo, rows, count))
