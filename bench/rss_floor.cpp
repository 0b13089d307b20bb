// The memory floor of the daemon's libraries: a process that loads and
// initialises what orvd links (OpenSSL, libcurl with its dependencies,
// libsodium, c-ares, libcap, libstdc++) and then does nothing until its
// standard input closes. lab_bench.py memory reads its resident set size
// beside orvd's.
#include <ares.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/capability.h>
#include <unistd.h>

#include <cstdio>

int main() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK || sodium_init() < 0 ||
      ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS || OPENSSL_init_ssl(0, nullptr) != 1)
    return 1;
  cap_free(cap_get_proc());
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
