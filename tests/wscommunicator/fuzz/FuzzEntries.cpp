// Fuzz target of the "getEntries" answer: the message center reads it and
// every entry is looked at as the controls and accessories do.
#include <cstdint>
#include <string>

#include "wscommunicator/SystemStatusControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zk::wscommunicator;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string control = "dev/sps/io/x/getEntries";
    CSystemStatusControl status("x", "x", nullptr);
    status.OnResponseReceived(control, text);
    size_t sum = 0;
    for (const auto& e : status.GetEntries()) {
        sum += e->Id() + e->Severity() + e->SetHistoricAt() + (e->IsActive() ? 1 : 0);
        for (const auto& [uuid, affected] : e->AffectedUuids()) sum += status.GetEntriesForUuid(uuid).size();
        sum += e->Timestamps().size() + e->Title().size();
    }
    // Keeps the reads from being optimised away.
    return sum == static_cast<size_t>(-1) ? -1 : 0;
}
