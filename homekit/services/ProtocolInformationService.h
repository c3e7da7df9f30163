#pragma once
#include "homekit/services/ServiceBase.h"

namespace zk::homekit {

// HAP protocol information (IID 16): Signature (17) and Version (18), served by
// the HAP layer's handlers. The bridge carries it.
class CProtocolInformationService : public CServiceBase {
public:
    CProtocolInformationService();
    void InitializeService() override;
    void PrepareHAPService(const HAPUUID* type, uint64_t iid) override;
};

}  // namespace zk::homekit
