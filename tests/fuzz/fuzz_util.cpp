// Dates of replies and stored files, and the signed "[AAA]" section with its ports.
// Input: a date text, then the INI text holding the section.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "AutoFree.h"
#include "FuzzSupport.h"
#include "IniReader.h"
#include "QelUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 128 * 1024) return 0;
    static EVP_PKEY* ca_key = fuzz::LoadPublicKeyFromCert("ca_cert.pem");
    std::vector<std::string> parts = fuzz::Split(data, size, 2);

    struct tm when;
    std::memset(&when, 0x5a, sizeof when);
    str_to_tm(parts[0].c_str(), &when);

    const std::string& text = parts.size() > 1 ? parts[1] : parts[0];
    IniReaderPtr reader(IniReader_New(text.c_str(), text.size()));
    if (!reader) std::abort();
    BufferPtr values(Buffer_New());
    if (!values) std::abort();
    read_aaa_value(reader.get(), "Address", values.get());
    read_aaa_value(reader.get(), "Port", values.get());

    char* addresses[2] = {nullptr, nullptr};
    uint16_t ports[2] = {};
    uint16_t udp_ports[2] = {};
    read_aaa_section(reader.get(), ca_key, addresses, ports, udp_ports);
    std::free(addresses[0]);
    std::free(addresses[1]);
    return 0;
}
