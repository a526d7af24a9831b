/*
 * Concurrent first callers wait in std::call_once until the texts are loaded, so none proceeds too
 * early.
 */
#include "tools/OpenSSLLibrary.h"

#include <openssl/ssl.h>

#include <mutex>

namespace tools {

void OpenSSLLibrary::initialise()
{
    static std::once_flag once;
    std::call_once(once,
                   [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

} // namespace tools
