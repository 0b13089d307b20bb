// Built into every test executable of a ThreadSanitizer build (compiled in
// rather than read from a file, so children started in other mount namespaces
// see the same list).
//
// libcrypto is not instrumented: OpenSSL publishes a certificate's cached
// fields under its own lock and reads them after an atomic flag check that
// TSan cannot see, so verifying against one shared X509_STORE from several
// threads is reported inside libcrypto. Only races with a libcrypto frame are
// covered.
extern "C" const char* __tsan_default_suppressions() { return "race:libcrypto.so\n"; }
