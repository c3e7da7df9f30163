// The value logic of characteristics: the window after a HomeKit write, the
// value last sent per HomeKit controller, which sessions a change is raised
// on and when, the callbacks, and what happens at destruction.
#include <atomic>

#include "homekit/characteristics/BoolCharacteristic.h"
#include "homekit/characteristics/CharacteristicCallbacks.h"
#include "homekit/characteristics/FloatCharacteristic.h"
#include "homekit/characteristics/IntCharacteristic.h"
#include "homekit/characteristics/SentValueIndex.h"
#include "homekit/characteristics/StringCharacteristic.h"
#include "homekit/characteristics/UInt8Characteristic.h"
#include "tests/homekit/ModelUnitFixture.h"

using namespace zk::homekit;
using hk::test::Clock;
using hk::test::HoldingService;
using hk::test::milliseconds;
using hk::test::RaiseRecorder;
using hk::test::WaitUntil;

namespace {

// A HomeKit write through the format's write callback, with the records the
// server would pass.
template <typename Record, typename Request, typename C, typename T>
HAPError WriteThrough(C* c, T value, HAPSession* session) {
    // The record comes back without its format's type, so the caller has to name the Record and
    // Request that belong to the characteristic's class; the cast itself checks nothing. The
    // characteristic must already sit in a service with an accessory, because both are
    // dereferenced for the request.
    auto* record = reinterpret_cast<const Record*>(c->GetHAPCharacteristic());
    const CServiceBase* service = c->GetParentService();
    Request request{kHAPTransportType_IP, session, record, service->GetHAPService(),
                    service->GetParentAccessory()->GetHAPAccessory()};
    // Server and context are passed as null, so the write takes effect through the request alone.
    return record->callbacks.handleWrite(nullptr, &request, value, nullptr);
}
// Ties the characteristic's class to its matching record and request types, so a test cannot pair
// them wrongly. The UInt8 overload does the same.
HAPError Write(CBoolCharacteristic* c, bool v, HAPSession* s) {
    return WriteThrough<HAPBoolCharacteristic, HAPBoolCharacteristicWriteRequest>(c, v, s);
}
HAPError Write(CUInt8Characteristic* c, uint8_t v, HAPSession* s) {
    return WriteThrough<HAPUInt8Characteristic, HAPUInt8CharacteristicWriteRequest>(c, v, s);
}

// Returns a raw pointer that the tests pass to Stored and do not delete themselves; it goes away
// with its accessory. The value starts as false.
CBoolCharacteristic* NewOn() { return new CBoolCharacteristic("On", &kHAPCharacteristicType_On, 67); }

// The tests rely on the fixture's sessions: A1 and A2 belong to one controller, B to another.
// Last-sent values are kept per controller, so what A1 learns counts for A2 too.
class CharacteristicEvents : public hk::test::ModelUnitTest {};

// Follows one write from A1 through its whole window: B hears true at once, a contrary update is
// stored but hidden, and the window's end hands the change to the scheduler.
TEST_F(CharacteristicEvents, AWriteReachesTheOtherControllersAtOnceAndItsEchoWaitsForTheWindowEnd) {
    constexpr auto kWindow = milliseconds(500);
    CBoolCharacteristic* on = Stored(NewOn());
    on->SetAntiGhostMilliseconds(static_cast<int32_t>(kWindow.count()));
    Connect({A1.get(), B.get()});
    SetPaired(true);

    Clock::time_point written;  // taken before the write: the window ends no earlier than written + kWindow
    OnLoop([&] {
        written = Clock::now();
        EXPECT_EQ(Write(on, true, A1.get()), kHAPError_None);
    });
    // The raise happened inside the write callback, on the loop's own thread, so it can be checked
    // without waiting.
    auto raises = recorder->Raises();
    ASSERT_EQ(raises.size(), 1u);
    EXPECT_EQ(raises[0].kind, RaiseRecorder::Kind::EventOnSession);
    EXPECT_EQ(raises[0].session, B.get()) << "the writer's controller already knows its value";
    EXPECT_EQ(raises[0].thread, loop->ThreadId());
    EXPECT_TRUE(on->readValue());
    // This read also records true as the value last sent to B. The later change to false therefore
    // has to reach B again.
    auto delivered = recorder->DeliverPending(*loop);  // B reads the event's value
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].value, "true");

    // The controller echoes the old value 20% into the window.
    std::this_thread::sleep_until(written + kWindow / 5);
    // The update returns true because the stored value does change, even though reads keep
    // reporting the written one. The change goes to the notification sink and is not raised
    // directly.
    OnLoop([&] { EXPECT_TRUE(on->updateValue(false, true)); });
    EXPECT_EQ(sink->Adds(on).size(), 1u);
    // The value is read before the clock. If the clock is then still short of the window's end,
    // the read surely fell inside the window; on a slow machine the check is skipped instead of
    // failing.
    bool reported = on->readValue();
    if (Clock::now() < written + kWindow) {
        EXPECT_TRUE(reported) << "the window still reports the write";
    }

    // The second entry in the sink comes from the window's end, and its time stamp shows that the
    // window did not close early.
    ASSERT_TRUE(WaitUntil([&] { return sink->Adds(on).size() == 2; })) << "the window's end notifies again";
    EXPECT_GE(sink->Adds(on)[1].at, written + kWindow);
    EXPECT_FALSE(on->readValue());
    EXPECT_EQ(recorder->Raises().size(), 1u) << "later changes wait for the scheduler";

    // Plays the scheduler's part. A1 is included this time, because its controller last knew true
    // from its own write while the value is now false.
    OnLoop([&] { on->RaiseHAPNotification(); });
    delivered = recorder->DeliverPending(*loop);
    std::set<const HAPSession*> sessions;
    for (const auto& d : delivered) {
        sessions.insert(d.session);
        EXPECT_EQ(d.value, "false");
    }
    EXPECT_EQ(sessions, (std::set<const HAPSession*>{A1.get(), B.get()}));
}

