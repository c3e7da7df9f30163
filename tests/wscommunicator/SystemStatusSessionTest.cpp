// The message center against the fake controller: "getEntries" on the wire
// and the answer back to the control it names.
#include <gtest/gtest.h>

#include <memory>

#include "support/WsFakeControllerGlue.h"
#include "support/WsSystemStatusHarness.h"
#include "wscommunicator/QbWebsocketCommunicator.h"

using namespace hk::test;
using namespace std::chrono_literals;
namespace ws = zk::wscommunicator;

namespace {
// Each uuid has to equal the one the fake controller uses, because the test finds the control,
// filters the commands and pushes the value by these texts.
const char kSwitch[] = "1a2b0003-0012-0103-00ff00ff00000012";
const char kStatus[] = "1a2b0005-0039-0105-00ff00ff00000039";
const char kChanged[] = "1a2b0004-003a-0104-00ff00ff0000003a";
}  // namespace

// The base fixture supplies `fake`, and each test creates its own session against the port of that
// fake. `log` is declared before `recorder`, which holds a reference to it and so must be
// destroyed first.
class WsSystemStatusSessionTest : public WsFakeControllerTest {
protected:
    // A failed ASSERT can end the test before the session or the control exists, so both are
    // checked. The recorder leaves while its control still lives, and the session ends before the
    // base fixture tears down.
    void TearDown() override {
        if (session) {
            if (ws::CControl* c = session->GetControl(kSwitch)) c->RemoveListener(&recorder);
            session.reset();
        }
        WsFakeControllerTest::TearDown();
    }
    // Counts by the full command text over everything the fake has recorded, so the number is a
    // running total: 1 after the start, 2 after the next change.
    size_t Requests() {
        size_t n = 0;
        for (auto& c : fake.Commands()) n += c.text == std::string("jdev/sps/io/") + kStatus + "/getEntries";
        return n;
    }

    std::unique_ptr<ws::CQbWebsocketCommunicator> session;
    CEventLog log;
    CEntriesRecorder recorder{log};
};

TEST_F(WsSystemStatusSessionTest, EntriesFollowTheControllerList) {
    fake.SetEntries(std::string(R"([{"eventId":1016,"affectedUuids":[")") + kSwitch +
                    R"("],"isHistoric":false}])");
    session = std::make_unique<ws::CQbWebsocketCommunicator>("admin", "tok", fake.Port());
    session->SetTimings(FastSessionTimings());
    session->Start();
    ASSERT_TRUE(WaitUntil([&] { return session->IsReady(); }, 10000ms));
    ws::CControl* sw = session->GetControl(kSwitch);
    ASSERT_NE(sw, nullptr);
    sw->AddListener(&recorder);
    const std::string one = std::string("status ") + sw->Name() + " [1016a]";
    const std::string none = std::string("status ") + sw->Name() + " []";
    // The answer may come before or after the registration.
    ASSERT_TRUE(WaitUntil([&] { return log.Count(one) == 1; }));
    EXPECT_EQ(Requests(), 1u);

    // An empty list at the registration counts for nothing here.
    const size_t before = log.Count(none);
    // A registration that beat the answer has already logged one empty list, so `before` may be 0
    // or 1 and only the increase is checked. The new list is set before the push, because the push
    // triggers the request that fetches it.
    fake.SetEntries("[]");
    ASSERT_TRUE(fake.PushValue(kChanged, 5));
    ASSERT_TRUE(WaitUntil([&] { return Requests() == 2 && log.Count(none) == before + 1; }));
    std::this_thread::sleep_for(50ms);  // nothing more arrives
    EXPECT_EQ(log.Count(none), before + 1);
    EXPECT_EQ(log.Count(one), 1u);
}
