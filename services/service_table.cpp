// The services table filled with the services' routines.
#include "services/service_table.h"

#include "datatypes/service_table.h"
#include "services/files.h"
#include "services/http.h"
#include "services/image_codec.h"

namespace qel::service_table {

void install() {
  static bool done = false;
  if (done) return;
  done = true;
  services.os_text = files::os_text;
  services.os_bytes = files::os_bytes;
  services.read_file = files::read;
  services.write_file = files::write;
  services.query_file = files::query;
  services.delete_file = files::delete_;
  services.rename_file = files::rename;
  services.http_request = http::request;
  services.make_bitmap = image_codec::make_bitmap;
  services.copy_bitmap = image_codec::copy;
  services.copy_rect = image_codec::copy_rect;
  services.resize = image_codec::resize;
  services.width = image_codec::width;
  services.height = image_codec::height;
  services.pixels = image_codec::pixels;
  services.touch = image_codec::touch;
  services.mark = image_codec::mark;
  services.get_pixel = image_codec::get_pixel;
  services.set_pixel = image_codec::set_pixel;
  services.sniff = image_codec::sniff;
  services.decode = image_codec::decode;
  services.encode = image_codec::encode;
  image_codec::init();
}

}  // namespace qel::service_table
