// tervaned: the VPN daemon. Configured by TERVANE_* environment variables
// (tervaned --help lists them).
#include "control/main/entry.h"

int main(int argc, char** argv) { tervane::daemon::DaemonMain(argc, argv); }
