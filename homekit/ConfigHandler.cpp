/*
 * Keeps configuration strings in two tables, each stored as a JSON object in a file of its own;
 * the key decides the table. Set, Get and SetAndSave reach the tables through WithTables, which
 * loads them on first use. The mutex mtx guards the tables and the loaded flag, while saveMutex
 * keeps loads and saves from overlapping. Where both are needed, saveMutex is taken first, and it
 * alone is held during file writes, so reads of loaded tables need not wait for the disk.
 */
#include "homekit/ConfigHandler.h"

#include <picojson.h>

#include <optional>

#include "utils/FSHandler.h"
#include "utils/Fnv1a.h"
#include "utils/JsonWrite.h"
#include "utils/Log.h"
#include "utils/PluginUtils.h"

namespace zk::homekit {

namespace {
const char kTag[] = "HkCfg";

void LogError(const std::string& text) { CLog::Instance()->e(kTag, text); }

// picojson's form of the table as an object: members in the map's (byte)
// order, compact, with "/" as "\/". Written straight from the table: a
// stored list can be megabytes.
std::string Serialise(const std::map<std::string, std::string>& table) {
    // 2 for the braces, and 6 per entry for four quotes, a colon and a comma.
    size_t size = 2;
    for (const auto& [key, value] : table) size += key.size() + value.size() + 6;
    std::string text;
    text.reserve(size + size / 8);  // room for some escapes
    text += '{';
    for (const auto& [key, value] : table) {
        if (text.size() > 1) text += ',';
        zk::utils::AppendJsonString(text, key);
        text += ':';
        zk::utils::AppendJsonString(text, value);
    }
    text += '}';
    return text;
}
}  // namespace

// The object is never deleted, so it can still be used while the process exits.
CConfigHandler* CConfigHandler::Instance() {
    static CConfigHandler* instance = new CConfigHandler();
    return instance;
}

// Runs `use` with mtx held, so `use` must not call anything that locks mtx again. If the tables
// are not loaded, the first round only takes saveMutex and the second checks again, as another
// thread may have loaded them meanwhile. The caller's saveLock stays locked afterwards. Waiting
// for saveMutex with mtx held could deadlock with a save, which takes them the other way round.
template <typename Fn>
auto CConfigHandler::WithTables(std::unique_lock<std::mutex>& saveLock, Fn use) {
    for (;;) {
        std::unique_lock<std::mutex> lock(mtx);
        if (loaded || saveLock.owns_lock()) {
            if (!loaded) LoadLocked();
            return use();
        }
        // saveMutex comes first: let go of the tables to take it.
        lock.unlock();
        saveLock.lock();
    }
}

bool CConfigHandler::Set(const std::string& key, const std::string& value, bool save) {
    CConfigHandler& self = *Instance();
    // Only the address of the table is taken here; its content is touched under mtx below.
    Table& group = IsConfigurationNumberRelevant(key) ? self.relevant : self.other;
    // A saving Set keeps saveMutex from its load to its write, so no load of
    // another thread can drop the value between the two.
    std::unique_lock<std::mutex> saveLock(self.saveMutex, std::defer_lock);
    if (save) saveLock.lock();
    self.WithTables(saveLock, [&] { group[key] = value; });
    return save ? self.SaveLocked() : true;
}

bool CConfigHandler::Set(const std::string& key, int32_t value, bool save) {
    return Set(key, std::to_string(value), save);
}

bool CConfigHandler::Get(const std::string& key, std::string& out) {
    CConfigHandler& self = *Instance();
    std::unique_lock<std::mutex> saveLock(self.saveMutex, std::defer_lock);
    return self.WithTables(saveLock, [&] {
        // Both tables are searched, since LoadFile files entries by the file they came from and
        // not by key. If a key is in both, `other` wins.
        for (const Table* table : {&self.other, &self.relevant}) {
            auto it = table->find(key);
            if (it != table->end()) {
                out = it->second;
                return true;
            }
        }
        out.clear();
        return false;
    });
}

// Replaces what is in memory, so values set without saving are dropped. One complete file is
// enough for true.
bool CConfigHandler::Load() {
    CConfigHandler& self = *Instance();
    std::lock_guard<std::mutex> saveLock(self.saveMutex);
    std::lock_guard<std::mutex> lock(self.mtx);
    self.LoadLocked();
    return self.loaded;
}

// The caller holds both mutexes.
void CConfigHandler::LoadLocked() {
    relevant.clear();
    other.clear();
    loaded = false;
    // The flag is set as soon as one of the two files was taken completely.
    if (LoadFile(kRelevantFile, relevant)) loaded = true;
    if (LoadFile(kOtherFile, other)) loaded = true;
}

bool CConfigHandler::LoadFile(const char* name, Table& into) {
    uint64_t size = 0;
    if (!zk::utils::FSHandler::Check(name, &size)) {
        LogError("Loading stored configuration failed: file doesn't exist");
        return false;
    }
    std::string text(size, '\0');
    uint64_t read = 0;
    if (!zk::utils::FSHandler::Read(name, text.data(), read, size)) {
        LogError("Loading stored configuration failed");
        return false;
    }
    // Cuts the zero bytes left at the end when fewer bytes were read than Check announced; the
    // parser would otherwise see them.
    text.resize(read);
    picojson::value root;
    if (!zk::utils::ParseJson(text, root) || !root.is<picojson::object>()) {
        LogError("Load Stored Configuration failed: not a valid JSON Array");
        return false;
    }
    bool refused = false;
    // An entry that is not accepted does not stop the loop: the others still go into the table and
    // each refused key is logged, but the file does not count as complete.
    for (const auto& [key, value] : root.get<picojson::object>()) {
        std::string entry;
        if (zk::plugin::GetString(value, entry)) {
            into[key] = std::move(entry);
        } else {
            LogError("Failed to get string for key: " + key);
            refused = true;
        }
    }
    if (refused) {
        LogError("Loading stored configuration failed: could not be parsed");
        return false;
    }
    return true;
}

bool CConfigHandler::Save() {
    CConfigHandler& self = *Instance();
    std::lock_guard<std::mutex> saveLock(self.saveMutex);
    return self.SaveLocked();
}

// Stores all the values or puts the old ones back. saveMutex is held from the change to the end of
// the undo, so no other save can write the state in between; a Get may still see the new values
// while the files are written.
bool CConfigHandler::SetAndSave(std::map<std::string, std::string> values) {
    CConfigHandler& self = *Instance();
    std::unique_lock<std::mutex> saveLock(self.saveMutex);
    // What each key held before; nullopt means the key was absent, so that undoing erases it
    // instead of leaving an empty string.
    std::map<std::string, std::optional<std::string>> before;
    auto groupOf = [&self](const std::string& key) -> Table& {
        return IsConfigurationNumberRelevant(key) ? self.relevant : self.other;
    };
    self.WithTables(saveLock, [&] {
        // Moved, not copied: the values can be megabytes.
        for (auto& [key, value] : values) {
            Table& group = groupOf(key);
            auto it = group.find(key);
            if (it == group.end()) {
                before[key] = std::nullopt;
                group.emplace(key, std::move(value));
            } else {
                before[key] = std::move(it->second);
                it->second = std::move(value);
            }
        }
    });
    bool relevantWritten = false;
    if (self.SaveLocked(&relevantWritten)) return true;
    self.WithTables(saveLock, [&] {
        for (auto& [key, value] : before) {
            if (value) {
                groupOf(key)[key] = std::move(*value);
            } else {
                groupOf(key).erase(key);
            }
        }
    });
    // The first file already holds the new values if only the second write failed. For a new
    // "serial", for example, memory has the old one back by now, and this save writes it over the
    // new one on disk.
    if (relevantWritten) self.SaveLocked();
    return false;
}

// The caller holds saveMutex but not mtx, which is locked here just long enough to turn each table
// into text. The second file is tried only after the first was written, and relevantWritten tells
// the caller how far it got.
bool CConfigHandler::SaveLocked(bool* relevantWritten) {
    bool ok = false;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mtx);
        text = Serialise(relevant);
    }
    if (relevantWritten) *relevantWritten = false;
    if (zk::utils::FSHandler::Write(kRelevantFile, text.data(), text.size(), false)) {
        if (relevantWritten) *relevantWritten = true;
        {
            std::lock_guard<std::mutex> lock(mtx);
            text = Serialise(other);
        }
        ok = zk::utils::FSHandler::Write(kOtherFile, text.data(), text.size(), false);
    }
    if (!ok) LogError("Storing configuration failed");
    return ok;
}

