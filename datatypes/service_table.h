// The services the datatypes reach: files (file!), HTTP (url!) and the
// image codecs (image!; image!'s pixels themselves are its own,
// datatypes/image_bitmap.h). The services sit above the datatypes, so
// these types call them through this table of function pointers, which
// start-up fills with the services' routines (services/service_table.h);
// each entry does what the service routine of the same name says in its
// header (services/files/files.h, services/net/http.h, services/images/image_codec.h).
//
// The few types the entries take are declared here, and the services use
// them under their own names (files::FileTime, image_codec::Format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"

namespace qel {

// The last modification time of a file in UTC.
struct FileTime {
  int32_t year, month, day, hour, minute, second;
  int32_t nanoseconds;  // whole milliseconds, in nanoseconds
};

// The formats of the image encoders (the codes of image! `encode`).
enum class ImageFormat : int32_t { bmp = 0, png = 1, gif = 2, jpeg = 3, tiff = 4 };

struct ServiceTable {
  // --- files
  Cell* (*os_text)(Cell* out, std::string_view name);
  std::string (*os_bytes)(const Cell* text);
  Cell* (*read_file)(const Cell* file, int64_t part, int64_t seek, bool binary, bool lines,
                     Cell* out);
  void (*write_file)(const Cell* file, const Cell* data, const Cell* part, int64_t seek,
                     bool binary, bool append, bool lines);
  bool (*query_file)(const Cell* file, FileTime* time);
  bool (*delete_file)(const Cell* file);
  bool (*rename_file)(const Cell* from, const Cell* to);

  // --- HTTP
  Cell* (*http_request)(const Cell* method, const Cell* url, const Cell* headers,
                        const Cell* data, bool binary, bool lines, bool info, Cell* out);

  // --- image codecs
  int32_t (*sniff)(const uint8_t* data, size_t n);
  Node (*decode)(const uint8_t* data, size_t n);
  bool (*encode)(Node record, ImageFormat format, std::vector<uint8_t>& out);
};

// Filled by start-up's set_hooks, before anything else runs.
extern ServiceTable services;

}  // namespace qel
