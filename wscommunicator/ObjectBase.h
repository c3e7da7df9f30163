#pragma once
#include <picojson.h>

#include <atomic>
#include <mutex>
#include <string>

#include "utils/CompactMutex.h"

namespace zk::wscommunicator {

// What rooms, categories and controls share: uuid, name and two flags.
// Names are written by the session thread and read elsewhere, so the texts
// are copied under a small lock of their own.
class CObjectBase {
public:
    CObjectBase(const std::string& uuid, const std::string& name);
    virtual ~CObjectBase() = default;

    // Takes name, favorite and secured from `other`; true when any differed.
    virtual bool Update(CObjectBase* other, picojson::value& details);

    std::string Uuid() const { return uuid; }
    std::string Name() const;
    bool Favorite() const { return favorite.load(); }
    bool Secured() const { return secured.load(); }
    void SetFavorite(bool value) { favorite.store(value); }
    void SetSecured(bool value) { secured.store(value); }
    std::string GetLogText() const;

protected:
    void SetName(const std::string& value);

private:
    const std::string uuid;
    std::string name;
    std::atomic<bool> favorite{false};
    std::atomic<bool> secured{false};
    mutable zk::utils::CCompactMutex textMutex;
};

}  // namespace zk::wscommunicator
