#pragma once
// Control uuids for accessory tests: U(group, 1) with a counter in the first
// group, from 16 on (the control harness's room and category use groups 1
// and 2). Their aids, AidFromUuid(uuid, 0) = group * 2^32 + 1, are distinct
// and stay below 2^53, which hap-controller's JavaScript numbers hold
// exactly. Header-only; needs the fake controller's StructureBuilder (the
// CMake target `hk_accessory_test_support` brings it).
#include <cstdint>
#include <string>

#include "StructureBuilder.h"

namespace hk::test {

class FixtureUuids {
public:
    explicit FixtureUuids(uint32_t firstGroup = 16) : group(firstGroup) {}
    std::string Next() { return zk::tools::CStructureBuilder::Uuid(group++, 1); }

private:
    uint32_t group;
};

}  // namespace hk::test
