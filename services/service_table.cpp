// The table of services the datatypes call (datatypes/service_table.h),
// made of the services' routines; start-up fills the table with it.
#include "services/service_table.h"

#include "datatypes/service_table.h"
#include "services/files/files.h"
#include "services/net/http.h"
#include "services/images/image_codec.h"

namespace qel::service_table {

ServiceTable routines() {
  return {.os_text = files::os_text,
          .os_bytes = files::os_bytes,
          .read_file = files::read,
          .write_file = files::write,
          .query_file = files::query,
          .delete_file = files::delete_,
          .rename_file = files::rename,
          .http_request = http::request,
          .sniff = image_codec::sniff,
          .decode = image_codec::decode,
          .encode = image_codec::encode};
}

}  // namespace qel::service_table
