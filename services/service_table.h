// Start-up of the services the datatypes reach through their table
// (datatypes/service_table.h).
#pragma once

namespace qel::service_table {

// Fills the table with the file, HTTP and image codec routines (once; later
// calls do nothing).
void install();

}  // namespace qel::service_table
