#pragma once
// The live server with one admin pairing stored, for tests that play a paired
// controller with the scripted client.
#include <cstring>

#include "hap/server/HAPPairingStore.h"
#include "tests/hap/HAPTestClient.h"
#include "tests/hap/ServerTestBed.h"

namespace hk::test {

constexpr uint8_t kAdmin = 0x01;

// Pairings go with an identity: without one, the server makes a new one and
// drops them.
inline void StorePairing(HAPPlatformKeyValueStore* store, const TestController& c, uint8_t permissions) {
    hap::Identity identity;
    ASSERT_TRUE(hap::LoadOrCreateIdentity(store, &identity));
    hap::Pairing p;
    p.identifier = c.id;
    std::memcpy(p.publicKey, c.publicKey, 32);
    p.permissions = permissions;
    ASSERT_EQ(hap::AddPairing(store, 16, &p), hap::AddPairingResult::Added);
}

// A running server with one admin pairing stored.
class Paired : public LiveServerTest {
protected:
    void Configure(HAPAccessoryServerOptions*) override { StorePairing(&store, admin, kAdmin); }
    TestController admin = TestController::Make("AAAAAAAA-0000-0000-0000-000000000001");
};

}  // namespace hk::test
