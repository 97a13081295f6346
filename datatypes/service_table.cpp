// The services table, empty until the services fill it at start-up.
#include "datatypes/service_table.h"

namespace qel {

ServiceTable services{};

}  // namespace qel
