// OpenSSL's process-wide set-up.
#pragma once

namespace tools {

class OpenSSLLibrary
{
public:
    // Loads OpenSSL's SSL and crypto error texts once per process; later calls return at once. Any
    // thread. There is deliberately no clean-up: OpenSSL frees itself at exit, and a clean-up
    // while other channels still use it would break them.
    static void initialise();
};

} // namespace tools
