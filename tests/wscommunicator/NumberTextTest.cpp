// Numbers in command texts do not follow the process locale.
#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/WsControlHarness.h"
#include "wscommunicator/IRoomControl.h"
#include "wscommunicator/NumberText.h"

using namespace hk::test;
namespace ws = zk::wscommunicator;

// glibc's newlocale keeps the LOCPATH list it builds (not ours to free);
// LeakSanitizer builds of this binary pass over it.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {
// 400 characters are enough for the largest double, which has 309 digits before the point. The
// decimal sign follows the thread's locale, so this serves as the reference and as proof that a
// locale is in force.
std::string Printf2(double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Switches this thread's LC_NUMERIC and back.
class CThreadLocale {
public:
    // If the named locale cannot be loaded, made is 0, nothing is switched, and Ok returns false.
    explicit CThreadLocale(const char* name) : made(newlocale(LC_NUMERIC_MASK, name, locale_t(0))) {
        if (made) previous = uselocale(made);
    }
    ~CThreadLocale() {
        if (!made) return;
        // The order matters: a locale must not be freed while the thread still uses it.
        uselocale(previous);
        freelocale(made);
    }
    bool Ok() const { return made != locale_t(0); }

private:
    locale_t made;
    locale_t previous = locale_t(0);
};
}  // namespace

TEST(WsNumberText, MatchesPrintfInTheCLocale) {
    // Rounding to zero keeps the sign, as printf does: -0.001 gives -0.00.
    for (double v : {21.456, 22.5, -0.001, 0.0, -5.5, 0.005, 1e12, -123456.789, 99.995})
        EXPECT_EQ(ws::TwoDecimalsText(v), Printf2(v)) << v;
    // The fixed seed repeats the same 20000 floats, with sizes from 1e-12 to 1e12.
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> magnitude(-12, 12);
    std::bernoulli_distribution negative;
    for (int i = 0; i < 20000; ++i) {
        float f = float(std::pow(10.0, magnitude(random)) * (negative(random) ? -1 : 1));
        ASSERT_EQ(ws::TwoDecimalsText(f), Printf2(f)) << f;
    }
    EXPECT_EQ(ws::IntText(-2147483648LL), "-2147483648");
    EXPECT_EQ(ws::IntText(0), "0");
    // NaN gives an empty text, where printf would write a word.
    EXPECT_EQ(ws::TwoDecimalsText(std::nan("")), "");
}

class WsNumberTextLocaleTest : public WsControlTest {};

TEST_F(WsNumberTextLocaleTest, CommaLocaleDoesNotReachTheCommand) {
    const char* path = std::getenv("LOCPATH");
    CThreadLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.Ok()) << "the de_DE.UTF-8 locale could not be loaded (LOCPATH="
                             << (path ? path : "unset")
                             << "); the build makes it with localedef from the Debian package 'locales'";
    ASSERT_EQ(Printf2(21.456), "21,46");  // the locale is really in force
    zk::tools::CStructureBuilder b = NewStructure();
    AddControl(b, U(46, 1), "Climate", "IRoomControllerV2");
    Load(b.Build());
    // Drops what loading has sent, so that the command below stands alone.
    Commands();
    // The value must come out rounded and with a point, although printf writes a comma in this
    // thread.
    Get<ws::CIRoomControl>(U(46, 1))->SetComfortTempHeating(21.456f);
    EXPECT_EQ(Commands(), std::vector<std::string>{Cmd(U(46, 1), "setComfortTemperature/21.46")});
}
