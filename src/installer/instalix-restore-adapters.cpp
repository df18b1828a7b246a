// Run at boot: re-creates the recorded virtual network adapters (persistent tap
// devices do not survive a restart) so the launcher's OpenVPN finds its adapter.
#include <clocale>

#include "InstalixModule.h"

int main()
{
    setlocale(LC_ALL, "");
    g_logger.threshold = LOG_INFO;
    return TapAdapter_RestoreAll() == 0 ? 0 : 1;
}
