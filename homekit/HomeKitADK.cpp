/*
 * Builds the version text from a fixed version, the compile time and the HAP library's own texts.
 * The build number is derived from the compile time, so both change together.
 */
#include "homekit/HomeKitADK.h"

#include "hap/api/HAPBase.h"
#include "utils/Fnv1a.h"

namespace zk::homekitadk {

namespace {
const char kVersion[] = "5.2.8";
}

std::string CHomeKitADK::GetVersionInfo(bool full) {
    std::string text = kVersion;
    if (!full) return text;
    return text + " (" + GetBuildTimestamp() + ", " + std::to_string(GetBuildNumber()) +
           "; HAP: Version: " + GetHAPVersion() + ", Compiler Version: " + GetHAPCompilerVersion() +
           "; BuildNumber: " + GetHAPBuildNumber() + ")";
}

std::string CHomeKitADK::GetBuildTimestamp() { return __DATE__ " " __TIME__; }

uint32_t CHomeKitADK::GetBuildNumber() {
    // The remainder keeps the last five decimal digits: a hash of 1234567 gives 34567, one ending
    // in 00042 gives 42.
    return static_cast<uint32_t>(zk::utils::Fnv1a64(GetBuildTimestamp()) % 100000u);
}

std::string CHomeKitADK::GetHAPVersion() { return HAPGetVersion(); }
std::string CHomeKitADK::GetHAPCompilerVersion() { return HAPGetCompilerVersion(); }
std::string CHomeKitADK::GetHAPBuildNumber() { return HAPGetBuild(); }

}  // namespace zk::homekitadk
