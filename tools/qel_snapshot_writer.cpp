// qel-snapshot-writer: writes the snapshot of the booted heap.
//
//     qel-snapshot-writer OUTPUT.bin [WRITTEN.txt [CALLED.txt [TABLE.s]]]
//
// Linked with the boot data and without a snapshot, it starts as the
// programs do (the slow way), and between the library's two parts (the
// sources up to the run-time part have run) writes the image
// (startup/snapshot.h) and ends. WRITTEN.txt lists the nodes of the series
// a start writes, one a line (tools/startup_written.py makes it): they are
// laid together. A missing or unreadable list lays them where they fall.
// CALLED.txt lists the library's functions every start calls before the
// script, one value a line as four numbers (tools/startup_caches.py makes
// it): their spec caches are built into the image. TABLE.s receives the
// image's node table laid out ahead, as assembler text (memory/snapshot.h,
// BuiltTable) for a program that places the image at qel_snapshot_begin.
// The build embeds both files into the programs (tools/CMakeLists.txt). An
// unchanged output is left alone, so that nothing is linked again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/library.h"
#include "runtime/fatal.h"
#include "startup/snapshot.h"
#include "startup/startup.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

const char* output = nullptr;
const char* table_output = nullptr;
std::vector<uint32_t> written;
std::vector<uint32_t> called;

// Writes `bytes` to `path` unless the file holds them already.
bool write_file(const char* path, const void* bytes, size_t size) {
  std::ifstream old(path, std::ios::binary);
  if (old) {
    const std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (current.size() == size && std::memcmp(current.data(), bytes, size) == 0) return true;
  }
  const std::string temporary = std::string(path) + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  out.close();
  if (!out.good() || std::rename(temporary.c_str(), path) != 0) {
    std::fprintf(stderr, "qel-snapshot-writer: cannot write %s\n", path);
    return false;
  }
  return true;
}

void write_and_end() {
  std::vector<uint8_t> image;
  const char* why = "";
  if (!qel::startup::write_snapshot(image, written, called, &why)) {
    std::fprintf(stderr, "qel-snapshot-writer: no snapshot: %s\n", why);
    qel::runtime::quit_return(1);
  }
  std::string table;
  if (table_output) {
    table = qel::snapshot::node_table_source(image, "qel_snapshot_begin");
    if (table.empty()) {
      std::fprintf(stderr, "qel-snapshot-writer: no node table: the image does not read back\n");
      qel::runtime::quit_return(1);
    }
  }
  // (The table first: an image left alone after a failed table would not
  // be written again.)
  if (table_output && !write_file(table_output, table.data(), table.size())) qel::runtime::quit_return(1);
  if (!write_file(output, image.data(), image.size())) qel::runtime::quit_return(1);
  qel::runtime::quit_return(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: qel-snapshot-writer OUTPUT.bin [WRITTEN.txt [CALLED.txt [TABLE.s]]]\n");
    return 2;
  }
  if (argc >= 3) written = qel::startup::read_list(argv[2], 1);
  if (argc >= 4) called = qel::startup::read_list(argv[3], 4);
  if (argc >= 5) table_output = argv[4];
  // The image holds what every run shares: the run's own settings come
  // after it, and a library folder on disk is not what the build embeds.
  unsetenv("QEL_LIBRARY_DIR");
  output = argv[1];
  qel::library::before_run_time_part = write_and_end;
  static char* session_argv[] = {argv[0], nullptr};
  qel::startup::run(1, session_argv, nullptr);
}
