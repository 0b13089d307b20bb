#include "helper/vpn/net/trust_store.h"

#include "helper/vpn/model/errors.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace orv::vpn {
namespace {

// What identifies one version of a bundle file: a replaced or rewritten file
// differs in at least one of these.
using FileVersion = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;

std::optional<FileVersion> VersionOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Defaults {
  std::string file, dir;
};

// curl's built-in bundle and directory, as it would read them itself.
const Defaults& CurlDefaults() {
  static const Defaults d = [] {
    Defaults out;
    CURL* e = curl_easy_init();
    if (e == nullptr) return out;
    char* value = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) out.file = value;
    value = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) out.dir = value;
    curl_easy_cleanup(e);
    return out;
  }();
  return d;
}

Result<TrustStoreRef> Load(const std::string& file, const std::string& dir) {
  TrustStoreRef store(X509_STORE_new());
  if (!store) return Fail(kTrustStoreUnavailable);
  if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) return Fail(kTrustStoreUnavailable);
  if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) return Fail(kTrustStoreUnavailable);
  if (file.empty() && dir.empty()) return Fail(kTrustStoreUnavailable);
  // The verification flags curl gives the store it builds itself.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

struct Cached {
  std::optional<FileVersion> version;
  TrustStoreRef store;
};

CURLcode InstallStore(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

Result<TrustStoreRef> SharedTrustStore(const std::string& ca_file) {
  static std::mutex mu;  // a leaf; taken under the API client's lock and by probes
  static std::map<std::string, Cached> cache;  // by bundle path ("" = curl's defaults)

  const Defaults& defaults = CurlDefaults();
  const std::string& file = ca_file.empty() ? defaults.file : ca_file;
  const std::string dir = ca_file.empty() ? defaults.dir : "";
  const auto version = VersionOf(file);

  std::lock_guard lock(mu);
  Cached& entry = cache[ca_file];
  if (!entry.store || entry.version != version) {
    auto loaded = Load(file, dir);
    if (!loaded) {
      entry = Cached{};
      return Fail(loaded.error());
    }
    entry = Cached{version, std::move(*loaded)};
  }
  if (X509_STORE_up_ref(entry.store.get()) != 1) return Fail(kTrustStoreUnavailable);
  return TrustStoreRef(entry.store.get());
}

bool UseTrustStore(void* curl_easy, X509_STORE* store) {
  CURL* e = static_cast<CURL*>(curl_easy);
  // No bundle or directory of curl's own: the callback installs the shared store.
  return curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, InstallStore) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store) == CURLE_OK;
}

}  // namespace orv::vpn
