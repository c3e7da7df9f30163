// A standalone HAP bridge on the HAP layer alone, for interop tests,
// benchmarks and pairing a phone by hand.
//
//   hap-test-bridge --kv DIR [--accessories N] [--port P] [--listen ADDR] [--code XXX-XX-XXX] [--setup-id
//   XXXX]
//                   [--unverified-timeout-ms MS]
//
// Prints "setup-code ...", "setup-payload ...", "port ..." and "ready". Lines on
// stdin: "set AID IID VALUE" (raises an event), "get AID IID", "stop",
// "start [changed]", "cn", "paired", "quit". Controller writes are printed as
// "write AID IID VALUE" and raised on every other session.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hap/api/HAP.h"
#include "hap/crypto/HAPCrypto.h"
#include "hap/platform/HAPPlatformRunLoopSources.h"
#include "utils/Log.h"
#include "utils/ZkRoot.h"

namespace {

// Runs a HAP bridge whose characteristic values live in one map and which is steered by lines on
// stdin. main opens the key-value store, provisions the setup code, builds the accessory records
// and then creates and starts the server. The records point into one another, so they must stay in
// place until the server is released. Reads take their value from the map; writes store it, print
// it and raise events on the other sessions. A separate thread hands stdin lines to the run loop,
// where OnCommand handles them.
const HAPUUID kBrightness = {
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x26, 0xBB, 0x76, 0x52, 0x91}};

// Keyed by accessory aid and characteristic iid. A double holds each bool, uint8, int32 and float
// value exactly, so one map serves all the formats.
std::map<std::pair<uint64_t, uint64_t>, double> g_values;
// Sessions between OnAccept and OnInvalidate. The pointers are borrowed from the server, not
// owned.
std::set<HAPSession*> g_sessions;
HAPAccessoryServer g_server{};

void Print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// operator[] adds a missing entry as 0, so a characteristic that was never set reads as 0 or
// false. The reference lets the same function serve reads and writes.
double& Value(const HAPAccessory* a, uint64_t iid) { return g_values[{a->aid, iid}]; }

// Shared by the typed write callbacks; a template because each request has its own type with the
// same field names. The raise call carries no value, so the new one must be in the map before any
// event is raised.
template <typename Request>
void Written(const Request* request, double v) {
    Value(request->accessory, request->characteristic->iid) = v;
    std::ostringstream s;
    s << "write " << request->accessory->aid << " " << request->characteristic->iid << " " << v;
    Print(s.str());
    for (HAPSession* other : g_sessions) {
        // The writing session is left out: it already knows the value it sent.
        if (other != request->session) {
            // The generic pointer type is needed because the request carries its characteristic as
            // a typed record.
            HAPAccessoryServerRaiseEventOnSession(
                &g_server, reinterpret_cast<const HAPCharacteristic*>(request->characteristic),
                request->service, request->accessory, other);
        }
    }
}

