/*
 * Edits the string in place by repeated find and replace.
 */
#include "engine/util/string_util.h"

namespace brx {

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // An empty pattern matches at every position, so the loop would never end.
  if (from.empty()) return;
  std::string::size_type pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace brx
