// GET /accessories, GET and PUT /characteristics, and events.
#include "hap/server/HAPAttributeDatabase.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "hap/platform/HAPLog.h"
#include "hap/server/HAPCharacteristicNames.h"
#include "hap/server/HAPJSON.h"
#include "hap/server/HAPServer.h"
#include "hap/tlv/HAPTLVReader.h"
#include "hap/tlv/HAPTLVWriter.h"
#include "utils/base64.h"

namespace hap {

namespace {
const char kJSONType[] = "application/hap+json";
// Result codes for the JSON "status" fields. Zero marks success; the GET and PUT handlers compare
// against kStatusOK to choose between a plain success answer and a 207 that lists a status per
// item.
constexpr int kStatusOK = 0;
constexpr int kStatusCommunicationFailure = -70402;
constexpr int kStatusReadOnly = -70404;
constexpr int kStatusWriteOnly = -70405;
constexpr int kStatusNotificationNotSupported = -70406;
constexpr int kStatusDoesNotExist = -70409;
constexpr int kStatusInvalidValue = -70410;
// Upper bound for the buffer that ReadBytes allocates for a Data record, whatever maxLength the
// record declares.
constexpr size_t kMaxValueBytes = 65536;

// Returns the UUID as text in its short form. The buffer of 40 has room for a full UUID, which
// takes 36 characters plus the terminating NUL.
std::string TypeText(const HAPUUID* type) {
    char text[40];
    HAPUUIDGetShortFormString(type, text, sizeof text);
    return text;
}

// Builds the request struct that a typed callback expects. Record is deduced from the struct's own
// `characteristic` member by stripping the pointer and const, so one template serves the read and
// write requests of each format. The cast is unchecked: the caller must have matched Request to
// ref.characteristic->format, as the switches in ReadValueJSON and Write do.
template <typename Request>
Request MakeRequest(HAPSession* session, const CharacteristicRef& ref) {
    using Record = typename std::remove_const<
        typename std::remove_pointer<decltype(Request::characteristic)>::type>::type;
    return Request{kHAPTransportType_IP, session, reinterpret_cast<const Record*>(ref.characteristic),
                   ref.service, ref.accessory};
}

// Appends the "perms" array without a leading comma, unlike AppendMeta, so callers put the comma
// in themselves. A readable characteristic with events gives "perms":["pr","ev"].
void AppendPerms(std::string* out, const HAPCharacteristic* c) {
    *out += "\"perms\":[";
    bool first = true;
    // Writes the separator before each entry but the first, so any subset of the flags, even none,
    // yields a valid array.
    auto add = [&](const char* p) {
        if (!first) *out += ',';
        *out += '"';
        *out += p;
        *out += '"';
        first = false;
    };
    if (c->properties.readable) add("pr");
    if (c->properties.writable) add("pw");
    if (c->properties.supportsEventNotification) add("ev");
    if (c->properties.hidden) add("hd");
    *out += ']';
}

// Appends format, unit and constraints, starting with a comma, so it must follow another member of
// the same JSON object. Build bakes this text into the database, and HandleGetCharacteristics
// calls it per request when meta is asked for.
void AppendMeta(std::string* out, const HAPCharacteristic* c) {
    *out += ",\"format\":\"";
    *out += FormatName(c->format);
    *out += '"';
    // A unit for which UnitName returns null is left out entirely rather than written as an empty
    // string.
    auto unit = [&](HAPCharacteristicUnits u) {
        if (const char* name = UnitName(u)) *out += std::string(",\"unit\":\"") + name + "\"";
    };
    switch (c->format) {
        case kHAPCharacteristicFormat_UInt8: {
            auto* r = reinterpret_cast<const HAPUInt8Characteristic*>(c);
            unit(r->units);
            // Minimum and maximum both zero count as "no range declared". A range of 0 to 100 is
            // written, since one nonzero bound is enough. Write applies the same test before it
            // enforces the range.
            if (r->constraints.minimumValue || r->constraints.maximumValue) {
                *out += ",\"minValue\":" + std::to_string(r->constraints.minimumValue) +
                        ",\"maxValue\":" + std::to_string(r->constraints.maximumValue);
            }
            if (r->constraints.stepValue) *out += ",\"minStep\":" + std::to_string(r->constraints.stepValue);
            if (r->constraints.validValues) {
                *out += ",\"valid-values\":[";
                // validValues is an array of pointers that ends with a null pointer, so the value
                // 0 can be listed like any other. The comma test compares the position with the
                // start of the array, not the value.
                for (const uint8_t* const* v = r->constraints.validValues; *v; v++) {
                    if (v != r->constraints.validValues) *out += ',';
                    *out += std::to_string(**v);
                }
                *out += ']';
            }
            break;
        }
        case kHAPCharacteristicFormat_Int: {
            auto* r = reinterpret_cast<const HAPIntCharacteristic*>(c);
            unit(r->units);
            if (r->constraints.minimumValue || r->constraints.maximumValue) {
                *out += ",\"minValue\":" + std::to_string(r->constraints.minimumValue) +
                        ",\"maxValue\":" + std::to_string(r->constraints.maximumValue);
            }
            if (r->constraints.stepValue) *out += ",\"minStep\":" + std::to_string(r->constraints.stepValue);
            break;
        }
        case kHAPCharacteristicFormat_Float: {
            auto* r = reinterpret_cast<const HAPFloatCharacteristic*>(c);
            unit(r->units);
            if (r->constraints.minimumValue != 0 || r->constraints.maximumValue != 0) {
                *out += ",\"minValue\":";
                // JSONAppendFloat reports false when it cannot write the number; the '0' then
                // keeps the key from standing without a value, which would break the whole
                // document.
                if (!JSONAppendFloat(out, r->constraints.minimumValue)) *out += '0';
                *out += ",\"maxValue\":";
                if (!JSONAppendFloat(out, r->constraints.maximumValue)) *out += '0';
            }
            if (r->constraints.stepValue > 0) {
                *out += ",\"minStep\":";
                JSONAppendFloat(out, r->constraints.stepValue);
            }
            break;
        }
        case kHAPCharacteristicFormat_String: {
            auto* r = reinterpret_cast<const HAPStringCharacteristic*>(c);
            if (r->constraints.maxLength) *out += ",\"maxLen\":" + std::to_string(r->constraints.maxLength);
            break;
        }
        case kHAPCharacteristicFormat_Data: {
            auto* r = reinterpret_cast<const HAPDataCharacteristic*>(c);
            if (r->constraints.maxLength)
                *out += ",\"maxDataLen\":" + std::to_string(r->constraints.maxLength);
            break;
        }
        // The remaining formats, such as Bool and TLV8, add nothing beyond the format name.
        default: break;
    }
}

// Appends an integer in decimal. A uint8_t comes out as a number, not as a character, because
// std::to_chars treats it as an integer type: 65 gives 65, not A.
template <typename Integer>
void AppendNumber(std::string* out, Integer v) {
    // The longest 64-bit integer takes 20 characters including a sign, so the conversion cannot
    // run out of room. std::to_chars adds no NUL, hence the explicit length below.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out->append(buf, static_cast<size_t>(r.ptr - buf));
}

std::string Base64(const void* bytes, size_t n) {
    return base64_encode(static_cast<const unsigned char*>(bytes), static_cast<uint32_t>(n));
}

// Reads every characteristic of a TLV8 or Data record into base64.
bool ReadBytes(HAPSession* session, const CharacteristicRef& ref, std::string* json) {
    Server* s = session->server;
    size_t n = 0;
    std::vector<uint8_t> buf;
    if (ref.characteristic->format == kHAPCharacteristicFormat_Data) {
        auto* r = reinterpret_cast<const HAPDataCharacteristic*>(ref.characteristic);
        // A maxLength of 0 means none was declared and gives 256 bytes. With the cap on the next
        // line, 100 gives 100 bytes and 100000 gives 65536.
        size_t max = r->constraints.maxLength ? r->constraints.maxLength : 256;
        buf.resize(max > kMaxValueBytes ? kMaxValueBytes : max);
        auto req = MakeRequest<HAPDataCharacteristicReadRequest>(session, ref);
        // A missing handler, a failing handler and a reported length beyond the buffer are all
        // treated as a failed read. The length check matters because n comes from the callback and
        // is then used to read from buf.
        if (!r->callbacks.handleRead ||
            r->callbacks.handleRead(s->api, &req, buf.data(), buf.size(), &n, s->context) != kHAPError_None ||
            n > buf.size()) {
            return false;
        }
    } else {
        auto* r = reinterpret_cast<const HAPTLV8Characteristic*>(ref.characteristic);
        auto req = MakeRequest<HAPTLV8CharacteristicReadRequest>(session, ref);
        buf.resize(4096);
        // The writer works directly on buf, which therefore must stay alive and keep its size
        // until the bytes are encoded below. A handler has 4096 bytes for its TLV output.
        HAPTLVWriter w;
        HAPTLVWriterCreate(&w, buf.data(), buf.size());
        if (!r->callbacks.handleRead ||
            r->callbacks.handleRead(s->api, &req, &w, s->context) != kHAPError_None) {
            return false;
        }
        // Takes the count of bytes the writer has filled; the rest of the 4096 is not encoded.
        n = w.numBytes;
    }
    *json += '"' + Base64(buf.data(), n) + '"';
    return true;
}
}  // namespace

// Appends the current value as one JSON token by calling the record's typed handleRead. Returns
// false when the handler is missing or fails. It appends to what json already holds, which lets
// SendAccessories collect the values of many characteristics in a single string.
bool ReadValueJSON(HAPSession* session, const CharacteristicRef& ref, std::string* json) {
    Server* s = session->server;
    const HAPCharacteristic* c = ref.characteristic;
    switch (c->format) {
        case kHAPCharacteristicFormat_Bool: {
            auto* r = reinterpret_cast<const HAPBoolCharacteristic*>(c);
            auto req = MakeRequest<HAPBoolCharacteristicReadRequest>(session, ref);
            bool v = false;
            if (!r->callbacks.handleRead ||
                r->callbacks.handleRead(s->api, &req, &v, s->context) != kHAPError_None)
                return false;
            *json += v ? "true" : "false";
            return true;
        }
        case kHAPCharacteristicFormat_UInt8: {
            auto* r = reinterpret_cast<const HAPUInt8Characteristic*>(c);
            auto req = MakeRequest<HAPUInt8CharacteristicReadRequest>(session, ref);
            uint8_t v = 0;
            if (!r->callbacks.handleRead ||
                r->callbacks.handleRead(s->api, &req, &v, s->context) != kHAPError_None)
                return false;
            AppendNumber(json, v);
            return true;
        }
        case kHAPCharacteristicFormat_Int: {
            auto* r = reinterpret_cast<const HAPIntCharacteristic*>(c);
            auto req = MakeRequest<HAPIntCharacteristicReadRequest>(session, ref);
            int32_t v = 0;
            if (!r->callbacks.handleRead ||
                r->callbacks.handleRead(s->api, &req, &v, s->context) != kHAPError_None)
                return false;
            AppendNumber(json, v);
            return true;
        }
        case kHAPCharacteristicFormat_Float: {
            auto* r = reinterpret_cast<const HAPFloatCharacteristic*>(c);
            auto req = MakeRequest<HAPFloatCharacteristicReadRequest>(session, ref);
            float v = 0;
            if (!r->callbacks.handleRead ||
                r->callbacks.handleRead(s->api, &req, &v, s->context) != kHAPError_None)
                return false;
            return JSONAppendFloat(json, v);  // never NaN or infinite in JSON
        }
        case kHAPCharacteristicFormat_String: {
            auto* r = reinterpret_cast<const HAPStringCharacteristic*>(c);
            auto req = MakeRequest<HAPStringCharacteristicReadRequest>(session, ref);
            // HAP strings hold at most 256 bytes; the record may ask for less.
            size_t max = r->constraints.maxLength ? r->constraints.maxLength : 64;
            // Four bytes of buffer per unit of max, plus a NUL: the default of 64 gives 257 bytes,
            // and the cap of 256 gives 1025, the full size of buf. Just the part passed to the
            // handler is cleared.
            char buf[256 * 4 + 1];
            size_t bufBytes = (max > 256 ? 256 : max) * 4 + 1;
            std::memset(buf, 0, bufBytes);
            if (!r->callbacks.handleRead ||
                r->callbacks.handleRead(s->api, &req, buf, bufBytes, s->context) != kHAPError_None) {
                return false;
            }
            // strnlen stops at the end of the buffer even if the handler filled it without a
            // terminator. Zeroing beforehand means that a handler which writes nothing yields an
            // empty string rather than stack contents.
            JSONAppendString(json, buf, strnlen(buf, bufBytes));
            return true;
        }
        case kHAPCharacteristicFormat_Data:
        case kHAPCharacteristicFormat_TLV8: return ReadBytes(session, ref, json);
    }
    // Reached for a format without a case above; callers see it as a failed read.
    return false;
}

// Flattens the tree of accessories, services and characteristics into three vectors in document
// order, renders the parts of the JSON that do not change, and sorts an index for Find. The
// records are kept by pointer, so they must outlive the database or the next Build. Pointers
// handed out by Find before a rebuild are no longer valid afterwards.
void AttributeDatabase::Build(const std::vector<const HAPAccessory*>& accessories) {
    *this = AttributeDatabase();  // what a previous start held goes
    // Sized first, so that nothing grows and leaves its old copy behind.
    size_t numServices = 0, numCharacteristics = 0;
    for (const HAPAccessory* acc : accessories) {
        // Both lists end with a null pointer, and a null list counts as empty. The filling loops
        // below use the same conditions, so the counts match what is pushed.
        for (const HAPService* const* sv = acc->services; sv && *sv; sv++, numServices++) {
            for (const HAPCharacteristic* const* cp = (*sv)->characteristics; cp && *cp; cp++)
                numCharacteristics++;
        }
    }
    accessories_.reserve(accessories.size());
    services_.reserve(numServices);
    characteristics_.reserve(numCharacteristics);
    // Most records of a bridge share their fixed text: keep each once.
    std::unordered_map<std::string, Text> pool;
    // Returns where a piece of text sits in text_, adding it on first sight. Offsets are stored
    // instead of pointers because text_ may move while it grows. If the same 80-byte text occurs
    // in ten records, it is stored once and ten entries carry the same offset.
    auto intern = [&](const std::string& piece) {
        auto it = pool.find(piece);
        if (it != pool.end()) return it->second;
        Text t{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(piece.size())};
        text_ += piece;
        pool.emplace(piece, t);
        return t;
    };
    for (const HAPAccessory* acc : accessories) {
        // Children are found by a start index and a count. If the first accessory has 2 services
        // and the second has 3, the second gets firstService 2 and ends with numServices 3,
        // covering entries 2 to 4. This works because all services of one accessory are pushed
        // before the next accessory begins.
        Accessory a{acc->aid, services_.size(), 0};
        for (const HAPService* const* sv = acc->services; sv && *sv; sv++) {
            const HAPService* service = *sv;
            // The instance ID is kept out of this text and written separately by Render, so that
            // services of the same type and flags can share one pooled string. The text ends by
            // opening the characteristics array that Render fills and closes.
            std::string fixed = ",\"type\":\"" + TypeText(service->serviceType) +
                                "\",\"primary\":" + (service->properties.primaryService ? "true" : "false") +
                                ",\"hidden\":" + (service->properties.hidden ? "true" : "false") +
                                ",\"characteristics\":[";
            Service entry{service->iid, intern(fixed), characteristics_.size(), 0};
            for (const HAPCharacteristic* const* cp = service->characteristics; cp && *cp; cp++) {
                const HAPCharacteristic* c = *cp;
                fixed = ",\"type\":\"" + TypeText(c->characteristicType) + "\",";
                // AppendPerms has no leading comma, so the type text above ends with one;
                // AppendMeta brings its own.
                AppendPerms(&fixed, c);
                AppendMeta(&fixed, c);
                // Control points have no value to list.
                bool listsValue = c->properties.readable && !c->properties.ip.controlPoint;
                characteristics_.push_back({{c, service, acc}, intern(fixed), listsValue});
                entry.numCharacteristics++;
            }
            // Pushed after the loop, because push_back stores a copy: counts added to entry later
            // would not reach services_.
            services_.push_back(entry);
            a.numServices++;
        }
        accessories_.push_back(a);
    }
    byId_.resize(characteristics_.size());
    // byId_ holds positions in characteristics_, which itself stays in document order because
    // Render and the firstCharacteristic ranges depend on that order.
    for (size_t i = 0; i < byId_.size(); i++) byId_[i] = static_cast<uint32_t>(i);
    // The stable sort keeps entries with equal IDs in document order, which gives Find a defined
    // answer for duplicates.
    std::stable_sort(byId_.begin(), byId_.end(), [this](uint32_t x, uint32_t y) { return Id(x) < Id(y); });
    text_.shrink_to_fit();
}

// Sort key for byId_. Pairs compare by aid first and then by iid, so (1, 20) comes before (2, 3).
std::pair<uint64_t, uint64_t> AttributeDatabase::Id(uint32_t index) const {
    const CharacteristicRef& ref = characteristics_[index].ref;
    return {ref.accessory->aid, ref.characteristic->iid};
}

// Binary search over byId_. Returns null for an unknown ID, otherwise a pointer into
// characteristics_ that the next Build invalidates.
const CharacteristicRef* AttributeDatabase::Find(uint64_t aid, uint64_t iid) const {
    std::pair<uint64_t, uint64_t> id{aid, iid};
    // upper_bound lands just past the last entry with this ID, so the one before it is the
    // candidate. If positions 3 and 7 share an ID, byId_ holds them as 3, 7 and the answer is 7:
    // the last duplicate wins.
    auto after =
        std::upper_bound(byId_.begin(), byId_.end(), id,
                         [this](const std::pair<uint64_t, uint64_t>& x, uint32_t i) { return x < Id(i); });
    // Covers an empty index and an ID below the smallest one, where there is no entry to step back
    // to, as well as a gap between two IDs.
    if (after == byId_.begin() || Id(*(after - 1)) != id) return nullptr;
    return &characteristics_[*(after - 1)].ref;
}

namespace {
struct ByteCounter {
    size_t numBytes = 0;
    void Append(const char*, size_t n) { numBytes += n; }
};
}  // namespace

// Writes the whole accessories document to a sink. SendAccessories runs it twice, first to measure
// and then to send, so the output must depend on nothing but the database and the two arguments.
// valueEnds needs one entry per characteristic, in document order and never decreasing.
template <typename Sink>
void AttributeDatabase::Render(Sink& out, const std::string& values,
                               const std::vector<size_t>& valueEnds) const {
    // Lengths known at compile time: `text` is a string literal.
    auto literal = [&out](const auto& text) { out.Append(text, sizeof text - 1); };
    // A literal whose leading comma only items after the first get.
    auto item = [&out](bool first, const auto& text) { out.Append(text + first, sizeof text - 1 - first); };
    auto fixed = [&out, this](Text t) { out.Append(text_.data() + t.offset, t.numBytes); };
    auto number = [&out](uint64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.Append(buf, static_cast<size_t>(r.ptr - buf));
    };
    // Running start of the next value within values. With ends of 4, 4 and 6, the first
    // characteristic gets bytes 0 to 3, the second has no value, and the third gets bytes 4 and 5.
    size_t valueStart = 0;
    literal("{\"accessories\":[");
    for (size_t a = 0; a < accessories_.size(); a++) {
        const Accessory& acc = accessories_[a];
        item(a == 0, ",{\"aid\":");
        number(acc.aid);
        literal(",\"services\":[");
        for (size_t s = acc.firstService; s < acc.firstService + acc.numServices; s++) {
            const Service& service = services_[s];
            item(s == acc.firstService, ",{\"iid\":");
            number(service.iid);
            fixed(service.fixed);
            size_t first = service.firstCharacteristic;
            for (size_t c = first; c < first + service.numCharacteristics; c++) {
                const Characteristic& characteristic = characteristics_[c];
                item(c == first, ",{\"iid\":");
                number(characteristic.ref.characteristic->iid);
                fixed(characteristic.fixed);
                // An end equal to the running start means that nothing was appended for this
                // characteristic, either because it lists no value or because its read failed. The
                // "value" key is then left out.
                if (valueEnds[c] != valueStart) {
                    literal(",\"value\":");
                    out.Append(values.data() + valueStart, valueEnds[c] - valueStart);
                    valueStart = valueEnds[c];
                }
                literal("}");
            }
            literal("]}");
        }
        literal("]}");
    }
    literal("]}");
}

// Sends the attribute database in three steps: collect the values, measure the document, then
// write it. Reading up front matters because a handler asked twice could return 9 and then 10, and
// the body would no longer match the length announced in the head.
void AttributeDatabase::SendAccessories(HAPSession* session) const {
    // Every value is read once, before anything is written.
    std::string values;
    // A guess of 8 bytes per value to cut down on reallocation; longer values simply make the
    // string grow.
    values.reserve(characteristics_.size() * 8);
    std::vector<size_t> valueEnds(characteristics_.size());
    for (size_t c = 0; c < characteristics_.size(); c++) {
        size_t start = values.size();
        // Characteristics that list no value are never read here, so their handlers are not
        // triggered by a listing.
        if (characteristics_[c].listsValue && !ReadValueJSON(session, characteristics_[c].ref, &values)) {
            values.resize(start);  // a failed read lists no value
        }
        // Recorded for skipped and failed entries too, which keeps the array aligned with
        // characteristics_.
        valueEnds[c] = values.size();
    }
    // The first pass produces no output, just the body size, so the document never has to exist in
    // memory as a single string.
    ByteCounter counter;
    Render(counter, values, valueEnds);
    std::string head = ResponseHead(200, kJSONType, counter.numBytes);
    // The writer is told the full size of head and body in advance, so the second Render must
    // produce exactly the number of bytes counted by the first.
    OutboundWriter out(session, head.size() + counter.numBytes);
    out.Append(head);
    Render(out, values, valueEnds);
    out.Finish();
}

void HandleGetAccessories(HAPSession* session) { session->server->database.SendAccessories(session); }

// Answers a query such as id=1.9,1.10&ev=1 with one item per ID, in the order asked. Parsing comes
// first, then each characteristic is looked up and read, and the reply is built last because its
// shape depends on whether every item succeeded.
void HandleGetCharacteristics(HAPSession* session, const std::string& query) {
    Server* s = session->server;
    std::vector<std::string> ids;
    bool meta = false, perms = false, type = false, ev = false;
    size_t pos = 0;
    // The <= lets an empty last part run through once more; the loop ends by the break when no
    // further '&' is found. Unknown keys are ignored.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = part.find('=');
        // Without '=', eq is npos, so the whole part becomes the key and the value is empty.
        std::string key = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
        // Repeated id parameters add to the same list. A bare id= contributes one empty entry, so
        // it passes the check for an empty list below and is left to ParseCharacteristicId.
        if (key == "id") {
            size_t p = 0;
            while (p <= value.size()) {
                size_t comma = value.find(',', p);
                ids.push_back(value.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
                if (comma == std::string::npos) break;
                p = comma + 1;
            }
        } else if (key == "meta") {
            meta = value == "1" || value == "true";
        } else if (key == "perms") {
            perms = value == "1" || value == "true";
        } else if (key == "type") {
            type = value == "1" || value == "true";
        } else if (key == "ev") {
            ev = value == "1" || value == "true";
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    if (ids.empty()) {
        SendResponse(session, 400, kJSONType, "{\"status\":-70410}");
        return;
    }
    struct Item {
        uint64_t aid = 0, iid = 0;
        int status = kStatusOK;
        std::string fields;
    };
    std::vector<Item> items;
    bool allOk = true;
    for (const std::string& text : ids) {
        Item item;
        // One malformed ID rejects the whole request, and the items gathered so far are dropped.
        // An ID that is well formed but unknown is reported as that item's own status instead.
        if (!ParseCharacteristicId(text, &item.aid, &item.iid)) {
            SendResponse(session, 400, kJSONType, "{\"status\":-70410}");
            return;
        }
        const CharacteristicRef* ref = s->database.Find(item.aid, item.iid);
        if (!ref) {
            item.status = kStatusDoesNotExist;
        } else {
            const HAPCharacteristic* c = ref->characteristic;
            std::string value;
            if (!c->properties.readable) {
                item.status = kStatusWriteOnly;
            } else if (!ReadValueJSON(session, *ref, &value)) {
                item.status = kStatusCommunicationFailure;
            } else {
                // Each field starts with its own comma, since the reply puts them after "aid" and
                // "iid".
                item.fields += ",\"value\":" + value;
            }
            // The optional metadata is added even when the value could not be read, so such an
            // item carries an error status together with its type, perms or meta.
            if (type) item.fields += ",\"type\":\"" + TypeText(c->characteristicType) + "\"";
            if (perms) {
                item.fields += ',';
                AppendPerms(&item.fields, c);
            }
            if (meta) AppendMeta(&item.fields, c);
            // Reports whether this session is subscribed, not whether the characteristic supports
            // events.
            if (ev)
                item.fields += std::string(",\"ev\":") +
                               (session->subscriptions.count({item.aid, item.iid}) ? "true" : "false");
        }
        allOk = allOk && item.status == kStatusOK;
        items.push_back(item);
    }
    std::string out = "{\"characteristics\":[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i) out += ',';
        out += "{\"aid\":" + std::to_string(items[i].aid) + ",\"iid\":" + std::to_string(items[i].iid);
        // The status appears in all items or in none. If one of three reads fails, the other two
        // carry status 0 and the reply becomes 207; if all succeed, the key is omitted and the
        // reply is 200.
        if (!allOk) out += ",\"status\":" + std::to_string(items[i].status);
        out += items[i].fields + "}";
    }
    out += "]}";
    SendResponse(session, allOk ? 200 : 207, kJSONType, out);
}

namespace {
// Accepts true, false and the numbers 0 and 1. Numbers are compared by their text, so 1.0 is
// refused. On failure out is left untouched.
bool ToBool(const JSONValue& v, bool* out) {
    if (v.kind == JSONValue::Kind::Bool) return *out = v.boolean, true;
    if (v.kind == JSONValue::Kind::Number && (v.text == "0" || v.text == "1"))
        return *out = v.text == "1", true;
    return false;
}

// Accepts a boolean as 1 or 0, so true can be written to an integer characteristic.
bool ToInteger(const JSONValue& v, int64_t* out) {
    if (v.kind == JSONValue::Kind::Bool) return *out = v.boolean ? 1 : 0, true;
    return v.kind == JSONValue::Kind::Number && JSONNumberToInt64(v.text, out);
}

// Converts the JSON value to the record's format, checks it against the constraints and calls
// handleWrite; a rejected value never reaches the handler. The handler is called without a null
// check, so HandlePutCharacteristics tests HAPCharacteristicHasWriteHandler beforehand.
int Write(HAPSession* session, const CharacteristicRef& ref, const JSONValue& value) {
    Server* s = session->server;
    const HAPCharacteristic* c = ref.characteristic;
    switch (c->format) {
        case kHAPCharacteristicFormat_Bool: {
            auto* r = reinterpret_cast<const HAPBoolCharacteristic*>(c);
            bool v;
            if (!ToBool(value, &v)) return kStatusInvalidValue;
            auto req = MakeRequest<HAPBoolCharacteristicWriteRequest>(session, ref);
            // Any nonzero error from the handler is reported as one and the same status, so the
            // controller does not learn the exact cause.
            return r->callbacks.handleWrite(s->api, &req, v, s->context) ? kStatusCommunicationFailure
                                                                         : kStatusOK;
        }
        case kHAPCharacteristicFormat_UInt8: {
            auto* r = reinterpret_cast<const HAPUInt8Characteristic*>(c);
            int64_t v;
            // The range is checked on the 64-bit value before it is narrowed. Otherwise 300 would
            // wrap to 44 and could pass the constraints below.
            if (!ToInteger(value, &v) || v < 0 || v > 255) return kStatusInvalidValue;
            const auto& k = r->constraints;
            if ((k.minimumValue || k.maximumValue) && (v < k.minimumValue || v > k.maximumValue))
                return kStatusInvalidValue;
            if (k.validValues) {
                bool listed = false;
                // Both lists are pointer arrays with a null end, so the loop tests *p and compares
                // **p. A non-null but empty list refuses every value.
                for (const uint8_t* const* p = k.validValues; *p; p++) listed = listed || **p == v;
                if (!listed) return kStatusInvalidValue;
            }
            auto req = MakeRequest<HAPUInt8CharacteristicWriteRequest>(session, ref);
            return r->callbacks.handleWrite(s->api, &req, static_cast<uint8_t>(v), s->context)
                       ? kStatusCommunicationFailure
                       : kStatusOK;
        }
        case kHAPCharacteristicFormat_Int: {
            auto* r = reinterpret_cast<const HAPIntCharacteristic*>(c);
            int64_t v;
            if (!ToInteger(value, &v) || v < INT32_MIN || v > INT32_MAX) return kStatusInvalidValue;
            const auto& k = r->constraints;
            if ((k.minimumValue || k.maximumValue) && (v < k.minimumValue || v > k.maximumValue))
                return kStatusInvalidValue;
            auto req = MakeRequest<HAPIntCharacteristicWriteRequest>(session, ref);
            return r->callbacks.handleWrite(s->api, &req, static_cast<int32_t>(v), s->context)
                       ? kStatusCommunicationFailure
                       : kStatusOK;
        }
        case kHAPCharacteristicFormat_Float: {
            auto* r = reinterpret_cast<const HAPFloatCharacteristic*>(c);
            double d;
            if (value.kind != JSONValue::Kind::Number || !JSONNumberToDouble(value.text, &d))
                return kStatusInvalidValue;
            const auto& k = r->constraints;
            // Values follow minStep: rounded to the nearest step from the minimum.
            if (k.stepValue > 0 && std::isfinite(d)) {
                // With a minimum of 10 and a step of 0.5, 21.3 becomes 10 + round(22.6) * 0.5 =
                // 21.5. The range check comes afterwards, so it judges the value the handler will
                // actually receive.
                d = k.minimumValue + std::round((d - k.minimumValue) / k.stepValue) * k.stepValue;
            }
            float v = static_cast<float>(d);
            // Finiteness is tested after the conversion as well, because a finite double may be
            // too large for a float.
            if (!std::isfinite(v) || ((k.minimumValue != 0 || k.maximumValue != 0) &&
                                      (v < k.minimumValue || v > k.maximumValue))) {
                return kStatusInvalidValue;
            }
            auto req = MakeRequest<HAPFloatCharacteristicWriteRequest>(session, ref);
            return r->callbacks.handleWrite(s->api, &req, v, s->context) ? kStatusCommunicationFailure
                                                                         : kStatusOK;
        }
        case kHAPCharacteristicFormat_String: {
            auto* r = reinterpret_cast<const HAPStringCharacteristic*>(c);
            size_t max = r->constraints.maxLength ? r->constraints.maxLength : 64;
            // The limit is counted in bytes of the decoded text, with 64 as the default. An
            // embedded NUL is refused because the handler gets a C string and would see just the
            // part before it.
            if (value.kind != JSONValue::Kind::String || value.text.size() > max ||
                value.text.find('\0') != std::string::npos) {
                return kStatusInvalidValue;
            }
            auto req = MakeRequest<HAPStringCharacteristicWriteRequest>(session, ref);
            return r->callbacks.handleWrite(s->api, &req, value.text.c_str(), s->context)
                       ? kStatusCommunicationFailure
                       : kStatusOK;
        }
        case kHAPCharacteristicFormat_Data:
        case kHAPCharacteristicFormat_TLV8: {
            if (value.kind != JSONValue::Kind::String) return kStatusInvalidValue;
            std::vector<unsigned char> bytes = base64_decode(value.text);
            if (c->format == kHAPCharacteristicFormat_Data) {
                auto* r = reinterpret_cast<const HAPDataCharacteristic*>(c);
                // Checked on the decoded bytes, not on the base64 text. A maxLength of 0 skips the
                // check.
                if (r->constraints.maxLength && bytes.size() > r->constraints.maxLength)
                    return kStatusInvalidValue;
                auto req = MakeRequest<HAPDataCharacteristicWriteRequest>(session, ref);
                return r->callbacks.handleWrite(s->api, &req, bytes.data(), bytes.size(), s->context)
                           ? kStatusCommunicationFailure
                           : kStatusOK;
            }
            auto* r = reinterpret_cast<const HAPTLV8Characteristic*>(c);
            HAPTLVReader reader;
            // The reader is set up over the memory of bytes, which stays in scope until the
            // handler has returned.
            HAPTLVReaderCreate(&reader, bytes.data(), bytes.size());
            auto req = MakeRequest<HAPTLV8CharacteristicWriteRequest>(session, ref);
            return r->callbacks.handleWrite(s->api, &req, &reader, s->context) ? kStatusCommunicationFailure
                                                                               : kStatusOK;
        }
    }
    return kStatusInvalidValue;
}
}  // namespace

// Applies writes and subscription changes item by item, in list order. A body without a
// "characteristics" array is refused with 400 before any item is touched.
void HandlePutCharacteristics(HAPSession* session, const std::string& body) {
    Server* s = session->server;
    JSONValue root;
    const JSONValue* list = nullptr;
    if (!JSONParse(body, &root) || root.kind != JSONValue::Kind::Object ||
        !(list = root.Find("characteristics")) || list->kind != JSONValue::Kind::Array) {
        SendResponse(session, 400, kJSONType, "{\"status\":-70410}");
        return;
    }
    struct Result {
        uint64_t aid, iid;
        int status;
    };
    std::vector<Result> results;
    bool allOk = true;
    for (const JSONValue& item : list->items) {
        const JSONValue* aid = item.Find("aid");
        const JSONValue* iid = item.Find("iid");
        Result r{0, 0, kStatusOK};
        if (item.kind != JSONValue::Kind::Object || !aid || !iid || aid->kind != JSONValue::Kind::Number ||
            iid->kind != JSONValue::Kind::Number || !JSONNumberToUInt64(aid->text, &r.aid) ||
            !JSONNumberToUInt64(iid->text, &r.iid)) {
            SendResponse(session, 400, kJSONType, "{\"status\":-70410}");
            return;
        }
        const CharacteristicRef* ref = s->database.Find(r.aid, r.iid);
        const JSONValue* value = item.Find("value");
        const JSONValue* ev = item.Find("ev");
        if (!ref) {
            r.status = kStatusDoesNotExist;
        } else {
            const HAPCharacteristic* c = ref->characteristic;
            // An item may carry "value", "ev" or both. Without "value" the status stays OK and
            // just the subscription part applies.
            if (value) {
                if (!c->properties.writable || !HAPCharacteristicHasWriteHandler(c))
                    r.status = kStatusReadOnly;
                else
                    r.status = Write(session, *ref, *value);
            }
            // Runs after the write and is skipped if the write failed, so an item with an error
            // status leaves the subscription as it was.
            if (ev && r.status == kStatusOK) {
                bool on;
                if (!ToBool(*ev, &on)) {
                    r.status = kStatusInvalidValue;
                } else if (!c->properties.supportsEventNotification) {
                    r.status = kStatusNotificationNotSupported;
                } else if (on) {
                    // Subscriptions belong to the session and are keyed by (aid, iid), the same
                    // pair that HandleGetCharacteristics looks up. Subscribing twice has no
                    // further effect if the pair is already there.
                    session->subscriptions.insert({r.aid, r.iid});
                } else {
                    session->subscriptions.erase({r.aid, r.iid});
                    // Drops an event that is already queued, which FlushEvents would otherwise
                    // still send after the controller has unsubscribed.
                    session->pendingEvents.erase({r.aid, r.iid});
                }
            }
        }
        allOk = allOk && r.status == kStatusOK;
        results.push_back(r);
    }
    // Full success needs no body. Otherwise each item is listed with its status, successes
    // included with 0, so the controller can tell which writes took effect.
    if (allOk) {
        SendResponse(session, 204, nullptr, "");
        return;
    }
    std::string out = "{\"characteristics\":[";
    for (size_t i = 0; i < results.size(); i++) {
        if (i) out += ',';
        out += "{\"aid\":" + std::to_string(results[i].aid) + ",\"iid\":" + std::to_string(results[i].iid) +
               ",\"status\":" + std::to_string(results[i].status) + "}";
    }
    out += "]}";
    SendResponse(session, 207, kJSONType, out);
}

// Sends each verified session one message with all its pending characteristics. Values are read at
// this point, not when the event was queued, so several changes before a flush are reported once
// with the latest value.
void FlushEvents(Server* server) {
    // A copy of the list, so that the loop's iterators stay valid if server->sessions changes
    // while handlers run or data is sent.
    std::vector<HAPSession*> sessions = server->sessions;
    for (HAPSession* session : sessions) {
        // A session that is not verified is passed over with its pending events kept.
        if (session->pendingEvents.empty() || session->state != SessionState::Verified) continue;
        std::string body = "{\"characteristics\":[";
        bool any = false;
        for (const CharacteristicId& id : session->pendingEvents) {
            const CharacteristicRef* ref = server->database.Find(id.first, id.second);
            std::string value;
            // An ID that is no longer in the database, or whose read fails, is left out without
            // holding back the others.
            if (!ref || !ReadValueJSON(session, *ref, &value)) continue;
            // The comma depends on what has been written, not on the position in the set, since
            // earlier IDs may have been skipped.
            if (any) body += ',';
            any = true;
            body += "{\"aid\":" + std::to_string(id.first) + ",\"iid\":" + std::to_string(id.second) +
                    ",\"value\":" + value + "}";
        }
        // Cleared even for IDs whose read failed, so those are not retried at the next flush. If
        // nothing could be read, no message is sent.
        session->pendingEvents.clear();
        if (!any) continue;
        body += "]}";
        // The event has the form of an HTTP response but starts with EVENT/1.0, which lets the
        // controller tell it from the answer to a request. Content-Length is taken after the
        // closing brackets were added to the body.
        SendRaw(session, "EVENT/1.0 200 OK\r\nContent-Type: application/hap+json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

}  // namespace hap
