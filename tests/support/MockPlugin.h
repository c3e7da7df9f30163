#pragma once
#include <gmock/gmock.h>

#include "plugin/IPlugin.h"

namespace hk::test {

class MockPlugin : public zk::plugin::IPlugin {
public:
    MOCK_METHOD(void, SetCommunicator, (zk::plugin::ICommunicator*), (override));
    MOCK_METHOD(void, HandleReceiveInit, (std::string), (override));
    // Gives an empty string unless the test sets an action.
    MOCK_METHOD(std::string, GetVersionString, (), (override));
    MOCK_METHOD(void, Exit, (), (override));
    MOCK_METHOD(void, BeginDiscovery, (), (override));
    MOCK_METHOD(void, SetDigitalOut, (std::string, bool), (override));
    MOCK_METHOD(void, SetAnalogOut, (std::string, double), (override));
    MOCK_METHOD(void, SetTextOut, (std::string, std::string), (override));
    MOCK_METHOD(void, SubscribeToInputs, (std::vector<std::string>), (override));
    MOCK_METHOD(void, ExecuteSystemStatusAction, (unsigned int), (override));
    MOCK_METHOD(void, QuenboxSpsIsRestarting, (), (override));
    // Without an action, gMock returns a default-constructed answer; the request comes by
    // non-const reference, so an action can change the caller's object.
    MOCK_METHOD(zk::plugin::xWebserviceAnswer_t, HandleWebserviceRequest, (zk::plugin::xWebserviceRequest_t&),
                (override));
    MOCK_METHOD(void, HandleCommand, (std::string, picojson::value&), (override));
};

// A plugin that gives only what it must: every other operation keeps the
// interface's default.
class PureOnlyPlugin : public zk::plugin::IPlugin {
public:
    // The pointer is not kept, so the overrides below cannot reach the communicator.
    void SetCommunicator(zk::plugin::ICommunicator*) override {}
    void HandleReceiveInit(std::string) override {}
    std::string GetVersionString() override { return "1.0.0"; }
    void Exit() override {}
    void BeginDiscovery() override {}
};

}  // namespace hk::test
