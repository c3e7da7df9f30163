#pragma once
// The named base of characteristics, services and accessories.
#include <string>

namespace zk::homekit {

class CHkObjectBase {
public:
    explicit CHkObjectBase(std::string name) : name(std::move(name)) {}
    virtual ~CHkObjectBase() = default;
    CHkObjectBase(const CHkObjectBase&) = delete;
    CHkObjectBase& operator=(const CHkObjectBase&) = delete;

    virtual std::string GetName() const { return name; }
    virtual std::string GetLogName() const { return GetName(); }

private:
    const std::string name;  // fixed at construction: other threads read it
};

}  // namespace zk::homekit
