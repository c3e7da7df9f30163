#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "hap/crypto/HAPCrypto.h"
#include "hap/crypto/HAPSRP.h"
#include "hap/platform/HAPAccessorySetupInternal.h"
#include "hap/platform/HAPLog.h"

namespace {
// The codes run from 00000000 to 99999999. The limit below works out to 42 * 100,000,000 =
// 4,200,000,000, so draws from there up to 4,294,967,295 are rejected.
constexpr uint32_t kCodeCount = 100000000u;
// The largest multiple of kCodeCount that fits in 32 bits: draws above it are
// rejected so that every code is equally likely.
constexpr uint32_t kDrawLimit = (UINT32_MAX / kCodeCount) * kCodeCount;

std::mutex g_drawMutex;
std::function<uint32_t()> g_drawSource;

uint32_t Draw() {
    {
        // The lock is held while the source runs, so a source must not set another source from
        // inside its own call.
        std::lock_guard<std::mutex> lock(g_drawMutex);
        if (g_drawSource) return g_drawSource();
    }
    uint32_t v;
    HAPPlatformRandomNumberFill(&v, sizeof v);
    return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool HAPSetupCodeIsValid(const char* text) {
    if (!text) return false;
    // The first mismatch returns, and a terminator is neither digit nor dash, so a short string is
    // not read past its end.
    for (int i = 0; i < 10; i++) {
        bool dash = i == 3 || i == 6;
        if (dash ? text[i] != '-' : !IsDigit(text[i])) return false;
    }
    return text[10] == '\0';
}

bool HAPSetupIDIsValid(const char* text) {
    if (!text) return false;
    for (int i = 0; i < 4; i++) {
        char c = text[i];
        if (!(IsDigit(c) || (c >= 'A' && c <= 'Z'))) return false;
    }
    return text[4] == '\0';
}

bool HAPAccessorySetupCodeFromDraw(uint32_t draw, HAPSetupCode* setupCode) {
    if (draw >= kDrawLimit) return false;
    uint32_t v = draw % kCodeCount;
    // Trivial codes are refused: all digits equal, 12345678 and 87654321.
    if (v % 11111111u == 0 || v == 12345678u || v == 87654321u) return false;
    // For example, draw 312345679 leaves v = 12345679, which prints as 123-45-679. Small values
    // keep their leading zeros.
    std::snprintf(setupCode->stringValue, sizeof setupCode->stringValue, "%03u-%02u-%03u", v / 100000u,
                  (v / 1000u) % 100u, v % 1000u);
    return true;
}

void HAPAccessorySetupSetDrawSourceForTests(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> lock(g_drawMutex);
    g_drawSource = std::move(source);
}

void HAPAccessorySetupGenerateRandomSetupCode(HAPSetupCode* setupCode) {
    // A test source must yield an acceptable draw sooner or later, or this loop does not end.
    while (!HAPAccessorySetupCodeFromDraw(Draw(), setupCode)) {}
}

void HAP_srp_verifier(uint8_t verifier[384], const uint8_t salt[16], const uint8_t* user, size_t userLength,
                      const uint8_t* password, size_t passwordLength) {
    // HAPSRPVerifier takes its output last, unlike this function. A failure is only logged, as
    // there is no result to return.
    if (!HAPSRPVerifier(salt, user, userLength, password, passwordLength, verifier)) {
        HAPLogError("HAP_srp_verifier: computing the verifier failed");
    }
}

void HAPAccessoryGetProductData(const HAPAccessory* accessory, HAPAccessoryProductData* productData) {
    std::memset(productData->bytes, 0, sizeof productData->bytes);
    const char* text = accessory ? accessory->productData : nullptr;
    // Digits are decoded here first, so a bad digit halfway leaves the caller's bytes all zero,
    // not half filled.
    uint8_t out[8];
    bool ok = text && std::strlen(text) == 16;
    for (size_t i = 0; ok && i < 16; i++) {
        char c = text[i];
        int d = IsDigit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) {
            ok = false;
            break;
        }
        // The high half comes first and is assigned, which also initialises the byte; the low half
        // is then OR-ed in. "1a" gives 0x10, then 0x1A.
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(d << 4);
        else
            out[i / 2] |= static_cast<uint8_t>(d);
    }
    if (!ok) {
        HAPLogError("HAPAccessoryGetProductData: product data must be 16 hex digits");
        return;
    }
    std::memcpy(productData->bytes, out, sizeof out);
}

void HAPAccessorySetupGetSetupPayload(HAPSetupPayload* setupPayload, const HAPSetupCode* setupCode,
                                      const HAPSetupID* setupID, const void* /*unused*/,
                                      const HAPAccessoryProductData* /*productData*/, uint8_t flags,
                                      HAPAccessoryCategory category) {
    if (!setupPayload) return;
    std::memset(setupPayload->stringValue, 0, sizeof setupPayload->stringValue);
    // On a refusal the payload stays the empty string set above.
    if (!setupCode || !setupID || !HAPSetupCodeIsValid(setupCode->stringValue) ||
        !HAPSetupIDIsValid(setupID->stringValue) || flags > 15) {
        HAPLogError("HAPAccessorySetupGetSetupPayload: invalid setup code, setup ID or flags");
        return;
    }
    const char* c = setupCode->stringValue;
    uint64_t code = 0;
    for (int i = 0; i < 10; i++) {
        if (c[i] != '-') code = code * 10 + static_cast<uint64_t>(c[i] - '0');
    }
    // The code needs 27 bits (99,999,999 < 2^27 = 134,217,728) and the flags the next four, hence
    // the limit of 15; the category starts at bit 31, so the fields do not overlap.
    uint64_t value = static_cast<uint64_t>(category) << 31 | static_cast<uint64_t>(flags) << 27 | code;
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char text[10];
    // Fills nine base-36 digits from the right, zero-padded. Category 2, flags 2 and code 12345679
    // give 4575748431, written as 0023OA633.
    for (int i = 8; i >= 0; i--) {
        text[i] = kDigits[value % 36];
        value /= 36;
    }
    text[9] = '\0';
    std::snprintf(setupPayload->stringValue, sizeof setupPayload->stringValue, "X-HM://%s%s", text,
                  setupID->stringValue);
}