HAPError ReadBool(HAPAccessoryServer*, const HAPBoolCharacteristicReadRequest* r, bool* v, void*) {
    *v = Value(r->accessory, r->characteristic->iid) != 0;
    return kHAPError_None;
}
// Stored as 1 or 0, so a write to a bulb prints, for instance, "write 2 51 1".
HAPError WriteBool(HAPAccessoryServer*, const HAPBoolCharacteristicWriteRequest* r, bool v, void*) {
    Written(r, v ? 1 : 0);
    return kHAPError_None;
}
// The cast drops a fraction given on stdin: after "set 4 84 42.7" this reads 42.
HAPError ReadUInt8(HAPAccessoryServer*, const HAPUInt8CharacteristicReadRequest* r, uint8_t* v, void*) {
    *v = static_cast<uint8_t>(Value(r->accessory, r->characteristic->iid));
    return kHAPError_None;
}
// Written takes a double, so the value prints as a number; a uint8_t sent to the stream would
// print as a character.
HAPError WriteUInt8(HAPAccessoryServer*, const HAPUInt8CharacteristicWriteRequest* r, uint8_t v, void*) {
    Written(r, v);
    return kHAPError_None;
}
HAPError ReadInt(HAPAccessoryServer*, const HAPIntCharacteristicReadRequest* r, int32_t* v, void*) {
    *v = static_cast<int32_t>(Value(r->accessory, r->characteristic->iid));
    return kHAPError_None;
}
HAPError WriteInt(HAPAccessoryServer*, const HAPIntCharacteristicWriteRequest* r, int32_t v, void*) {
    Written(r, v);
    return kHAPError_None;
}
HAPError ReadFloat(HAPAccessoryServer*, const HAPFloatCharacteristicReadRequest* r, float* v, void*) {
    *v = static_cast<float>(Value(r->accessory, r->characteristic->iid));
    return kHAPError_None;
}
// The stream's default six digits hide the float's rounding: 21.3f, held as about 21.299999,
// prints as 21.3.
HAPError WriteFloat(HAPAccessoryServer*, const HAPFloatCharacteristicWriteRequest* r, float v, void*) {
    Written(r, v);
    return kHAPError_None;
}
// Takes the name from the request's accessory, so one callback serves the bridge and the bridged
// accessories alike.
HAPError ReadName(HAPAccessoryServer*, const HAPStringCharacteristicReadRequest* r, char* v, size_t max,
                  void*) {
    HAPCopyUTF8Truncated(r->accessory->name, v, max);
    return kHAPError_None;
}
// Reached through record.callbacks.identify; the printed line lets a test see the request arrive.
HAPError Identify(HAPAccessoryServer*, const HAPAccessoryIdentifyRequest* r, void*) {
    Print("identify " + std::to_string(r->accessory->aid));
    return kHAPError_None;
}

// Owns the records of one accessory.
struct Accessory {
    // Characteristic lists hold raw pointers to these records. Each record has its own allocation,
    // so it stays in place when its vector grows.
    std::vector<std::unique_ptr<HAPBoolCharacteristic>> bools;
    std::vector<std::unique_ptr<HAPUInt8Characteristic>> uint8s;
    std::vector<std::unique_ptr<HAPIntCharacteristic>> ints;
    std::vector<std::unique_ptr<HAPFloatCharacteristic>> floats;
    std::vector<std::unique_ptr<HAPStringCharacteristic>> strings;
    std::vector<std::unique_ptr<HAPTLV8Characteristic>> tlvs;
    // Holds the pairing features record, which has the library's read callback instead of
    // ReadUInt8.
    std::vector<std::unique_ptr<HAPUInt8Characteristic>> uint8Builtins;
    // One list per service, each ended by nullptr. A service points at its list's data, so a list
    // must not change once it is in here.
    std::vector<std::vector<const HAPCharacteristic*>> charLists;
    std::vector<std::unique_ptr<HAPService>> services;
    // Ended by nullptr as well; record.services points at its data.
    std::vector<const HAPService*> serviceList;
    HAPAccessory record{};
    // The record keeps c_str() pointers into both, so they must not change, and the Accessory must
    // not be moved or copied, once it is built.
    std::string name, serial;

