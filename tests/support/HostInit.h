#pragma once
// The init message a plugin host sends, and the fake controller it points to,
// for tests that run the plugin against the fake controller (header-only;
// link hk_fakecontroller):
//
//   picojson::value init = hk::test::MakeHostInit(fake.Port());
//   host.SendInit(init);
//
// Its credentials, setup ID, token and UUIDs are the defaults below; every
// field can be changed in the record before building.
#include <picojson.h>

#include <cstdint>
#include <string>

#include "tools/fakecontroller/FakeController.h"

namespace hk::test {

struct xHostInit_t {
    std::string user = "demo";
    std::string token = "T0k3n-e2e+=";
    uint32_t httpPort = 0;
    std::string serial = "504F00000001";
    std::string pluginId = "1a2b3c4d-0001-0002-0003040506070809";
    std::string setupId = "7OSX";
    // base64 of "software-token-of-the-tests"
    std::string softwareToken = "c29mdHdhcmUtdG9rZW4tb2YtdGhlLXRlc3Rz";
    std::string tokenUuid = "00112233-4455-6677-8899-AABBCCDDEEFF";
};

inline picojson::value MakeHostInit(const xHostInit_t& in) {
    picojson::object api;
    api["user"] = picojson::value(in.user);
    api["token"] = picojson::value(in.token);
    api["httpPort"] = picojson::value(static_cast<double>(in.httpPort));
    api["httpsPort"] = picojson::value(443.0);
    picojson::object apple;
    apple["setupID"] = picojson::value(in.setupId);
    apple["token"] = picojson::value(in.softwareToken);
    apple["uuid"] = picojson::value(in.tokenUuid);
    picojson::object data;
    data["apple"] = picojson::value(apple);
    picojson::object version;
    version["qb"] = picojson::value(14010203.0);
    picojson::object init;
    init["versions"] = picojson::value(picojson::array{picojson::value(version)});
    init["api"] = picojson::value(api);
    init["serial"] = picojson::value(in.serial);
    init["name"] = picojson::value("Test Quenbox");
    init["lang"] = picojson::value("ENU");
    init["uuid"] = picojson::value(in.pluginId);
    init["data"] = picojson::value(data);
    return picojson::value(init);
}

inline picojson::value MakeHostInit(uint32_t httpPort) {
    xHostInit_t in;
    in.httpPort = httpPort;
    return MakeHostInit(in);
}

// Starts the fake controller on an ephemeral port with the sample structure
// and its values (tests/fixtures/).
inline bool StartSampleController(zk::tools::CFakeController& controller) {
    return controller.LoadStructureFile(HK_FIXTURES_DIR "/structure-sample.json") &&
           controller.LoadValuesFile(HK_FIXTURES_DIR "/structure-sample.values.json") && controller.Start(0);
}

}  // namespace hk::test
