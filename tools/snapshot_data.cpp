// The snapshot of the booted heap (startup/snapshot.h), linked into the
// programs: the file qel-snapshot-writer made (QEL_SNAPSHOT_FILE, set by
// tools/CMakeLists.txt), taken in as it is. It lies in a writable section
// of its own, on page boundaries: the frame image inside it is used in
// place, its pages read from the executable as they are touched and copied
// only when written. Its node table laid out ahead (QEL_NODE_TABLE_FILE,
// the writer's assembler text: memory/snapshot.h, BuiltTable) follows in a
// section of its own, the linker filling its addresses in.
#include <cstdint>
#include <span>

#include "startup/snapshot.h"

#ifndef QEL_SNAPSHOT_FILE
#error "QEL_SNAPSHOT_FILE names the image to embed"
#endif
#ifndef QEL_NODE_TABLE_FILE
#error "QEL_NODE_TABLE_FILE names the image's node table laid out ahead"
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
  .include ")" QEL_NODE_TABLE_FILE R"("
)");

extern "C" uint8_t qel_snapshot_begin[];
extern "C" uint8_t qel_snapshot_end[];
extern "C" uint8_t qel_node_table_begin[];
extern "C" uint8_t qel_node_table_end[];
extern "C" const uint64_t qel_node_table_for[3];

namespace qel::startup {

std::span<uint8_t> embedded_snapshot() {
  return {qel_snapshot_begin, static_cast<size_t>(qel_snapshot_end - qel_snapshot_begin)};
}

snapshot::BuiltTable embedded_node_table() {
  return {{qel_node_table_begin, static_cast<size_t>(qel_node_table_end - qel_node_table_begin)},
          reinterpret_cast<const uint8_t*>(qel_node_table_for[0]),
          qel_node_table_for[1],
          qel_node_table_for[2]};
}

}  // namespace qel::startup