    // Fills the fields that the typed records have in common, which is why it can be one template
    // for all the formats. Units, constraints and callbacks differ by type and are left to the
    // caller.
    template <typename T>
    static void Prefix(T* c, HAPCharacteristicFormat f, uint64_t iid, const HAPUUID* type, bool r, bool w,
                       bool ev) {
        c->format = f;
        c->iid = iid;
        c->characteristicType = type;
        c->debugDescription = "test";
        c->properties.readable = r;
        c->properties.writable = w;
        c->properties.supportsEventNotification = ev;
    }
    // make_unique zeroes the record, so the write callback of a read-only characteristic stays
    // null. The result points into the record kept in bools, not to a copy.
    const HAPCharacteristic* Bool(uint64_t iid, const HAPUUID* type, bool writable, bool ev = true) {
        auto c = std::make_unique<HAPBoolCharacteristic>();
        Prefix(c.get(), kHAPCharacteristicFormat_Bool, iid, type, true, writable, ev);
        c->callbacks.handleRead = ReadBool;
        if (writable) c->callbacks.handleWrite = WriteBool;
        bools.push_back(std::move(c));
        return reinterpret_cast<const HAPCharacteristic*>(bools.back().get());
    }
    // Makes a characteristic that is readable, raises events and moves in steps of 1 between min
    // and max.
    const HAPCharacteristic* UInt8(uint64_t iid, const HAPUUID* type, bool writable, uint8_t min, uint8_t max,
                                   HAPCharacteristicUnits unit = kHAPCharacteristicUnits_None) {
        auto c = std::make_unique<HAPUInt8Characteristic>();
        Prefix(c.get(), kHAPCharacteristicFormat_UInt8, iid, type, true, writable, true);
        c->units = unit;
        c->constraints = {min, max, 1, nullptr};
        c->callbacks.handleRead = ReadUInt8;
        if (writable) c->callbacks.handleWrite = WriteUInt8;
        uint8s.push_back(std::move(c));
        return reinterpret_cast<const HAPCharacteristic*>(uint8s.back().get());
    }
    // The unit is fixed at percentage, which suits its one use, brightness. A characteristic with
    // another unit would need a parameter, as UInt8 has.
    const HAPCharacteristic* Int(uint64_t iid, const HAPUUID* type, bool writable, int32_t min, int32_t max) {
        auto c = std::make_unique<HAPIntCharacteristic>();
        Prefix(c.get(), kHAPCharacteristicFormat_Int, iid, type, true, writable, true);
        c->units = kHAPCharacteristicUnits_Percentage;
        c->constraints = {min, max, 1};
        c->callbacks.handleRead = ReadInt;
        if (writable) c->callbacks.handleWrite = WriteInt;
        ints.push_back(std::move(c));
        return reinterpret_cast<const HAPCharacteristic*>(ints.back().get());
    }
    // The unit is fixed at Celsius, since both uses are temperatures.
    const HAPCharacteristic* Float(uint64_t iid, const HAPUUID* type, bool writable, float min, float max,
                                   float step) {
        auto c = std::make_unique<HAPFloatCharacteristic>();
        Prefix(c.get(), kHAPCharacteristicFormat_Float, iid, type, true, writable, true);
        c->units = kHAPCharacteristicUnits_Celsius;
        c->constraints = {min, max, step};
        c->callbacks.handleRead = ReadFloat;
        if (writable) c->callbacks.handleWrite = WriteFloat;
        floats.push_back(std::move(c));
        return reinterpret_cast<const HAPCharacteristic*>(floats.back().get());
    }
    // Read-only and without events, so a changed string would not be announced. T takes the
    // callback's type, whether it is a library handler or ReadName.
    template <typename T>
    const HAPCharacteristic* StringRead(uint64_t iid, const HAPUUID* type, T read) {
        auto c = std::make_unique<HAPStringCharacteristic>();
        Prefix(c.get(), kHAPCharacteristicFormat_String, iid, type, true, false, false);
        c->constraints.maxLength = 64;
        c->callbacks.handleRead = read;
        strings.push_back(std::move(c));
        return reinterpret_cast<const HAPCharacteristic*>(strings.back().get());
    }
    // decltype borrows the type from the record's own field, so callers can pass the read and
    // write handlers as a plain pair in braces.
    const HAPCharacteristic* PairingTLV(uint64_t iid, const HAPUUID* type,
                                        decltype(HAPTLV8Characteristic::callbacks) callbacks) {
        auto c = std::make_unique<HAPTLV8Characteristic>();
        Prefix(c.get(), kHAPCharacteristicFormat_TLV8, iid, type, true, true, false);
        c->properties.ip.controlPoint = true;
        c->callbacks = callbacks;
        tlvs.push_back(std::move(c));
        return reinterpret_cast<const HAPCharacteristic*>(tlvs.back().get());
    }
    // Adds one service and takes over its characteristic list. The order of calls is the order in
    // which the services appear in the accessory.
    void Service(uint64_t iid, const HAPUUID* type, bool primary,
                 std::vector<const HAPCharacteristic*> chars) {
        // The end mark goes in before the service takes the data pointer; a later push could
        // reallocate the list and leave that pointer dangling.
        chars.push_back(nullptr);
        charLists.push_back(std::move(chars));
        auto s = std::make_unique<HAPService>();
        *s = HAPService{iid, type, "test", nullptr, {primary, false}, nullptr, charLists.back().data()};
        services.push_back(std::move(s));
    }

