// The environment list and the operating-system description (see env.h).
#include "services/system/env.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_set>

extern char** environ;

namespace qel::env {

std::optional<std::pair<std::string, std::string>> split_entry(const std::string& entry) {
  const size_t eq = entry.find('=');
  // Split at the first "=", so "A=b=c" gives ("A", "b=c"); an empty name or no "=" gives nothing.
  if (eq == 0 || eq == std::string::npos) return std::nullopt;
  return std::pair{entry.substr(0, eq), entry.substr(eq + 1)};
}

std::vector<std::pair<std::string, std::string>> list() {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> seen;
  for (char** e = environ; e && *e; ++e) {
    auto pair = split_entry(*e);
    // insert reports false for a name already seen, so only its first entry is kept.
    if (pair && seen.insert(pair->first).second) out.push_back(std::move(*pair));
  }
  return out;
}

std::string arch_name(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86-64";
  // Matches any four-character i?86, such as "i386" or "i686".
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "x86-32";
  if (machine == "aarch64" || machine == "arm64") return "ARM64";
  // Checked after aarch64 and arm64, which would otherwise fall under this "arm" prefix.
  if (machine.rfind("arm", 0) == 0) return "ARM";
  if (machine == "ia64") return "IA-64";
  return "Unknown";
}

void parse_release(const std::string& release, OsInfo& info) {
  info.version[0] = info.version[1] = info.version[2] = 0;
  info.build = 0;
  size_t i = 0;
  auto number = [&](int& out) {
    long v = 0;
    bool any = false;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      // Digits past this size are still consumed but no longer added, so v stays within int range.
      if (v < 100000000) v = v * 10 + (release[i] - '0');
      any = true;
      i++;
    }
    if (any) out = static_cast<int>(v);
    return any;
  };
  for (int k = 0; k < 3; k++) {
    if (!number(info.version[k])) break;
    // A tuple byte holds at most 255: a larger part (a patch level of 282)
    // saturates there rather than wrapping to an unrelated number.
    info.version[k] = std::min(info.version[k], 255);
    // Parts end at the first character that is not a dot: "6.1" gives 6, 1, 0.
    if (i >= release.size() || release[i] != '.') break;
    i++;
  }
  const size_t dash = release.find('-');
  if (dash != std::string::npos) {
    i = dash + 1;
    // "6.1.0-18-amd64" gives build 18; no digits after the dash leaves build at 0.
    number(info.build);
  }
}

OsInfo os_info() {
  OsInfo info{};
  struct utsname u;
  // If uname fails, the name is plain "Linux" and the version and build stay zero from the
  // value-initialized OsInfo.
  if (::uname(&u) != 0) {
    info.name = "Linux";
    info.arch = "Unknown";
    return info;
  }
  info.name = std::string(u.sysname) + " " + u.release;
  info.arch = arch_name(u.machine);
  parse_release(u.release, info);
  return info;
}

}  // namespace qel::env
