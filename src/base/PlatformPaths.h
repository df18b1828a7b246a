// Paths of the outside world that tests must be able to redirect. Each has a
// default and one environment setting that overrides it.
#pragma once

#include <string>

std::string PlatformPaths_RuntimeDir();      // TOVRA_RUNTIME_DIR, /run/tovra-access-vpn-launcher
std::string PlatformPaths_ConfigFile();      // TOVRA_CONFIG, /etc/tovra-access/tovra-access.conf
std::string PlatformPaths_DataDir();         // TOVRA_DATA_DIR, $XDG_DATA_HOME/HALVANE/tovra/tovra-access
std::string PlatformPaths_OpenVpn();         // TOVRA_OPENVPN, /usr/sbin/openvpn
std::string PlatformPaths_Traceroute();      // TOVRA_TRACEROUTE, /usr/bin/traceroute
std::string PlatformPaths_GaiConf();         // TOVRA_GAI_CONF, /etc/gai.conf
std::string PlatformPaths_FirmwareImage();   // TOVRA_FIRMWARE_IMAGE, <runtime dir>/rsmb
std::string PlatformPaths_FirmwareTables();  // TOVRA_FIRMWARE_TABLES, /sys/firmware/dmi/tables
std::string PlatformPaths_MachineId();       // TOVRA_MACHINE_ID, /etc/machine-id
// Directory of /proc/self/exe: where the "debug" marker lies.
std::string PlatformPaths_ProgramDir();
