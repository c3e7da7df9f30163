// The setup page's HTML form around the QR code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ProvisioningSupport.h"
#include "homekit/SetupPage.h"

namespace {

using qrcodegen::QrCode;
using zk::homekit::toHtmlString;

// All 20 characters belong to the QR alphanumeric set (capitals, digits and the signs - : /), so
// they fit a version 1 code of 21 modules a side. A lower-case letter would force byte mode, which
// holds only 17 bytes in version 1 at LOW, and the sizes expected below would change.
const char kPayload[] = "X-HM://0024BRZUU7OSX";

TEST(SetupPageHtml, KnownCode) {
    const QrCode qr = QrCode::encodeText(kPayload, QrCode::Ecc::LOW);
    ASSERT_EQ(qr.getSize(), 21);  // version 1
    const std::string text =
        std::string(kPayload) + "<br>Please start Home App and add device!<br>518-08-582";
    const std::string html = toHtmlString(qr, text, 240, 2);

    // The view box is 21 + 2 * 2 = 25 modules wide, and the dark modules (0,0) and (1,0) land at
    // 2,2 and 3,2 once the border is added.
    const std::string head =
        "<!DOCTYPE html>\n<html>\n<head>\n<title>Homekit</title>\n</head>\n<body>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"240\" height=\"240\" "
        "viewBox=\"0 0 25 25\" stroke=\"none\">\n"
        "\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n"
        "\t<path d=\"M2,2h1v1h-1z M3,2h1v1h-1z";
    EXPECT_EQ(html.substr(0, head.size()), head);
    const std::string tail = "\" fill=\"#000000\"/>\n</svg>\n<br>\n" + text + "\n</body>\n";
    // Stops here on a short page, where the unsigned subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(html.size(), tail.size());
    EXPECT_EQ(html.substr(html.size() - tail.size()), tail);

    // One path step per dark module, each shifted by the border.
    size_t dark = 0;
    for (int y = 0; y < qr.getSize(); y++)
        for (int x = 0; x < qr.getSize(); x++) dark += qr.getModule(x, y);
    size_t steps = 0;
    // Moving p on by one after a hit keeps find from returning the same step for ever.
    for (size_t p = 0; (p = html.find("h1v1h-1z", p)) != std::string::npos; ++p) ++steps;
    EXPECT_EQ(steps, dark);
    EXPECT_NE(html.find(" M22,22h1v1h-1z"), std::string::npos);  // the last finder's corner (20,20)
    EXPECT_EQ(html.find("</html>"), std::string::npos);

    EXPECT_NE(qr.toSvgString(4).find("viewBox=\"0 0 29 29\""), std::string::npos);
}

TEST(SetupPageHtml, BordersThatThrowAsTheLibrary) {
    const QrCode qr = QrCode::encodeText(kPayload, QrCode::Ecc::LOW);
    struct Case {
        int border;
        bool domain;
        const char* what;
    };
    // Doubling 1 << 30 already passes INT_MAX, whereas 1073741823 doubles to 2147483646 and only
    // the added 21 goes over, so the cases cover both the product and the sum.
    const Case cases[] = {
        {-1, true, "Border must be non-negative"},
        {1 << 30, false, "Border too large"},
        {1073741823, false, "Border too large"},  // 21 + 2 * border overflows
        {INT_MAX, false, "Border too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.border);
        try {
            toHtmlString(qr, "t", 240, c.border);
            ADD_FAILURE() << "no exception";
        } catch (const std::domain_error& e) {
            EXPECT_TRUE(c.domain);
            EXPECT_STREQ(e.what(), c.what);
        } catch (const std::overflow_error& e) {
            EXPECT_FALSE(c.domain);
            EXPECT_STREQ(e.what(), c.what);
        }
        // The library's own rendering agrees.
        EXPECT_ANY_THROW(qr.toSvgString(c.border));
    }
    // The largest border that fits is 1073741813, because 21 + 2 * 1073741813 is exactly INT_MAX.
    EXPECT_NO_THROW(toHtmlString(qr, "t", 240, (INT_MAX - 21) / 2));
}

class SetupPageFile : public hk::test::ProvisioningTest {};

TEST_F(SetupPageFile, ABorderThatThrowsIsAFailedWrite) {
    HAPSetupCode code{};
    std::strcpy(code.stringValue, "518-08-582");
    HAPSetupPayload payload{};
    std::strcpy(payload.stringValue, kPayload);
    // Each layout holds one bad border, and neither file may exist afterwards, although the other
    // border is usable.
    for (auto layout : {zk::homekit::CHomeKitApp::xSetupPageLayout_t{240, -1, 4},
                        zk::homekit::CHomeKitApp::xSetupPageLayout_t{240, 2, 1 << 30}}) {
        app->SetSetupPageLayout(layout);
        // Starts as true so that a call that throws, and therefore assigns nothing, also fails the
        // check below.
        bool written = true;
        EXPECT_NO_THROW(written = app->WriteSetupCodeFile(&payload, &code));
        EXPECT_FALSE(written);
        EXPECT_EQ(access(hk::test::PageFile("homekit.html").c_str(), F_OK), -1);
        EXPECT_EQ(access(hk::test::PageFile("homekit.svg").c_str(), F_OK), -1);
    }
    // The failed attempts must not block a later write, and the default layout must give size 240
    // and border 2 in the HTML page.
    app->SetSetupPageLayout({});
    EXPECT_TRUE(app->WriteSetupCodeFile(&payload, &code));
    EXPECT_EQ(hk::test::ReadWholeFile(hk::test::PageFile("homekit.html")),
              toHtmlString(QrCode::encodeText(kPayload, QrCode::Ecc::LOW),
                           std::string(kPayload) + "<br>Please start Home App and add device!<br>518-08-582",
                           240, 2));
}

}  // namespace
