#pragma once
// The plugin's temperature unit for tests (header-only): installed as the
// plugin services (IPluginServices) for its lifetime, it answers
// DoesQbUseFahrenheit as the plugin does while it has a session: the
// session's "tempUnit" is 1. Force(answer) replaces the session's answer
// until Follow() (a controller switching units between two reads). Identify
// requests are ignored. Every call is counted.
#include <atomic>

#include "homekit/IPluginServices.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

namespace hk::test {

class SessionUnitSeam : public zk::homekit::IPluginServices {
public:
    explicit SessionUnitSeam(zk::wscommunicator::CQbWebsocketCommunicator* session) : session(session) {
        zk::homekit::SetPluginServices(this);
    }
    ~SessionUnitSeam() override { zk::homekit::SetPluginServices(nullptr); }
    SessionUnitSeam(const SessionUnitSeam&) = delete;
    SessionUnitSeam& operator=(const SessionUnitSeam&) = delete;

    void IdentifyQuenbox(bool) override {}
    bool DoesQbUseFahrenheit() override {
        asked++;
        int forced = force.load();
        if (forced >= 0) return forced == 1;
        return session && session->GetTempUnit() == 1;
    }
    void Force(bool fahrenheit) { force.store(fahrenheit ? 1 : 0); }
    void Follow() { force.store(-1); }
    int Asked() const { return asked.load(); }

private:
    zk::wscommunicator::CQbWebsocketCommunicator* const session;
    std::atomic<int> force{-1};
    std::atomic<int> asked{0};
};

}  // namespace hk::test
