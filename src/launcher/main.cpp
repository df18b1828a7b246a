// The VPN launcher service program: no console mode, no command-line options.
#include "Service_linux.h"

int main()
{
    return Service_Run();
}
