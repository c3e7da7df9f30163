/*
 * Gives categories a type of their own, adding no data to CObjectBase.
 */
#pragma once
#include "wscommunicator/ObjectBase.h"

namespace zk::wscommunicator {

class CCategory : public CObjectBase {
public:
    CCategory(const std::string& uuid, const std::string& name) : CObjectBase(uuid, name) {}
};

}  // namespace zk::wscommunicator
