// Reading the records fake children write: /proc/<pid>/status style
// "Key:<tab>value" lines.
#pragma once

#include <map>
#include <string>

namespace orv::testing {

// Every "Key:" line of the file, value with surrounding white space removed;
// empty when the file cannot be read.
std::map<std::string, std::string> ReadStatusRecord(const std::string& path);

}  // namespace orv::testing
