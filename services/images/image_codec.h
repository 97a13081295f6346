// The image codecs: image files to image! bitmaps and back. The bitmaps
// themselves (records, pixel memory, making and copying them) are image!'s
// own, datatypes/image_bitmap.h; image! reaches these routines through its
// table of services (datatypes/service_table.h).
//
// The formats: PNG, JPEG, GIF and TIFF through libpng, libjpeg-turbo,
// giflib and libtiff; BMP is our own (services/images/image_bmp.cpp). Decoders
// check the size a file declares against the bitmaps' bounds (and against
// a lower decoding limit, for fuzzing) before they allocate. Every decoder
// reads only within the bytes it is given and reports a corrupt or
// truncated file as a failure (the image! layer raises access bad-media);
// a failure for want of memory is internal no-memory instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cell.h"
#include "datatypes/service_table.h"

namespace qel::image_codec {

// The format codes of the encoders.
using Format = ImageFormat;

// The decoders' limit on width x height (by default what
// image_bitmap::size_allowed lets through); the fuzz targets lower it so
// that they do not spend their memory on large declared sizes.
void set_decode_pixel_limit(uint64_t pixels);
bool decode_size_allowed(uint64_t width, uint64_t height);

// --- files

// The format whose signature the bytes begin with, or -1.
int32_t sniff(const uint8_t* data, size_t n);
// Decodes an image file held in memory: the record of its first frame, or
// 0 when the bytes are no image of a known format or do not decode. Memory
// refused on the way (for the pixels or any smaller buffer, ours or a
// library's) raises internal no-memory: the file may be sound.
Node decode(const uint8_t* data, size_t n);
// Encodes a record (non-zero) in a format; false when the encoder failed.
// Memory refused on the way raises internal no-memory.
bool encode(Node record, Format format, std::vector<uint8_t>& out);

}  // namespace qel::image_codec
