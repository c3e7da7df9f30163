#pragma once
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// Pairing (IID 32): PairSetup 34, PairVerify 35, PairingFeatures 36,
// Pairings 37, served by the HAP layer's handlers.
class CPairingService : public CServiceBase {
public:
    // The one pairing service that every accessory stores: its records are
    // the same everywhere (pairing runs on the HTTP endpoints). Made once,
    // initialised and prepared, never deleted; it has no parent accessory.
    static CPairingService* Shared();

    CPairingService();
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;
};

}  // namespace zk::homekit
