// giflib, loaded on first use (services/lazy_library.h; why:
// png_loader.cpp). The entry points services/images/image_gif.cpp calls are defined
// here and forward to the library, opened the first time one is called;
// without it DGifOpen and EGifOpen give null (with an error code) and GIF
// data is refused as data no codec reads. The others are called only with a
// file the library opened.
#include <gif_lib.h>

#include "services/lazy_library.h"

namespace qel::gif_library {
namespace {

// Each giflib function the image code calls, named once and given to QEL_LAZY_LIBRARY; the
// forwards below reach each one as api()->name, so any function forwarded here must also be listed
// here.
#define QEL_GIF_FUNCTIONS(X)                                                                  \
  X(DGifOpen) X(DGifCloseFile) X(DGifGetRecordType) X(DGifGetImageDesc) X(DGifGetLine)        \
  X(DGifGetExtension) X(DGifGetExtensionNext) X(EGifOpen) X(EGifCloseFile)                    \
  X(EGifSetGifVersion) X(EGifPutScreenDesc) X(EGifPutExtension) X(EGifPutImageDesc)           \
  X(EGifPutLine) X(GifMakeMapObject) X(GifFreeMapObject) X(GifQuantizeBuffer)

// Opens libgif.so.7 on the first call to api(); api() answers null when it could not be opened,
// and only the two open functions below check for that.
QEL_LAZY_LIBRARY("libgif.so.7", QEL_GIF_FUNCTIONS)

}  // namespace
}  // namespace qel::gif_library

using qel::gif_library::api;

// Defines a global function with giflib's own signature whose body calls the loaded entry point.
// It does not check api(), since these functions get a GifFileType only after DGifOpen or EGifOpen
// gave one, and that needs the library open.
#define QEL_GIF_FORWARD(type, name, params, args) \
  type name params { return api()->name args; }

// Without the library the reader gets null, so decode_gif answers false.
GifFileType* DGifOpen(void* user, InputFunc read, int* error) {
  if (const auto* a = api()) return a->DGifOpen(user, read, error);
  // The error pointer may be null. The code set here is giflib's own code for a file that could
  // not be opened.
  if (error) *error = D_GIF_ERR_OPEN_FAILED;
  return nullptr;
}

// Without the library encode_gif answers false here, before anything is appended to its output.
GifFileType* EGifOpen(void* user, OutputFunc write, int* error) {
  if (const auto* a = api()) return a->EGifOpen(user, write, error);
  if (error) *error = E_GIF_ERR_OPEN_FAILED;
  return nullptr;
}

// CloseReader in image_gif.cpp calls this on each way out of decode_gif once a handle exists.
QEL_GIF_FORWARD(int, DGifCloseFile, (GifFileType* gif, int* error), (gif, error))
QEL_GIF_FORWARD(int, DGifGetRecordType, (GifFileType* gif, GifRecordType* type), (gif, type))
QEL_GIF_FORWARD(int, DGifGetImageDesc, (GifFileType* gif), (gif))
QEL_GIF_FORWARD(int, DGifGetLine, (GifFileType* gif, GifPixelType* line, int length),
                (gif, line, length))
QEL_GIF_FORWARD(int, DGifGetExtension, (GifFileType* gif, int* code, GifByteType** extension),
                (gif, code, extension))
QEL_GIF_FORWARD(int, DGifGetExtensionNext, (GifFileType* gif, GifByteType** extension),
                (gif, extension))
QEL_GIF_FORWARD(int, EGifCloseFile, (GifFileType* gif, int* error), (gif, error))
QEL_GIF_FORWARD(void, EGifSetGifVersion, (GifFileType* gif, const bool gif89), (gif, gif89))
QEL_GIF_FORWARD(int, EGifPutScreenDesc,
                (GifFileType* gif, const int width, const int height, const int resolution,
                 const int background, const ColorMapObject* map),
                (gif, width, height, resolution, background, map))
QEL_GIF_FORWARD(int, EGifPutExtension,
                (GifFileType* gif, const int code, const int length, const void* extension),
                (gif, code, length, extension))
QEL_GIF_FORWARD(int, EGifPutImageDesc,
                (GifFileType* gif, const int left, const int top, const int width, const int height,
                 const bool interlace, const ColorMapObject* map),
                (gif, left, top, width, height, interlace, map))
QEL_GIF_FORWARD(int, EGifPutLine, (GifFileType* gif, GifPixelType* line, int length),
                (gif, line, length))
QEL_GIF_FORWARD(ColorMapObject*, GifMakeMapObject, (int count, const GifColorType* map),
                (count, map))
QEL_GIF_FORWARD(void, GifFreeMapObject, (ColorMapObject* map), (map))
QEL_GIF_FORWARD(int, GifQuantizeBuffer,
                (unsigned int width, unsigned int height, int* size, GifByteType* red,
                 GifByteType* green, GifByteType* blue, GifByteType* output, GifColorType* map),
                (width, height, size, red, green, blue, output, map))
