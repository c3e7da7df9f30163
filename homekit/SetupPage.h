#pragma once
// The setup page's HTML around the QR code. A free function: the library's
// QrCode class is final.
#include <qrcodegen.hpp>
#include <string>

namespace zk::homekit {

// An HTML page with the QR code as an inline SVG of `pixelSize` pixels with a
// `border` of light modules, followed by `text` as it is. Throws as the
// library's own SVG rendering does: std::domain_error for a negative border,
// std::overflow_error for one too large.
std::string toHtmlString(const qrcodegen::QrCode& qr, const std::string& text, int pixelSize, int border);

}  // namespace zk::homekit
