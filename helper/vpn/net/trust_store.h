// One parsed copy of the trust anchors for the daemon's HTTPS exchanges (API and probes).
// Letting curl read the CA bundle for every connection costs about a megabyte
// and several milliseconds of CPU each time, and a measurement pass runs
// several exchanges at once; the parsed store is shared instead and read again
// only when the bundle file changes.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "helper/base/error.h"

namespace orv::vpn {

struct TrustStoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using TrustStoreRef = std::unique_ptr<X509_STORE, TrustStoreFree>;

// A reference to the store for `ca_file`, or for curl's built-in bundle and
// certificate directory when it is empty. Fails when the bundle cannot be
// read. Thread-safe; the store itself is safe to verify against from several
// threads at once.
Result<TrustStoreRef> SharedTrustStore(const std::string& ca_file);

// Makes a curl easy handle verify against `store` (a reference it does not
// own; the caller keeps one until the transfer ends) instead of reading a
// bundle itself. Peer and host verification stay as the handle sets them.
bool UseTrustStore(void* curl_easy, X509_STORE* store);

}  // namespace orv::vpn
