/*
 * Builds the page as one string, drawing the dark modules as unit squares of a single SVG path on
 * a white background.
 */
#include "homekit/SetupPage.h"

#include <climits>
#include <stdexcept>

namespace zk::homekit {

std::string toHtmlString(const qrcodegen::QrCode& qr, const std::string& text, int pixelSize, int border) {
    if (border < 0) throw std::domain_error("Border must be non-negative");
    // The first test must come first: it keeps border * 2 in the second from overflowing.
    if (border > INT_MAX / 2 || border * 2 > INT_MAX - qr.getSize())
        throw std::overflow_error("Border too large");
    const int size = qr.getSize();
    // In modules, not pixels: size 25 with border 4 gives a 33 by 33 view box, which the SVG
    // scales to pixelSize.
    const std::string n = std::to_string(size + border * 2);
    const std::string px = std::to_string(pixelSize);
    std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<title>Homekit</title>\n</head>\n<body>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + px + "\" height=\"" + px +
           "\" viewBox=\"0 0 " + n + " " + n + "\" stroke=\"none\">\n";
    out += "\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n";
    out += "\t<path d=\"";
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            if (!qr.getModule(x, y)) continue;
            // The module at 0,0 belongs to a finder pattern and is dark, so it starts the path and
            // needs no separator.
            if (x != 0 || y != 0) out += " ";
            out += "M" + std::to_string(x + border) + "," + std::to_string(y + border) + "h1v1h-1z";
        }
    }
    out += "\" fill=\"#000000\"/>\n";
    out += "</svg>\n<br>\n" + text + "\n</body>\n";
    return out;
}

}  // namespace zk::homekit
