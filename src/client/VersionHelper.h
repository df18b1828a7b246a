// Reads string values of a program's version data (made at build time, kept in the ELF section
// ".tovra_version" of the program file).
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

class CVersionHelper {
public:
    virtual ~CVersionHelper() = default;
    // Reads the version data of the file at path; throws HResultError when it has none or it is malformed.
    void Load(const QString& path);
    // The value of name in the first translation; throws HResultError when it is missing.
    QString GetString(const QString& name) const;
    uint32_t Translation() const { return m_translation; }

private:
    std::vector<char> m_block;
    uint32_t m_translation = 0;
};
