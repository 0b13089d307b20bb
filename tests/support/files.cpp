/*
 * Reads a whole file into memory and hashes those bytes with OpenSSL's one-shot digest.
 */
#include "tests/support/files.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace orv::vpn::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Sha256File(const std::string& path) {
  const std::string data = ReadFile(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits and the terminating zero. Byte 10 becomes "0a", so a 32-byte digest gives 64
  // characters.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace orv::vpn::testing
