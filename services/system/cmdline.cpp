// The rebuilt command line (see cmdline.h).
#include "services/system/cmdline.h"

#include "runtime/platform.h"

namespace qel::cmdline {

// An argument that is empty or holds a blank, tab or double quote is wrapped in double quotes with
// each inner one doubled: say "hi" becomes "say ""hi""".
std::string quote(std::string_view arg) {
  const bool plain = !arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos;
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string rebuild(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; i++) {
    if (i) line.push_back(' ');
    // A null argv entry counts as an empty argument, so it is written as "".
    line += quote(argv[i] ? argv[i] : "");
  }
  return line;
}

std::string command_line() { return rebuild(runtime::system.argc, runtime::system.argv); }

}  // namespace qel::cmdline
