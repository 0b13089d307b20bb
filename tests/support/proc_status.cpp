/*
 * Reads a text file of key and value lines into a map, splitting at the first colon, so later
 * colons stay in the value.
 */
#include "tests/support/proc_status.h"

#include <fstream>

namespace orv::testing {

std::map<std::string, std::string> ReadStatusRecord(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    // A blank value has no first character and is stored empty.
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

}  // namespace orv::testing