// With a 500 ms window, the second write comes at about 300 ms, the contrary update at 400 and the
// read at 600. The first window would have ended at 500, the moved one lasts until about 800, so
// the read still has to give true.
TEST_F(CharacteristicEvents, ASecondWriteMovesTheWindowEnd) {
    constexpr auto kWindow = milliseconds(500);
    CBoolCharacteristic* on = Stored(NewOn());
    on->SetAntiGhostMilliseconds(static_cast<int32_t>(kWindow.count()));
    Clock::time_point first, second;  // each taken before its write
    OnLoop([&] {
        first = Clock::now();
        Write(on, true, A1.get());
    });
    std::this_thread::sleep_until(first + kWindow * 6 / 10);
    OnLoop([&] {
        second = Clock::now();
        Write(on, true, A1.get());
    });
    std::this_thread::sleep_until(first + kWindow * 8 / 10);
    OnLoop([&] { on->updateValue(false, true); });
    std::this_thread::sleep_until(first + kWindow * 12 / 10);
    bool reported = on->readValue();
    if (Clock::now() < second + kWindow) {
        EXPECT_TRUE(reported) << "past the first window's end, inside the second";
    }
    // The stored false becomes visible when the window closes, so the flip of the reported value
    // marks its end. The clock is read afterwards and can therefore not be too early.
    ASSERT_TRUE(WaitUntil([&] { return !on->readValue(); }));
    EXPECT_GE(Clock::now(), second + kWindow);
}

// A window end that runs while a new write moves the window (the timer runs
// it under the lock that the write's tick request waits for) must not close
// the new window.
TEST_F(CharacteristicEvents, AWindowEndBeforeTheMovedEndKeepsTheWindowOpen) {
    auto* target =
        Stored(new CUInt8Characteristic("TarPos", &kHAPCharacteristicType_TargetPosition, 83, 0, 100));
    // A minute is far longer than the test runs, so the real timer cannot end the window and the
    // call below is the sole tick.
    target->SetAntiGhostMilliseconds(60000);
    OnLoop([&] {
        Write(target, 10, A1.get());
        Write(target, 20, A1.get());
    });
    // Calls the timer's entry point by hand, as an early tick would. While the window is open it
    // has to return the milliseconds that are left, between 1 and 60000, and leave the written 20
    // in place.
    uint32_t left = target->timerFired();
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 60000u);
    EXPECT_TRUE(target->IsAntiGhostActive());
    EXPECT_EQ(target->readValue(), 20);
}

