#pragma once
// The layer's log lines go to the plugin's log writer. Never pass secrets.
#include <string>

void HAPLogError(const std::string& text);
void HAPLogInfo(const std::string& text);
