// Start-up of the services the datatypes reach through their table
// (datatypes/service_table.h).
#pragma once

namespace qel::service_table {

// Fills the table with the file, HTTP and image codec routines and starts
// the image codec back end (once; later calls do nothing). Start-up calls
// it after the external-resource table is made.
void install();

}  // namespace qel::service_table
