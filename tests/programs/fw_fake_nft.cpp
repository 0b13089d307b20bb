// A stand-in for the nftables tool, driven by files in the directory of the
// path it was started as (a symlink such as DIR/nft):
//   DIR/listing       printed for "-j list tables"; without it that call fails
//   DIR/fail-load     "-f -" reads its input, then fails
//   DIR/fail-delete   "delete ..." fails
//   DIR/hang-list     "-j list tables" writes its pid to DIR/hang.pid and sleeps until killed
//   DIR/hang-load     the same for "-f -"
//   DIR/hang-delete   the same for "delete ..."
//   DIR/table         printed for "list table inet orv_vpn"; without it that
//                     call fails, as the tool does for an absent table
//   DIR/table-next    once DIR/table has been printed, takes its place: the
//                     table changes behind the kill switch right after it looked
// Every call appends its arguments as one line to DIR/calls; "-f -" also
// appends its input to DIR/input.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string dir;

bool Exists(const std::string& name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  auto slash = self.rfind('/');
  if (slash == std::string::npos) return 2;
  dir = self.substr(0, slash);

  std::string call;
  for (int i = 1; i < argc; ++i) call += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(dir + "/calls", std::ios::app) << call << "\n";

  if ((call == "-j list tables" && Exists("hang-list")) || (call == "-f -" && Exists("hang-load")) ||
      (call == "delete table inet orv_vpn" && Exists("hang-delete"))) {
    // Written whole before it appears, so a reader never sees it half done.
    std::ofstream(dir + "/hang.pid.tmp") << getpid() << "\n";
    std::rename((dir + "/hang.pid.tmp").c_str(), (dir + "/hang.pid").c_str());
    for (;;) pause();
  }
  if (call == "-j list tables") {
    std::ifstream listing(dir + "/listing");
    if (!listing) return 1;
    std::cout << listing.rdbuf();
    return 0;
  }
  if (call == "list table inet orv_vpn") {
    std::ifstream table(dir + "/table");
    if (!table) return 1;
    std::cout << table.rdbuf();
    if (Exists("table-next")) std::rename((dir + "/table-next").c_str(), (dir + "/table").c_str());
    return 0;
  }
  if (call == "-f -") {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::ofstream(dir + "/input", std::ios::app) << input;
    return Exists("fail-load") ? 1 : 0;
  }
  if (call == "delete table inet orv_vpn") return Exists("fail-delete") ? 1 : 0;
  return 2;
}
