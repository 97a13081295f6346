// The Qel sources embedded into the executable at build time.
//
// tools/embed_qel.py writes the definition (a generated C++ source in the
// build tree) from the lists QEL_LIBRARY_SOURCES and QEL_LIBRARY_RUN_SOURCES
// of library/CMakeLists.txt; start-up evaluates the sources in that order
// (library/library.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qel::library {

struct EmbeddedSource {
  // The path relative to the source tree ("library/core.qel").
  std::string_view name;
  // The UTF-8 text of the file.
  std::string_view text;
  // A source of the run-time part (QEL_LIBRARY_RUN_SOURCES): what each run
  // takes from its environment; these come last.
  bool run_time;
};

// Every embedded source, in the order start-up evaluates them.
std::span<const EmbeddedSource> embedded_sources();
// A hash of every source's name, text and part, computed by the build.
uint64_t embedded_sources_hash();

}  // namespace qel::library
