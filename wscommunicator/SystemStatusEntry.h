#pragma once
#include <picojson.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zk::wscommunicator {

// One message of the controller's message center, built from one object of
// a "getEntries" answer. Never changed after construction, so any thread may
// read it without a lock; it is handed around only as
// std::shared_ptr<const CSystemStatusEntry> and lives while anyone holds it.
class CSystemStatusEntry {
public:
    // Never fails: a member that is missing or of another kind keeps its default.
    explicit CSystemStatusEntry(picojson::object entry);
    virtual ~CSystemStatusEntry() = default;

    bool IsActive() const { return !historic; }
    uint32_t Id() const { return eventId; }
    // Exact, case-sensitive comparison.
    bool IsUuidAffected(const std::string& uuid) const { return affectedUuids.count(uuid) != 0; }
    std::map<std::string, bool> AffectedUuids() const { return affectedUuids; }

    std::string Uuid() const { return entryUuid; }
    std::string SourceUuid() const { return sourceUuid; }
    std::string AffectedName() const { return affectedName; }
    std::string Title() const { return title; }
    std::string Description() const { return description; }
    std::string RoomUuid() const { return roomUuid; }
    std::string HelpLink() const { return helpLink; }

    uint32_t Severity() const { return severity; }
    uint32_t SetHistoricAt() const { return setHistoricAt; }
    bool IsVisuLocked() const { return visuLocked; }
    // First time stamp of the entry last.
    std::vector<std::string> Timestamps() const { return timestamps; }
    picojson::object JsonEntry() const { return entry; }
    picojson::array Actions() const { return actions; }

private:
    picojson::object entry;
    uint32_t eventId = 0;
    std::string entryUuid;
    std::string sourceUuid;
    std::map<std::string, bool> affectedUuids;
    std::string affectedName;
    std::string title;
    std::string description;
    uint32_t severity = 0;
    std::vector<std::string> timestamps;
    bool visuLocked = false;
    uint32_t setHistoricAt = 0;
    bool historic = false;
    std::string roomUuid;
    std::string helpLink;
    picojson::array actions;
};

}  // namespace zk::wscommunicator