// Writes two empty objects and does not delete the files, so a later load finds valid, empty
// tables.
bool CConfigHandler::Clear() {
    CConfigHandler& self = *Instance();
    std::lock_guard<std::mutex> saveLock(self.saveMutex);
    {
        std::lock_guard<std::mutex> lock(self.mtx);
        self.relevant.clear();
        self.other.clear();
    }
    return self.SaveLocked();
}

// The map is sorted, so equal content gives equal text whatever the order of the Set calls.
// Nothing is loaded here: before a first load the text covers just what is in memory.
void CConfigHandler::GetConfigForHash(std::string& out) {
    CConfigHandler& self = *Instance();
    std::lock_guard<std::mutex> lock(self.mtx);
    out = Serialise(self.relevant);
}

// Changes when a key or value in the relevant table does; entries in the other table have no
// effect.
uint64_t CConfigHandler::GetConfigurationNumberHash() {
    std::string text;
    GetConfigForHash(text);
    return zk::utils::Fnv1a64(text);
}

// Decides both the file a key is saved to and whether its value enters the hash, so a change to
// this list affects stored data as well.
bool CConfigHandler::IsConfigurationNumberRelevant(const std::string& key) {
    return key == "visibleAccessories.json" || key == "qbName" || key == "qbFirmwareVersion" ||
           key == "pluginVersion" || key == "serial";
}

// Forgets only the memory; the files stay, and the next Get or Set loads them again.
void CConfigHandler::ResetForTests() {
    CConfigHandler& self = *Instance();
    std::lock_guard<std::mutex> saveLock(self.saveMutex);
    std::lock_guard<std::mutex> lock(self.mtx);
    self.relevant.clear();
    self.other.clear();
    self.loaded = false;
}

}  // namespace zk::homekit
