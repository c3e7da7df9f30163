#include "ProcessEntry.h"

int main(int argc, char** argv) { return zk::process::RunPluginProcess(argc, argv); }