TEST_F(CharacteristicEvents, TheStoredValueAgainIsNoChange) {
    CBoolCharacteristic* on = Stored(NewOn());
    Connect({B.get()});
    SetPaired(true);
    // A new Bool characteristic already holds false, so this update changes nothing, returns false
    // and must cause neither a raise nor a call to the sink.
    OnLoop([&] { EXPECT_FALSE(on->updateValue(false, true)); });
    EXPECT_TRUE(recorder->Raises().empty());
    EXPECT_TRUE(sink->Calls().empty());
}

TEST_F(CharacteristicEvents, AControllerThatReadTheNewValueGetsNoEvent) {
    CBoolCharacteristic* on = Stored(NewOn());
    Connect({A1.get(), B.get()});
    SetPaired(true);
    {
        // While the loop is held, the posted raise cannot run, which gives the read below a sure
        // place between the update and the raise. The end of this block lets the loop go on.
        auto held = loop->HoldLoop();
        EXPECT_TRUE(on->updateValue(true, true));  // off the loop: the first raise is posted
        EXPECT_TRUE(on->readValue(A1.get()));      // A's controller reads it before the raise runs
    }
    // An empty job works as a barrier: it is queued behind the posted raise, so that raise has run
    // when the call returns.
    OnLoop([] {});
    EXPECT_EQ(RaisedSessions(), (std::set<const HAPSession*>{B.get()}));
}

// Checks both directions of the sharing: a read through A1 silences A2 as well, and dropping the
// entry through A2 makes both sessions due again.
TEST_F(CharacteristicEvents, TwoSessionsOfOneControllerShareTheirLastSentValue) {
    CBoolCharacteristic* on = Stored(NewOn());
    Connect({A1.get(), A2.get()});
    SetPaired(true);
    OnLoop([&] { on->updateValue(true, true); });
    EXPECT_EQ(RaisedSessions(), (std::set<const HAPSession*>{A1.get(), A2.get()}));
    recorder->Clear();
    on->readValue(A1.get());
    OnLoop([&] { on->RaiseHAPNotification(); });
    EXPECT_TRUE(recorder->Raises().empty()) << "A2's controller has seen the value through A1";
    // Removes the entry of the controller and not just of this session, which is why A1 is raised
    // on again below although it read the value itself.
    on->RemoveDataForSession(A2.get());
    OnLoop([&] { on->RaiseHAPNotification(); });
    EXPECT_EQ(RaisedSessions(), (std::set<const HAPSession*>{A1.get(), A2.get()}));
}

