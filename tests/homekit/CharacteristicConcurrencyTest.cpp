// Characteristics under the threads they live with: the run loop writes,
// updates and reads while windows end on the timer thread and another thread
// updates too. Run under ThreadSanitizer in CI (scripts/ci.d/model-tsan.sh).
#include <atomic>
#include <string>
#include <thread>

#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/StringCharacteristic.h"
#include "tests/homekit/ModelUnitFixture.h"

using namespace zk::homekit;
using hk::test::milliseconds;

namespace {

class CharacteristicThreads : public hk::test::ModelUnitTest {};

// Apart from the last check, the test compares no values, as the outcome depends on the
// interleaving. Its worth lies in the accesses it provokes for the race detector.
TEST_F(CharacteristicThreads, LoopTimerAndAnotherThreadShareFloatAndStringCharacteristics) {
    auto* number =
        Stored(new CFloatCharacteristic("CurrTemp", &kHAPCharacteristicType_CurrentTemperature, 148));
    auto* text = Stored(new CStringCharacteristic("Label", &kHAPCharacteristicType_Name, 23), "Texts", 6);
    // One millisecond lets windows end on the timer thread while the 300 rounds are still writing,
    // which a normal length would rarely do.
    number->SetAntiGhostMilliseconds(1);
    text->SetAntiGhostMilliseconds(1);
    Connect({A1.get(), B.get()});
    SetPaired(true);

    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (int i = 0; !stop.load(); i++) {
            number->updateValue(static_cast<float>(i % 50), true);
            // The literal is split after the escape because a hex escape takes in all hex digits
            // that follow, and the c of the next part is one.
            text->updateValue(i % 2 ? "K\xC3\xBC"
                                      "che"
                                    : "Bad",
                              true);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 300; round++) {
        OnLoop([&] {
            number->writeValue(static_cast<float>(round % 40), A1.get());
            text->writeValue("Wohnzimmer " + std::to_string(round), A1.get());
            number->updateValue(static_cast<float>(round % 30), true);
            text->updateValue("Flur", true);
            number->readValue(B.get());
            text->readValue(B.get());
            number->RaiseHAPNotification();
            text->RaiseHAPNotification();
        });
        // Runs in rounds 0, 50 and so on up to 250, so delivered events join the reads now and
        // then.
        if (round % 50 == 0) recorder->DeliverPending(*loop);
        std::this_thread::sleep_for(milliseconds(1));
    }
    // The flag must be set before the join, or the join would wait forever. The join in turn must
    // come before the locals that the thread refers to go away.
    stop.store(true);
    other.join();
    // The last windows end.
    EXPECT_TRUE(
        hk::test::WaitUntil([&] { return !number->IsAntiGhostActive() && !text->IsAntiGhostActive(); }));
}

}  // namespace