    // Builds information (iids 1 to 7), pairing (32 to 37) and one service chosen by kind. The
    // iids are constants, so stdin commands can rely on them: "set 2 52 40" sets the brightness of
    // the bulb with aid 2. Values for some iids are put in g_values here, so building an accessory
    // also touches that map.
    Accessory(uint64_t aid, const std::string& accessoryName, int kind) : name(accessoryName) {
        // Room for more lists than the three services need, so the outer vector does not
        // reallocate while services are added.
        charLists.reserve(8);
        serial = "SN-" + std::to_string(aid);
        // Built by hand because Bool would make it readable and install WriteBool. Identify is
        // write-only and goes to the library's handler.
        auto identify = std::make_unique<HAPBoolCharacteristic>();
        Prefix(identify.get(), kHAPCharacteristicFormat_Bool, 2, &kHAPCharacteristicType_Identify, false,
               true, false);
        identify->callbacks.handleWrite = HAPHandleAccessoryInformationIdentifyWrite;
        bools.push_back(std::move(identify));
        // bools.back() is still the Identify record: no other Bool is added before this list is
        // complete.
        Service(1, &kHAPServiceType_AccessoryInformation, false,
                {reinterpret_cast<const HAPCharacteristic*>(bools.back().get()),
                 StringRead(3, &kHAPCharacteristicType_Manufacturer,
                            HAPHandleAccessoryInformationManufacturerRead),
                 StringRead(4, &kHAPCharacteristicType_Model, HAPHandleAccessoryInformationModelRead),
                 StringRead(5, &kHAPCharacteristicType_Name, ReadName),
                 StringRead(6, &kHAPCharacteristicType_SerialNumber,
                            HAPHandleAccessoryInformationSerialNumberRead),
                 StringRead(7, &kHAPCharacteristicType_FirmwareRevision,
                            HAPHandleAccessoryInformationFirmwareRevisionRead)});
        // Built by hand because UInt8 would turn on events and install ReadUInt8, which would
        // answer from g_values.
        auto features = std::make_unique<HAPUInt8Characteristic>();
        Prefix(features.get(), kHAPCharacteristicFormat_UInt8, 36, &kHAPCharacteristicType_PairingFeatures,
               true, false, false);
        features->callbacks.handleRead = HAPHandlePairingPairingFeaturesRead;
        uint8Builtins.push_back(std::move(features));
        Service(32, &kHAPServiceType_Pairing, false,
                {PairingTLV(34, &kHAPCharacteristicType_PairSetup,
                            {HAPHandlePairingPairSetupRead, HAPHandlePairingPairSetupWrite}),
                 PairingTLV(35, &kHAPCharacteristicType_PairVerify,
                            {HAPHandlePairingPairVerifyRead, HAPHandlePairingPairVerifyWrite}),
                 reinterpret_cast<const HAPCharacteristic*>(uint8Builtins.back().get()),
                 PairingTLV(37, &kHAPCharacteristicType_PairingPairings,
                            {HAPHandlePairingPairingPairingsRead, HAPHandlePairingPairingPairingsWrite})});
        // main passes i % 4, so the kinds take turns: aid 2 is a bulb, 3 a switch, 4 a covering, 5
        // a thermostat, 6 a bulb again.
        switch (kind) {
            case 0:  // light bulb
                Service(48, &kHAPServiceType_LightBulb, true,
                        {Bool(51, &kHAPCharacteristicType_On, true), Int(52, &kBrightness, true, 0, 100)});
                break;
            case 1:  // switch
                Service(64, &kHAPServiceType_Switch, true, {Bool(67, &kHAPCharacteristicType_On, true)});
                break;
            case 2:  // window covering
                // A write to the target (83) does not move the current position (84). A test plays
                // the motor with "set" on 84 and 85.
                Service(80, &kHAPServiceType_WindowCovering, true,
                        {UInt8(85, &kHAPCharacteristicType_PositionState, false, 0, 2),
                         UInt8(84, &kHAPCharacteristicType_CurrentPosition, false, 0, 100,
                               kHAPCharacteristicUnits_Percentage),
                         UInt8(83, &kHAPCharacteristicType_TargetPosition, true, 0, 100,
                               kHAPCharacteristicUnits_Percentage)});
                // Needed because a missing entry would read as 0.
                g_values[{aid, 85}] = 2;
                break;
            default:  // thermostat
                Service(144, &kHAPServiceType_Thermostat, true,
                        {UInt8(146, &kHAPCharacteristicType_CurrentHeatingCoolingState, false, 0, 2),
                         UInt8(147, &kHAPCharacteristicType_TargetHeatingCoolingState, true, 0, 3),
                         Float(148, &kHAPCharacteristicType_CurrentTemperature, false, 0, 100, 0.1f),
                         Float(149, &kHAPCharacteristicType_TargetTemperature, true, 10, 38, 0.1f),
                         UInt8(150, &kHAPCharacteristicType_TemperatureDisplayUnits, true, 0, 1)});
                // Without these two, both temperatures would read 0, which for the target lies
                // below its minimum of 10.
                g_values[{aid, 148}] = 21.5;
                g_values[{aid, 149}] = 22;
                break;
        }
        // Collected after the last service was added and not changed again, so the data pointer
        // stored in the record below stays valid.
        for (auto& s : services) serviceList.push_back(s.get());
        serviceList.push_back(nullptr);
        record.aid = aid;
        // A default for bridged accessories; main replaces it, and the model, for the bridge
        // itself.
        record.category = kHAPAccessoryCategory_BridgedAccessory;
        record.name = name.c_str();
        record.manufacturer = "Test Maker";
        record.model = kind == 0 ? "Light" : kind == 1 ? "Switch" : kind == 2 ? "Covering" : "Thermostat";
        record.serialNumber = serial.c_str();
        record.firmwareVersion = "1.0.0";
        record.hardwareVersion = "1";
        record.services = serviceList.data();
        record.callbacks.identify = Identify;
    }
};

