#pragma once
#include <string>

#include "wscommunicator/Control.h"

namespace zk::wscommunicator {

// "InfoOnlyAnalog": a read-only value with its display format and an
// optional error flag.
//
// The format comes from the structure file and is data: it is returned as
// text and never used as a printf format. Whoever shows the value formats it
// by hand, or accepts the text only as one conversion
// "%[flags][width][.precision]" of f, e or g with no other "%" (else "%.3f").
class CInfoOnlyAnalogControl : public CControl {
public:
    CInfoOnlyAnalogControl(const std::string& uuid, const std::string& name,
                           CQbWebsocketCommunicator* communicator);
    void SetDetails(picojson::value& details) override;
    void Finalize() override;

    double StateValue() const { return ReadDouble(value); }
    bool StateError() const { return ReadBool(error); }
    // The structure gives an "error" state, ready or not.
    bool HasErrorState() const;
    std::string GetFormat() const { return format; }

private:
    CState* value = nullptr;
    CState* error = nullptr;
    // Written only before the control is published (a reload keeps the first).
    std::string format = "%.3f";
};

}  // namespace zk::wscommunicator
