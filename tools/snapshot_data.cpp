// The snapshot of the booted heap (startup/snapshot.h), linked into the
// programs: the file qel-snapshot-writer made (QEL_SNAPSHOT_FILE, set by
// tools/CMakeLists.txt), taken in as it is. It lies in a writable section
// of its own, on page boundaries: the frame image inside it is used in
// place, its pages read from the executable as they are touched and copied
// only when written.
#include <cstdint>
#include <span>

#include "startup/snapshot.h"

#ifndef QEL_SNAPSHOT_FILE
#error "QEL_SNAPSHOT_FILE names the image to embed"
#endif

asm(R"(
  .pushsection .qel_snapshot, "aw", @progbits
  .balign 4096
  .globl qel_snapshot_begin
  .type qel_snapshot_begin, @object
qel_snapshot_begin:
  .incbin ")" QEL_SNAPSHOT_FILE R"("
  .globl qel_snapshot_end
qel_snapshot_end:
  .balign 4096
  .popsection
)");

extern "C" uint8_t qel_snapshot_begin[];
extern "C" uint8_t qel_snapshot_end[];

namespace qel::startup {

std::span<uint8_t> embedded_snapshot() {
  return {qel_snapshot_begin, static_cast<size_t>(qel_snapshot_end - qel_snapshot_begin)};
}

}  // namespace qel::startup
