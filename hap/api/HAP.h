#pragma once
// The HAP layer's API: everything its callers include.
#include "hap/api/HAPAccessory.h"
#include "hap/api/HAPAccessoryServer.h"
#include "hap/api/HAPAccessorySetup.h"
#include "hap/api/HAPBase.h"
#include "hap/api/HAPBuiltinHandlers.h"
#include "hap/api/HAPCharacteristic.h"
#include "hap/api/HAPPlatform.h"
#include "hap/api/HAPPlatformKeyValueStore.h"
#include "hap/api/HAPPlatformRunLoop.h"
#include "hap/api/HAPTypes.h"
