#pragma once
// The plugin's small key/value configuration: texts under text keys, kept in
// memory and stored in two JSON files below the storage root. The keys that
// describe what HomeKit controllers see of the bridge go to
// "pluginStore.json"; their stored form gives the configuration hash that
// decides whether the accessory server's configuration number moves. Every
// other key goes to "pluginStoreOther.json".
//
// Both files are compact JSON objects, members in ascending byte order, every
// value a JSON string, "/" written as "\/", an empty group written as {}.
//
// Locks: saveMutex, then mtx. mtx guards the tables and the loaded flag and is
// held only while loading, storing, looking up or serialising. saveMutex is
// held from the first serialisation of a save to the end of its second write,
// and by every load, so that saves reach the files in the order in which they
// serialised and a load never reads a file that a save is replacing. Nothing
// outside this class and the file operations is called under either.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zk::homekit {

class CConfigHandler {
public:
    static constexpr const char* kRelevantFile = "pluginStore.json";
    static constexpr const char* kOtherFile = "pluginStoreOther.json";

    // Created on first use and never destroyed: any thread may use the store
    // until the process has ended.
    static CConfigHandler* Instance();

    // Stores the value under the key (in the key's group); with `save` both
    // files are written at once. False only when the save failed.
    static bool Set(const std::string& key, const std::string& value, bool save);
    // The same with the number's decimal text.
    static bool Set(const std::string& key, int32_t value, bool save);
    // True and the value when the key is known; false and "" otherwise.
    static bool Get(const std::string& key, std::string& out);

    // Stores every value under its key and writes both files once. When the
    // save fails the tables take back what they held before (and the files
    // are written with it again if the first one already changed), so a
    // failed change is neither kept in memory nor saved later with another
    // key. True when saved.
    static bool SetAndSave(std::map<std::string, std::string> values);

    // Empties both tables and reads both files again. While no file could be
    // taken completely the store stays unloaded, and every Set and Get loads
    // again (dropping values that were set without saving). True when loaded.
    static bool Load();
    // Writes both files: the relevant one first, the other only when that
    // write succeeded. True when both were written.
    static bool Save();
    // Empties both tables and saves; the result is that of the save.
    static bool Clear();

    // The serialised relevant table, exactly the text "pluginStore.json" gets.
    static void GetConfigForHash(std::string& out);
    // FNV-1a 64 of GetConfigForHash: the same text gives the same value in
    // every run and build, so it may be stored and compared later.
    static uint64_t GetConfigurationNumberHash();
    // True for "visibleAccessories.json", "qbName", "qbFirmwareVersion",
    // "pluginVersion" and "serial".
    static bool IsConfigurationNumberRelevant(const std::string& key);

    // Tests only: empties both tables and clears the loaded flag; the files
    // stay as they are.
    static void ResetForTests();

    virtual ~CConfigHandler() = default;

private:
    using Table = std::map<std::string, std::string>;

    CConfigHandler() = default;

    // Runs `use` under mtx on loaded tables, loading first when needed. A
    // load needs saveMutex, which `saveLock` holds or is given.
    template <typename Fn>
    auto WithTables(std::unique_lock<std::mutex>& saveLock, Fn use);
    // Under saveMutex and mtx.
    void LoadLocked();
    bool LoadFile(const char* name, Table& into);
    // Under saveMutex. `relevantWritten`, when given, tells whether the
    // first file was replaced.
    bool SaveLocked(bool* relevantWritten = nullptr);

    Table other;
    Table relevant;
    std::mutex mtx;
    bool loaded = false;
    std::mutex saveMutex;
};

}  // namespace zk::homekit
