// The services the datatypes reach through their table
// (datatypes/service_table.h).
#pragma once

namespace qel {
struct ServiceTable;  // datatypes/service_table.h
}  // namespace qel

namespace qel::service_table {

// The table of the file, HTTP and image codec routines, which start-up's
// set_hooks puts in the datatypes' table.
ServiceTable routines();

}  // namespace qel::service_table