// A session's end reaches the characteristics that hold a value for its
// controller, through the index, and no others; a characteristic that goes
// leaves the index first.
TEST_F(CharacteristicEvents, ASessionsEndVisitsOnlyTheHoldersOfItsControllersValues) {
    // The index is one object for the whole process and may hold entries from elsewhere, so the
    // test notes the counts first and compares differences. Controller 1 is the one behind A1 and
    // A2, controller 2 the one behind B.
    CSentValueIndex* index = CSentValueIndex::Instance();
    const size_t heldByA = index->NumHolders(1), heldByB = index->NumHolders(2);
    CBoolCharacteristic* readByA = Stored(NewOn());
    CBoolCharacteristic* readByB = Stored(NewOn(), "Service", 6);
    CBoolCharacteristic* neverRead = Stored(NewOn(), "Service", 7);  // never visited
    // Not passed to Stored, so the test owns it and can delete it at a moment of its choosing.
    auto* gone = new CBoolCharacteristic("On", &kHAPCharacteristicType_On, 68);
    Connect({A1.get(), A2.get(), B.get()});
    OnLoop([&] {
        readByA->readValue(A1.get());
        readByA->readValue(A2.get());  // the same controller: one entry
        readByB->readValue(B.get());
        gone->readValue(B.get());
    });
    // Two reads by sessions of one controller add a single holder. For controller 2 there are two
    // holders, readByB and gone, until the delete takes one away.
    EXPECT_EQ(index->NumHolders(1), heldByA + 1);
    EXPECT_EQ(index->NumHolders(2), heldByB + 2);
    delete gone;
    EXPECT_EQ(index->NumHolders(2), heldByB + 1);
    // The stored value has not changed since these reads, so their controllers are up to date and
    // need no event.
    EXPECT_FALSE(readByA->ShouldRaiseHAPEventForSession(A1.get()));
    EXPECT_FALSE(readByB->ShouldRaiseHAPEventForSession(B.get()));
    // Nothing sent yet (it has no table of sent values): every controller hears it.
    EXPECT_TRUE(neverRead->ShouldRaiseHAPEventForSession(A1.get()));
    EXPECT_TRUE(neverRead->ShouldRaiseHAPEventForSession(B.get()));
    // This characteristic holds no entry to remove. The counts checked further down show that the
    // call leaves the index as it was.
    OnLoop([&] { neverRead->RemoveDataForSession(B.get()); });

    // A2 ends: its controller (A1's too) has to hear the value again.
    OnLoop([&] { index->RemoveDataForSession(A2.get()); });
    // Checked through A1 although A2 ended, because the lost entry was shared. The entry of B in
    // the other characteristic must survive, as the next line shows.
    EXPECT_TRUE(readByA->ShouldRaiseHAPEventForSession(A1.get()));
    EXPECT_FALSE(readByB->ShouldRaiseHAPEventForSession(B.get()));
    EXPECT_EQ(index->NumHolders(1), heldByA);
    EXPECT_EQ(index->NumHolders(2), heldByB + 1);
    OnLoop([&] { index->RemoveDataForSession(B.get()); });
    EXPECT_TRUE(readByB->ShouldRaiseHAPEventForSession(B.get()));
    EXPECT_EQ(index->NumHolders(2), heldByB);
    // A value sent again enters again.
    OnLoop([&] { readByA->readValue(A1.get()); });
    // Reading once more adds the characteristic to the index again, and it counts for A2 even
    // though A1 did the reading.
    EXPECT_EQ(index->NumHolders(1), heldByA + 1);
    EXPECT_FALSE(readByA->ShouldRaiseHAPEventForSession(A2.get()));
}

// From false to true is the first event and goes nowhere, as there is no session to raise it on.
// From true to false is the second: it reaches the sink, and the scheduler's raise then goes out
// for the whole server.
TEST_F(CharacteristicEvents, WithoutSessionsThePairedBridgeRaisesServerWideFromTheSecondEventOn) {
    CBoolCharacteristic* on = Stored(NewOn());
    SetPaired(true);
    OnLoop([&] { on->updateValue(true, true); });
    EXPECT_TRUE(recorder->Raises().empty());
    EXPECT_TRUE(sink->Calls().empty());
    OnLoop([&] { on->updateValue(false, true); });
    EXPECT_EQ(sink->Adds(on).size(), 1u);
    OnLoop([&] { on->RaiseHAPNotification(); });  // as the scheduler does
    auto raises = recorder->Raises();
    ASSERT_EQ(raises.size(), 1u);
    EXPECT_EQ(raises[0].kind, RaiseRecorder::Kind::Event);
}

// The first event stays pending through the pairing and through a raise without sessions. It is
// used up when B connects and the raise can go out on a session.
TEST_F(CharacteristicEvents, AnUnpairedBridgeWithoutSessionsKeepsTheFirstEventForLater) {
    CBoolCharacteristic* on = Stored(NewOn());
    SetPaired(false);
    OnLoop([&] { on->updateValue(true, true); });
    EXPECT_TRUE(recorder->Raises().empty());
    SetPaired(true);
    OnLoop([&] { on->RaiseHAPNotification(); });
    EXPECT_TRUE(recorder->Raises().empty()) << "still the first event: never server-wide";
    Connect({B.get()});
    OnLoop([&] { on->RaiseHAPNotification(); });
    EXPECT_EQ(RaisedSessions(), (std::set<const HAPSession*>{B.get()}));
}