// The default address takes connections from this machine alone. Start prints the port in use,
// which matters when port is left at 0. An empty code means the stored one, or a random one on the
// first run.
struct Options {
    std::string kv;
    int accessories = 4;
    uint16_t port = 0;
    std::string listen = "127.0.0.1";
    std::string code;
    std::string setupId = "TST1";
    uint32_t unverifiedTimeoutMs = 0;
};

// Globals because g_platform keeps pointers to them and the server uses them until it is released.
HAPPlatformKeyValueStore g_store{};
HAPPlatformAccessorySetup g_setup{};
HAPPlatformTCPStreamManager g_tcp{};
HAPPlatformServiceDiscovery g_discovery{};
HAPPlatform g_platform{};
std::vector<std::unique_ptr<Accessory>> g_accessories;
// Points into the records owned by g_accessories and ends with nullptr, the form the start call
// gets.
std::vector<const HAPAccessory*> g_bridged;
std::unique_ptr<Accessory> g_bridge;

// Reads a record of exactly `size` bytes.
bool ReadRecord(uint8_t domain, uint8_t key, void* bytes, size_t size) {
    // One byte more than expected, so that a longer record shows up as a size mismatch and does
    // not pass for one that fits.
    std::vector<uint8_t> buf(size + 1);
    size_t n = 0;
    bool found = false;
    if (HAPPlatformKeyValueStoreGet(&g_store, domain, key, buf.data(), buf.size(), &n, &found) !=
            kHAPError_None ||
        !found || n != size) {
        return false;
    }
    // Copied after the checks, so the caller's record is untouched when this returns false.
    std::memcpy(bytes, buf.data(), size);
    return true;
}

