/*
 * Turns one JSON object into typed fields, once, in the constructor. Each field is looked up by
 * key and handed to a getter that writes only on success, so the defaults from the header survive
 * bad input.
 */
#include "wscommunicator/SystemStatusEntry.h"

#include "wscommunicator/WsUtils.h"

namespace zk::wscommunicator {

namespace {
// A missing key gives a null value, so callers need no separate lookup check before the getters.
picojson::value Member(const picojson::object& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? picojson::value() : it->second;
}

// The texts of an array member; elements that give no text are skipped.
std::vector<std::string> Texts(const picojson::object& obj, const char* key) {
    std::vector<std::string> out;
    picojson::array list;
    if (!GetArray(Member(obj, key), list)) return out;
    for (const auto& element : list) {
        std::string text;
        if (GetString(element, text)) out.push_back(std::move(text));
    }
    return out;
}
}  // namespace

// The parameter has been moved from by the time the body runs, so each lookup below must use the
// member `entry`.
CSystemStatusEntry::CSystemStatusEntry(picojson::object e) : entry(std::move(e)) {
    GetUnsignedInteger(Member(entry, "eventId"), eventId);
    GetString(Member(entry, "entryUuid"), entryUuid);
    GetString(Member(entry, "sourceUuid"), sourceUuid);
    for (auto& uuid : Texts(entry, "affectedUuids")) affectedUuids[uuid] = true;
    GetString(Member(entry, "affectedName"), affectedName);
    GetString(Member(entry, "title"), title);
    GetString(Member(entry, "desc"), description);
    GetUnsignedInteger(Member(entry, "severity"), severity);
    // Stored in reverse: "a", "b", "c" become "c", "b", "a". The array kept in `actions` stays in
    // the order received.
    std::vector<std::string> stamps = Texts(entry, "timestamps");
    timestamps.assign(stamps.rbegin(), stamps.rend());
    // Nothing names these two; they mirror "timestamps" (false while it is an array).
    GetBool(Member(entry, "timestamps"), visuLocked);
    GetArray(Member(entry, "timestamps"), actions);
    GetBool(Member(entry, "isHistoric"), historic);
    // Depends on `historic` being read just before; for an active entry setHistoricAt stays 0 even
    // if the object carries a value.
    if (historic) GetUnsignedInteger(Member(entry, "setHistoricAt"), setHistoricAt);
    GetString(Member(entry, "roomUuid"), roomUuid);
    GetString(Member(entry, "helpLink"), helpLink);
}

}  // namespace zk::wscommunicator
