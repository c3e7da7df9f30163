/*
 * Fills a buffer from OpenSSL's random generator and ends the process if that fails, so a caller
 * that gets control back has all its bytes.
 */
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

#include "hap/api/HAPAccessorySetup.h"
#include "hap/platform/HAPLog.h"

void HAPPlatformRandomNumberFill(void* bytes, size_t numBytes) {
    unsigned char* p = static_cast<unsigned char*>(bytes);
    while (numBytes > 0) {
        // RAND_bytes takes an int length, so larger requests go in pieces.
        int n = numBytes > INT_MAX ? INT_MAX : static_cast<int>(numBytes);
        if (RAND_bytes(p, n) != 1) {
            // Predictable bytes would break every key made from them.
            HAPLogError("HAPPlatformRandomNumberFill: the random source failed, aborting");
            std::abort();
        }
        p += n;
        numBytes -= static_cast<size_t>(n);
    }
}
