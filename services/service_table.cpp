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
  services.sniff = image_codec::sniff;
  services.decode = image_codec::decode;
  services.encode = image_codec::encode;
}

}  // namespace qel::service_table