// The stored setup is kept while the code stays the same: a new salt would
// also start the count of failed pair-setup attempts afresh.
bool Provision(const Options& o, std::string* code) {
    HAPSetupCode stored{};
    HAPSetupInfo info{};
    // True when both the code and its salt and verifier are stored with the exact sizes and the
    // code is well formed. One without the other cannot be reused, so it leads to fresh
    // provisioning.
    bool provisioned = ReadRecord(0x40, 0x12, &stored, sizeof stored) &&
                       HAPSetupCodeIsValid(stored.stringValue) && ReadRecord(0x40, 0x10, &info, sizeof info);
    HAPSetupCode setupCode{};
    // A code from --code comes first, then the stored one, then a random one.
    if (!o.code.empty()) {
        std::snprintf(setupCode.stringValue, sizeof setupCode.stringValue, "%s", o.code.c_str());
    } else if (provisioned) {
        setupCode = stored;
    } else {
        HAPAccessorySetupGenerateRandomSetupCode(&setupCode);
    }
    if (!HAPSetupCodeIsValid(setupCode.stringValue)) return false;
    *code = setupCode.stringValue;
    HAPSetupID id{};
    std::snprintf(id.stringValue, sizeof id.stringValue, "%s", o.setupId.c_str());
    // Written on each run, outside the check for an unchanged code, so --setup-id can change while
    // salt and verifier are kept.
    if (HAPPlatformKeyValueStoreSet(&g_store, 0x40, 0x11, &id, sizeof id) != kHAPError_None) return false;
    if (provisioned && std::strcmp(stored.stringValue, setupCode.stringValue) == 0) return true;
    HAPPlatformRandomNumberFill(info.salt, sizeof info.salt);
    // Both lengths are 10 and leave out the NUL: "Pair-Setup" has 10 characters, and so has a code
    // in the form XXX-XX-XXX, dashes included.
    HAP_srp_verifier(info.verifier, info.salt, reinterpret_cast<const uint8_t*>("Pair-Setup"), 10,
                     reinterpret_cast<const uint8_t*>(setupCode.stringValue), 10);
    return HAPPlatformKeyValueStoreSet(&g_store, 0x40, 0x10, &info, sizeof info) == kHAPError_None &&
           HAPPlatformKeyValueStoreSet(&g_store, 0x40, 0x12, &setupCode, sizeof setupCode) == kHAPError_None;
}

// The log is capped like the plugin's: past 1 MiB it becomes the archive.
void CheckLogSize() {
    const std::string& path = zk::utils::GetLogFilePath();
    struct stat st {};
    // A missing log, or one of exactly 1 MiB or less, is left alone.
    if (stat(path.c_str(), &st) != 0 || st.st_size <= 1024 * 1024) return;
    // Keeps the folder with its slash: "/a/log/x.log" gives "/a/log/hkPluginArchive.log". For a
    // path without a slash, npos + 1 is 0 and the archive lands in the current folder.
    std::string archive = path.substr(0, path.rfind('/') + 1) + "hkPluginArchive.log";
    // rename replaces an older archive, so at most one is kept. If it fails, the log is deleted
    // instead, to hold the size down; if that fails too, the old log stays in use.
    if (rename(path.c_str(), archive.c_str()) != 0 && unlink(path.c_str()) != 0) return;
    zk::homekit::CLog::Instance()->w("VERSION", "Starting new logfile, hap-test-bridge", "");
}

void OnState(HAPAccessoryServer* server, void*) {
    Print("state " + std::to_string(HAPAccessoryServerGetState(server)) + " paired " +
          (HAPAccessoryServerIsPaired(server) ? "1" : "0"));
}
void OnAccept(HAPAccessoryServer*, HAPSession* session, void*) { g_sessions.insert(session); }
// The session must leave the set here, because Written raises events on each pointer it finds
// there.
void OnInvalidate(HAPAccessoryServer*, HAPSession* session, void*) { g_sessions.erase(session); }

// Used at startup and by the "start" command. The port is asked for after the start call, and
// printed each time because it may differ after a stop.
void Start(bool changed) {
    HAPAccessoryServerStartBridge(&g_server, &g_bridge->record, g_bridged.data(), changed);
    Print("port " + std::to_string(HAPPlatformTCPStreamManagerGetListenerPort(&g_tcp)));
}

