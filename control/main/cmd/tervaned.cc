// tervaned: the VPN daemon. Takes no arguments; configured by TERVANE_*
// environment variables (see control/settings/settings.h).
#include "control/main/entry.h"

int main() { tervane::daemon::DaemonMain(); }
