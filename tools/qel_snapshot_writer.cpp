// qel-snapshot-writer: writes the snapshot of the booted heap.
//
//     qel-snapshot-writer OUTPUT.bin [WRITTEN.txt [CALLED.txt]]
//
// Linked with the boot data and without a snapshot, it starts as the
// programs do (the slow way), and between the library's two parts (the
// sources up to the run-time part have run) writes the image
// (startup/snapshot.h) and ends. WRITTEN.txt lists the nodes of the series
// a start writes, one a line (tools/startup_written.py makes it): they are
// laid together. A missing or unreadable list lays them where they fall.
// CALLED.txt lists the library's functions every start calls before the
// script, one value a line as four numbers (tools/startup_caches.py makes
// it): their spec caches are built into the image. The build embeds the file into the programs
// (tools/CMakeLists.txt). An unchanged output is left alone, so that nothing
// is linked again.
#include <cstdio>
#include <cstdlib>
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
std::vector<uint32_t> written;
std::vector<uint32_t> called;

void write_and_end() {
  std::vector<uint8_t> image;
  const char* why = "";
  if (!qel::startup::write_snapshot(image, written, called, &why)) {
    std::fprintf(stderr, "qel-snapshot-writer: no snapshot: %s\n", why);
    qel::runtime::quit_return(1);
  }
  std::ifstream old(output, std::ios::binary);
  if (old) {
    std::vector<uint8_t> current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (current == image) qel::runtime::quit_return(0);
  }
  const std::string temporary = std::string(output) + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out.good() || std::rename(temporary.c_str(), output) != 0) {
    std::fprintf(stderr, "qel-snapshot-writer: cannot write %s\n", output);
    qel::runtime::quit_return(1);
  }
  qel::runtime::quit_return(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: qel-snapshot-writer OUTPUT.bin [WRITTEN.txt [CALLED.txt]]\n");
    return 2;
  }
  if (argc >= 3) written = qel::startup::read_list(argv[2], 1);
  if (argc >= 4) called = qel::startup::read_list(argv[3], 4);
  // The image holds what every run shares: the run's own settings come
  // after it, and a library folder on disk is not what the build embeds.
  unsetenv("QEL_LIBRARY_DIR");
  output = argv[1];
  qel::library::before_run_time_part = write_and_end;
  static char* session_argv[] = {argv[0], nullptr};
  qel::startup::run(1, session_argv, nullptr);
}