// Runs on the run loop, like the server's callbacks, so the globals need no lock. The bytes carry
// no NUL, so the string is built from the size.
void OnCommand(void* context, size_t size) {
    std::string line(static_cast<const char*>(context), size);
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "set" || cmd == "get") {
        uint64_t aid = 0, iid = 0;
        // "get" shares this parse; its missing value just leaves v at 0.
        double v = 0;
        in >> aid >> iid >> v;
        if (cmd == "get") {
            std::ostringstream s;
            s << "value " << aid << " " << iid << " " << g_values[{aid, iid}];
            Print(s.str());
            return;
        }
        // Stored before any event is raised, since the raise call carries no value. The pair is
        // stored even if no accessory has it, and then no event follows.
        g_values[{aid, iid}] = v;
        // The bridge is not in g_accessories, so it is added here to make its own characteristics
        // settable.
        std::vector<Accessory*> all = {g_bridge.get()};
        for (const auto& a : g_accessories) all.push_back(a.get());
        for (Accessory* a : all) {
            if (a->record.aid != aid) continue;
            // Both loops stop at the nullptr that ends each list, so a list without it would be
            // read past its end.
            for (const HAPService* const* sv = a->record.services; *sv; sv++) {
                for (const HAPCharacteristic* const* c = (*sv)->characteristics; *c; c++) {
                    // Not limited to one session as in Written: the change comes from stdin, so
                    // there is no writer to leave out.
                    if ((*c)->iid == iid) HAPAccessoryServerRaiseEvent(&g_server, *c, *sv, &a->record);
                }
            }
        }
        Print("ok");
    } else if (cmd == "stop") {
        // The run loop keeps going, so a later "start" can bring the server back in the same
        // process.
        HAPAccessoryServerStop(&g_server);
        Print("stopped");
    } else if (cmd == "start") {
        std::string changed;
        in >> changed;
        // Any other word, or none, counts as unchanged.
        Start(changed == "changed");
    } else if (cmd == "cn") {
        uint16_t cn = 0;
        // Read from the key-value store, not from the server object.
        HAPAccessoryServerGetCN(&g_store, &cn);
        Print("cn " + std::to_string(cn));
    } else if (cmd == "paired") {
        Print(std::string("paired ") + (HAPAccessoryServerIsPaired(&g_server) ? "1" : "0"));
    } else if (cmd == "sessions") {
        Print("sessions " + std::to_string(g_sessions.size()));
    } else if (cmd == "quit") {
        // Stopping the run loop lets HAPPlatformRunLoopRun return in main, which then releases the
        // server.
        HAPAccessoryServerStop(&g_server);
        HAPPlatformRunLoopStop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options are read as pairs of name and value. An unknown name is skipped together with its
    // value, and a last word without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--kv")
            o.kv = v;
        else if (k == "--accessories")
            o.accessories = std::atoi(v.c_str());
        else if (k == "--port")
            o.port = static_cast<uint16_t>(std::atoi(v.c_str()));
        else if (k == "--listen")
            o.listen = v;
        else if (k == "--code")
            o.code = v;
        else if (k == "--setup-id")
            o.setupId = v;
        else if (k == "--unverified-timeout-ms")
            o.unverifiedTimeoutMs = static_cast<uint32_t>(std::atol(v.c_str()));
    }
    // 149 bridged accessories and the bridge itself make 150.
    if (o.kv.empty() || o.accessories < 0 || o.accessories > 149) {
        std::fprintf(
            stderr,
            "usage: %s --kv DIR [--accessories N<=149] [--port P] [--listen ADDR] [--code C] [--setup-id ID] "
            "[--unverified-timeout-ms MS]\n",
            argv[0]);
        return 2;
    }
    // The log goes beside the key-value folder unless a root is given.
    if (!std::getenv("HKPLUGIN_ROOT")) {
        // "--kv /tmp/kv" gives "/tmp/kv-root/log". On later runs mkdir fails because the folders
        // exist, which does no harm. The variable must be set before CheckLogSize asks for the log
        // path.
        std::string root = o.kv + "-root";
        mkdir(root.c_str(), 0700);
        mkdir((root + "/log").c_str(), 0700);
        setenv("HKPLUGIN_ROOT", root.c_str(), 1);
    }
    // The last 0 keeps a value the caller has already set.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    CheckLogSize();
    // Called once above for a log left by an earlier run, and from here on by the log itself.
    zk::homekit::CLog::SetSizeCheckHook(CheckLogSize);
    HAPPlatformKeyValueStoreOptions kvo{o.kv.c_str()};
    // Comes before Provision, which reads and writes through g_store.
    HAPPlatformKeyValueStoreCreate(&g_store, &kvo);
    std::string code;
    if (!Provision(o, &code)) {
        std::fprintf(stderr, "provisioning failed\n");
        return 1;
    }
    HAPPlatformAccessorySetupOptions so{&g_store};
    HAPPlatformAccessorySetupCreate(&g_setup, &so);
    // "0.0.0.0" or "::": every address of both families.
    const bool everywhere = o.listen == "0.0.0.0" || o.listen == "::";
    // A null address stands for listening everywhere. The 64 matches numSessions below; change
    // them together.
    HAPPlatformTCPStreamManagerOptions to{everywhere ? nullptr : o.listen.c_str(), o.port, 64};
    HAPPlatformTCPStreamManagerCreate(&g_tcp, &to);
    HAPPlatformServiceDiscoveryOptions sdo{nullptr};
    HAPPlatformServiceDiscoveryCreate(&g_discovery, &sdo);
    g_platform = {&g_store, &g_setup, {&g_tcp, &g_discovery}, {nullptr}};

    // Kind 1 gives the bridge a switch of its own. The constructor has marked it as a bridged
    // switch, so category and model are replaced here.
    g_bridge = std::make_unique<Accessory>(1, "Test Bridge", 1);
    g_bridge->record.category = kHAPAccessoryCategory_Bridges;
    g_bridge->record.model = "Test Bridge";
    for (int i = 0; i < o.accessories; i++) {
        // aid 1 is the bridge, so the first bridged accessory gets 2: i = 0 makes "Accessory 2", a
        // bulb.
        g_accessories.push_back(std::make_unique<Accessory>(static_cast<uint64_t>(i + 2),
                                                            "Accessory " + std::to_string(i + 2), i % 4));
        // The record sits inside a heap object, so its address holds while g_accessories grows.
        g_bridged.push_back(&g_accessories.back()->record);
    }
    g_bridged.push_back(nullptr);

    HAPPlatformRunLoopOptions rlo{&g_store};
    HAPPlatformRunLoopCreate(&rlo);
    // Lives on main's stack, which is long enough because the server is released before main
    // returns.
    HAPIPAccessoryServerStorage storage{};
    storage.numSessions = 64;
    HAPAccessoryServerOptions options{};
    options.maxPairings = 16;
    options.ip.transport = &kHAPAccessoryServerTransport_IP;
    options.ip.accessoryServerStorage = &storage;
    options.unverifiedTimeoutMs = o.unverifiedTimeoutMs;
    HAPAccessoryServerCallbacks callbacks{OnState, OnAccept, OnInvalidate};
    // The run loop already exists at this point, so this way out has to release it.
    if (HAPAccessoryServerCreate(&g_server, &options, &g_platform, &callbacks, nullptr) != kHAPError_None) {
        std::fprintf(stderr, "the accessory server cannot be created (see the log)\n");
        HAPPlatformRunLoopRelease();
        return 1;
    }

    HAPSetupPayload payload;
    HAPSetupCode setupCode{};
    // The same code and setup id that Provision stored, so the printed payload matches what
    // pair-setup checks against.
    std::snprintf(setupCode.stringValue, sizeof setupCode.stringValue, "%s", code.c_str());
    HAPSetupID setupId{};
    std::snprintf(setupId.stringValue, sizeof setupId.stringValue, "%s", o.setupId.c_str());
    HAPAccessoryProductData pd{};
    HAPAccessorySetupGetSetupPayload(&payload, &setupCode, &setupId, nullptr, &pd, 2,
                                     kHAPAccessoryCategory_Bridges);
    Print("setup-code " + code);
    Print(std::string("setup-payload ") + payload.stringValue);
    // Prints the port line, so a script that waits for "ready" has already received code, payload
    // and port.
    Start(false);
    Print("ready");

    // getline blocks, so it cannot run on the run loop. This thread touches none of the globals
    // itself and passes each line on as a callback.
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // A callback's context has a fixed upper size, so a longer line is dropped without an
            // answer.
            if (line.size() > kHAPPlatformRunLoop_MaxContextBytes) continue;
            HAPPlatformRunLoopScheduleCallback(OnCommand, line.data(), line.size());
        }
        // The end of stdin acts as "quit", so the bridge does not outlive the program that feeds
        // it.
        const char quit[] = "quit";
        HAPPlatformRunLoopScheduleCallback(OnCommand, quit, 4);
    });
    // Detached, not joined: after a typed "quit" the thread may still be blocked in getline, and a
    // join would wait for more input.
    reader.detach();
    HAPPlatformRunLoopRun();
    // Released in reverse order of creation, the server before the run loop it works on.
    HAPAccessoryServerRelease(&g_server);
    HAPPlatformRunLoopRelease();
    return 0;
}
