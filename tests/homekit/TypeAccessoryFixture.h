#pragma once
// The bed of the per-control-type accessory tests, on the control accessory
// fixture: values go in as the controller sends them (value and text tables
// through the session's receive queue), Settle() waits until the posts they
// cause have been processed on the run loop, writes go through the format's
// write callback (HomeKitWrite.h), and commands are drained whole.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/HomeKitWrite.h"
#include "tests/homekit/AccessoryFixture.h"

namespace hk::test {

class TypeAccessoryTest : public AccessoryTest {
protected:
    void SetUp() override {
        AccessoryTest::SetUp();
        // Short windows: the tests wait for posts, never for time.
        zk::homekit::CControlAccessoryBase::SetTimings({5});
    }

    // A value through the value table; remembered for Settle() when it
    // changes the state (a state reports a change, or its first value).
    void Push(const std::string& uuid, double v) {
        Note(uuid, [&](ws::CState* s) { return !s->IsReady() || !(s->GetDoubleValue() == v); });
        PushValue(uuid, v);
    }
    void PushT(const std::string& uuid, const std::string& text) {
        Note(uuid, [&](ws::CState* s) { return !s->IsReady() || s->GetTextValue() != text; });
        PushText(uuid, text);
    }
    // Waits until every state pushed since the last call has been processed
    // by each of the `listeners` started accessories bound to its control,
    // then lets the loop finish.
    void Settle(int listeners = 1) {
        expectedCalls += int(changed.size()) * listeners;
        changed.clear();
        SettlePosts(expectedCalls);
    }
    // A write as the server makes it; the callback's answer.
    template <typename C, typename V>
    HAPError Write(C* characteristic, V value) {
        return HomeKitWrite(*loop, characteristic, value, session0.get());
    }
    // Keeps, lists and starts it; the values its control has already are
    // processed (one post per ready state) before this returns. Values pushed
    // before are covered by that.
    template <typename A>
    A* Started(std::unique_ptr<A> accessory) {
        A* a = Keep(std::move(accessory));
        std::vector<ws::CState*> states;
        if (ws::CControl* c = a->Control()) c->GetStates(states);
        int ready = 0;
        for (ws::CState* s : states) ready += s && s->IsReady();
        a->Start();
        changed.clear();
        expectedCalls += ready;
        SettlePosts(expectedCalls);
        return a;
    }
    // The accessory as the stored list gives it back: unbound, in the
    // directory instead of `original`, which is deleted (one aid, one
    // accessory).
    template <typename A>
    A* StoredInstead(A* original) {
        picojson::object json;
        original->GetJson(json);
        Drop(original);
        return Keep(BuildAccessory<A>(json));
    }
    // Identify steps 1 to 9 run on the loop one after the other, step 1's
    // result handed to the later ones as the timer does; the commands they
    // queued, each as "<step> <command>". With `saved`, step 1's result.
    std::vector<std::string> IdentifyCommands(zk::homekit::CAccessoryBase* accessory,
                                              int32_t* saved = nullptr) {
        std::vector<std::string> sent;
        int32_t first = 0;
        for (uint8_t step = 1; step <= zk::homekit::CAccessoryBase::kIdentifySteps; ++step) {
            OnLoop([&] {
                int32_t r = accessory->PerformIdentify(step, first);
                if (step == 1) first = r;
            });
            for (const auto& c : Commands()) sent.push_back(std::to_string(step) + " " + c);
        }
        if (saved) *saved = first;
        return sent;
    }
    // Runs fn on the loop (processState, identify steps and the like).
    void OnLoop(const std::function<void()>& fn) { loop->RunOnLoop(fn); }

private:
    template <typename Changes>
    void Note(const std::string& uuid, Changes changes) {
        ws::CState* s = session->GetState(uuid);
        if (s && changes(s)) changed.insert(uuid);
    }

    std::set<std::string> changed;
    int expectedCalls = 0;
};

}  // namespace hk::test
