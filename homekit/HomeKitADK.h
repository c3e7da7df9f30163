#pragma once
// Version texts of the HAP layer's adaptation, with the layer's own texts.
#include <cstdint>
#include <string>

namespace zk::homekitadk {

class CHomeKitADK {
public:
    // "5.2.8", or with `full` the build and the HAP layer's texts as well.
    static std::string GetVersionInfo(bool full);
    // __DATE__ " " __TIME__ of this adaptation's own compilation.
    static std::string GetBuildTimestamp();
    // FNV-1a 64 of the build timestamp, modulo 100000.
    static uint32_t GetBuildNumber();
    static std::string GetHAPVersion();
    static std::string GetHAPCompilerVersion();
    static std::string GetHAPBuildNumber();

    CHomeKitADK() = delete;
};

}  // namespace zk::homekitadk
