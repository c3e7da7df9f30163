#pragma once
// Plain records that cross the host link's two interfaces.
#include <atomic>
#include <cfloat>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zk::plugin {

struct xWebserviceRequest_t {
    uint32_t id = 0;
    std::string cmd;  // lower case
    std::string user;
    std::string post;
    bool isExtern = false;  // the request's "extern" flag
};

struct xWebserviceAnswer_t {
    int32_t code = 404;
    std::string value;
};

struct xApiAccess_t {
    std::string user;
    std::string token;
    uint32_t httpPort = 0;
    uint32_t httpsPort = 0;
};

struct xErrorInfo_t {
    uint32_t errorId = 0;
    std::string errorCode;
    std::string errorDesc;
};

enum eChildType : int32_t {
    eChildTypeDigitalOut = 0,
    eChildTypeDigitalIn = 1,
    eChildTypeAnalogOut = 2,
    eChildTypeAnalogIn = 3,
    eChildTypeTextIn = 4,
    eChildTypeTextOut = 5,
    eChildTypeOnline = 6,
    eChildTypePluginDevice = 7,
};

// The wire text of a child kind; "" for any value outside the table.
const char* ChildTypeToString(eChildType type);

struct xChild_t {
    std::string name;
    std::string desc;
    std::string descLong;
    std::string devType;
    std::string learnErrorReason;
    eChildType type{};
    std::string id;
    std::string unit;
    // The smallest positive normalized double, as the host expects; not -DBL_MAX.
    double rangeMin = DBL_MIN;
    double rangeMax = DBL_MAX;
    double stepSize = 0.001;
    uint32_t connectType = 0;
    int32_t defaultCat = 0;
    int32_t defaultRoom = 0;
    bool needRoom = true;
    bool needCategory = true;
    std::vector<xChild_t> childs;
};

struct xSystemMessage_t {
    struct xAction_t {
        uint32_t id = 0;  // sent with 100000 added
        std::string title;
        std::string link;
        uint32_t userLevel = 2;
    };

    std::string title;
    std::string desc;
    std::string descAppAdmin;
    std::string descConfigAdmin;
    std::string helpLink;
    std::string helpLinkAppAdmin;
    std::string helpLinkConfigAdmin;
    bool helpLinkHint = false;
    uint32_t severity = 0;
    uint32_t userLevel = 0;
    int32_t visibility = 0;
    uint32_t timeToLive = 0;
    bool hasNotifications = false;
    int32_t notifications = 0;
    bool defaultPartner = false;
    bool defaultOkay = false;
    bool defaultSoftConfirm = false;
    std::vector<xAction_t> actions;
};

// Records of the cloud OAuth client.
struct xOAuthInfo_t {
    std::string tokenFile;
    std::string authorizeParams;
    std::string tokenUrl;
    std::vector<std::string> tokenHeaders;
    std::string codeGrantParams;
    std::string refreshGrantParams;
    int32_t maxAttempts = 0;
    int32_t messageId = 0;
    xSystemMessage_t loginMessage;
    uint32_t loginActionId = 0;
    std::string loginActionTitle;
    xSystemMessage_t failedMessage;
};

struct xTokenInfo_t {
    std::mutex mtx;  // guards the four fields below
    std::string access_token;
    std::string refresh_token;
    int32_t expires_in = 0;
    uint64_t token_start = 0;
};

}  // namespace zk::plugin