TEST_F(CharacteristicEvents, AnOfflineReadFillsTheValueAnswersAnErrorAndCountsAsSent) {
    CBoolCharacteristic* on = Stored(NewOn());
    // Storing true first gives the offline read a value that differs from the false the result
    // variable starts with, so the test can tell that it was filled in.
    OnLoop([&] { on->updateValue(true, true); });  // unpaired, no session: nothing raised
    on->GetParentService()->SetDeviceOffline(true);
    Connect({A1.get(), B.get()});
    SetPaired(true);
    auto* record = reinterpret_cast<const HAPBoolCharacteristic*>(on->GetHAPCharacteristic());
    HAPBoolCharacteristicReadRequest request{kHAPTransportType_IP, A1.get(), record,
                                             on->GetParentService()->GetHAPService(),
                                             on->GetParentService()->GetParentAccessory()->GetHAPAccessory()};
    bool value = false;
    // The callback reports an error and still writes the value. Since that value also counts as
    // sent to A1's controller, the raise below reaches B alone.
    OnLoop([&] { EXPECT_EQ(HandleBoolRead(nullptr, &request, &value, nullptr), kHAPError_Unknown); });
    EXPECT_TRUE(value);
    OnLoop([&] { on->RaiseHAPNotification(); });
    EXPECT_EQ(RaisedSessions(), (std::set<const HAPSession*>{B.get()}));
}

TEST_F(CharacteristicEvents, CallbacksForAnUnknownCharacteristic) {
    lookup.reset();  // no lookup: the application answers null
    HAPAccessory accessory{};
    accessory.aid = 5;
    HAPService service{};
    service.iid = 64;
    CBoolCharacteristic b("b", &kHAPCharacteristicType_On, 1);
    CUInt8Characteristic u("u", &kHAPCharacteristicType_Active, 2, 0, 1);
    CIntCharacteristic i("i", &kHAPCharacteristicType_CurrentHorizontalTiltAngle, 3, -90, 0);
    CFloatCharacteristic f("f", &kHAPCharacteristicType_CurrentTemperature, 4);
    CStringCharacteristic s("s", &kHAPCharacteristicType_Name, 5);
    // These objects live on the stack and belong to no service, so the test itself has to prepare
    // their records before the requests point to them.
    for (CCharacteristicBase* c : std::vector<CCharacteristicBase*>{&b, &u, &i, &f, &s})
        c->PrepareHAPCharacteristic();
    // The second argument is a null pointer that carries just a type and is not dereferenced. From
    // it the lambda derives the request type, and from that type's characteristic member the
    // record type for the cast, so one lambda serves all five formats in both directions.
    auto request = [&](auto* c, auto* kind) {
        using Request = std::remove_pointer_t<decltype(kind)>;
        using Record = std::remove_const_t<std::remove_pointer_t<decltype(Request::characteristic)>>;
        return Request{kHAPTransportType_IP, A1.get(),
                       reinterpret_cast<const Record*>(c->GetHAPCharacteristic()), &service, &accessory};
    };
    // The start values are all different from what is expected after the reads, so a callback that
    // left its output untouched would be noticed.
    bool bv = true;
    uint8_t uv = 9;
    int32_t iv = 9;
    float fv = 9;
    // Room for four characters and the terminator, so a longer placeholder text must come back cut
    // to four.
    char sv[5] = "xxxx";
    auto br = request(&b, static_cast<HAPBoolCharacteristicReadRequest*>(nullptr));
    auto ur = request(&u, static_cast<HAPUInt8CharacteristicReadRequest*>(nullptr));
    auto ir = request(&i, static_cast<HAPIntCharacteristicReadRequest*>(nullptr));
    auto fr = request(&f, static_cast<HAPFloatCharacteristicReadRequest*>(nullptr));
    auto sr = request(&s, static_cast<HAPStringCharacteristicReadRequest*>(nullptr));
    EXPECT_EQ(HandleBoolRead(nullptr, &br, &bv, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleUInt8Read(nullptr, &ur, &uv, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleIntRead(nullptr, &ir, &iv, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleFloatRead(nullptr, &fr, &fv, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleStringRead(nullptr, &sr, sv, sizeof sv, nullptr), kHAPError_Unknown);
    EXPECT_FALSE(bv);
    EXPECT_EQ(uv, 0);
    EXPECT_EQ(iv, 0);
    EXPECT_EQ(fv, 0.0f);
    EXPECT_STREQ(sv, "NotP") << "cut to the capacity";

    // Cleared after the reads, so that the lines searched below stem from the writes.
    hk::test::ClearLogFile();
    auto bw = request(&b, static_cast<HAPBoolCharacteristicWriteRequest*>(nullptr));
    auto uw = request(&u, static_cast<HAPUInt8CharacteristicWriteRequest*>(nullptr));
    auto iw = request(&i, static_cast<HAPIntCharacteristicWriteRequest*>(nullptr));
    auto fw = request(&f, static_cast<HAPFloatCharacteristicWriteRequest*>(nullptr));
    auto sw = request(&s, static_cast<HAPStringCharacteristicWriteRequest*>(nullptr));
    EXPECT_EQ(HandleBoolWrite(nullptr, &bw, true, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleUInt8Write(nullptr, &uw, 1, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleIntWrite(nullptr, &iw, -1, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleFloatWrite(nullptr, &fw, 1.5f, nullptr), kHAPError_Unknown);
    EXPECT_EQ(HandleStringWrite(nullptr, &sw, "x", nullptr), kHAPError_Unknown);
    std::string log = hk::test::ReadLogFile();
    for (std::string tag : {"CBoolCharacteristic", "CUInt8Characteristic", "CIntCharacteristic",
                            "CFloatCharacteristic", "CStringCharacteristic"}) {
        tag = tag.substr(0, 20);  // the log writer's tag field holds 20 characters
        std::string line;
        // Walks through the log line by line and keeps the last line that holds the tag after a
        // space. A last line without a newline also works: the count is then very large, and
        // substr stops at the end of the text.
        for (size_t pos = 0; pos < log.size();) {
            size_t end = log.find('\n', pos);
            std::string l = log.substr(pos, end - pos);
            if (l.find(" " + tag) != std::string::npos) line = l;
            pos = end == std::string::npos ? log.size() : end + 1;
        }
        EXPECT_NE(line.find("WRITE Error: Accessory ID: 5 - ServiceIID: 64"), std::string::npos)
            << tag << "\n"
            << log;
    }
}

TEST(CharacteristicLogName, ServiceCutFirstThenTheOwnNameAtMost21Characters) {
    struct Case {
        const char* service;
        const char* own;
        const char* expected;
    };
    // In the first case the service is cut to 10 characters and the slash leaves 10 of 21 for the
    // own name. In the case with Wohnzimme a cut at 10 bytes would split the two-byte ü, so the
    // service ends at 9 and the own name gains one, giving 11. A null service stands for a
    // characteristic without a parent.
    const Case cases[] = {
        {"Ventilation Living Room", "RotationSpd", "Ventilatio/RotationSp"},
        {"Light", "On", "Light/On"},
        {"Ventilation Living Room", "TargetHorizontalTiltAngle", "Ventilatio/TargetHori"},
        {"Fan", "TargetHorizontalTiltAngle", "Fan/TargetHorizontalT"},
        {nullptr, "CurrHorTiltAngle", "(?)/CurrHorTiltAngle"},
        {nullptr, "TargetHorizontalTiltAngle", "(?)/TargetHorizontalT"},
        // Cuts fall on whole UTF-8 characters: each "ü" here straddles a cut.
        {"Wohnzimmeür Süd", "RotationSpeed", "Wohnzimme/RotationSpe"},
        {"Fan", "Sollwertanzeige1ü", "Fan/Sollwertanzeige1"},
    };
    for (const Case& c : cases) {
        auto* ch = new CBoolCharacteristic(c.own, &kHAPCharacteristicType_On, 1);
        // Without a service nobody else owns the characteristic, so this branch deletes it itself.
        if (!c.service) {
            EXPECT_EQ(ch->GetLogName(), c.expected);
            delete ch;
            continue;
        }
        HoldingService service(c.service, 64, {ch});
        // Has to come before the name is asked for, since the service part of the expected text is
        // known once the service has taken in its characteristic.
        service.InitializeService();
        EXPECT_EQ(ch->GetLogName(), c.expected) << c.service << " / " << c.own;
    }
}

// A raise has to happen on the loop's thread, so an update from elsewhere posts it. The second
// half shows that the post does not touch a characteristic deleted in the meantime.
TEST_F(CharacteristicEvents, AFirstChangeOffTheLoopIsRaisedOnTheLoopUnlessTheCharacteristicIsGone) {
    Connect({B.get()});
    SetPaired(true);
    CBoolCharacteristic* on = Stored(NewOn());
    EXPECT_TRUE(on->updateValue(true, true));  // this test's thread
    ASSERT_TRUE(WaitUntil([&] { return recorder->Raises().size() == 1; }));
    EXPECT_EQ(recorder->Raises()[0].thread, loop->ThreadId());
    EXPECT_EQ(recorder->Raises()[0].session, B.get());

    recorder->Clear();
    CBoolCharacteristic* doomed = Stored(NewOn(), "Other", 6);
    {
        auto held = loop->HoldLoop();
        EXPECT_TRUE(doomed->updateValue(true, true));  // posted behind the latch
        // The accessory leaves the lookup before it is destroyed, so that the lookup does not hold
        // a pointer to a dead object when the posted raise runs.
        lookup->RemoveAccessory(accessories.back().get());
        accessories.pop_back();  // deleted before the post runs
    }
    OnLoop([] {});
    EXPECT_TRUE(recorder->Raises().empty());
}

TEST_F(CharacteristicEvents, ACharacteristicDeletedWithItsWindowOpenIsNeverCalledAgain) {
    // Static because a local class cannot use the automatic variables of the function around it,
    // and because the counter has to outlive the object whose late calls it would count.
    static std::atomic<int> fired{0};
    struct Counting : CBoolCharacteristic {
        Counting() : CBoolCharacteristic("On", &kHAPCharacteristicType_On, 67) {}
        uint32_t timerFired() override {
            fired++;
            return CBoolCharacteristic::timerFired();
        }
    };
    auto* c = Stored(new Counting());
    c->SetAntiGhostMilliseconds(100);
    OnLoop([&] { Write(c, true, A1.get()); });
    ASSERT_TRUE(c->IsAntiGhostActive());
    lookup->RemoveAccessory(accessories.back().get());
    accessories.pop_back();
    // Four times the window's length, so a timer entry left behind would have fired by now.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(fired.load(), 0);
    // The characteristic has to take itself out of the sink when it is destroyed, or a pending
    // notification could still refer to it.
    EXPECT_FALSE(sink->Removes(c).empty());
}

// The recorder probes the mutex during each raise. The test goes through both ways of raising, on
// a session and for the whole server, because the lock has to be free in both.
TEST_F(CharacteristicEvents, TheLastSentMutexIsFreeWhileTheHAPLayerRaises) {
    recorder->EnableLockProbe(true);
    CBoolCharacteristic* on = Stored(NewOn());
    Connect({B.get()});
    SetPaired(true);
    OnLoop([&] { on->updateValue(true, true); });  // on the session
    // With no sessions left, the next change takes the server-wide way. The first event was
    // already used up on B, so this one is not held back.
    Connect({});
    OnLoop([&] {
        on->updateValue(false, true);
        on->RaiseHAPNotification();  // server-wide
    });
    auto raises = recorder->Raises();
    ASSERT_EQ(raises.size(), 2u);
    EXPECT_EQ(raises[0].kind, RaiseRecorder::Kind::EventOnSession);
    EXPECT_EQ(raises[1].kind, RaiseRecorder::Kind::Event);
    for (const auto& r : raises) EXPECT_TRUE(r.lockFree);
}

}  // namespace
