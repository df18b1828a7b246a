/*
 * Reads version data from an ELF64 program file. It finds the section named kSection through the
 * section-name string table, copies that section into memory and checks its header. It then keeps
 * the whole block and its translation value. GetString later walks the name/value pairs that
 * follow the 12-byte header. Every failure is thrown as HResultError built from an errno value:
 * ENODATA when the data is absent or malformed, ENOENT when a name is missing.
 */
#include "VersionHelper.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ClientCodes.h"

// Block layout: "TVVI", the 32-bit length of the translation entry, the entry (language in the
// upper 16 bits, code page in the lower), then NUL-terminated name/value pairs up to an empty name.

namespace {

constexpr char kSection[] = ".tovra_version";
// Files larger than 512 MiB are refused before any of their headers are read.
constexpr off_t kMaxFile = 512 * 1024 * 1024;

[[noreturn]] void ThrowErrno(int err)
{
    // An errno of 0 becomes EIO, so a thrown error never carries a success code.
    throw HResultError{HResultFromErrno(err ? err : EIO)};
}

[[noreturn]] void ThrowNoData()
{
    // The file has no (usable) version data: ERROR_RESOURCE_TYPE_NOT_FOUND's place, ENODATA here.
    ThrowErrno(ENODATA);
}

// pread does not move the file offset. Partial reads continue at the advanced offset, EINTR is
// retried, and end of file (0) or any other error returns false.
bool ReadAt(int fd, void* out, size_t size, off_t offset)
{
    char* p = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

std::vector<char> ReadSection(int fd, off_t fileSize)
{
    Elf64_Ehdr eh;
    if (!ReadAt(fd, &eh, sizeof eh, 0)) ThrowNoData();
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) ThrowNoData();
    // The entry size must match Elf64_Shdr, because the whole header table is read as an array of
    // that struct; the string-table index must name an existing header.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) ThrowNoData();
    if (eh.e_shoff == 0 || eh.e_shoff > static_cast<uint64_t>(fileSize)) ThrowNoData();
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(eh.e_shoff))) ThrowNoData();
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_offset + names.sh_size > static_cast<uint64_t>(fileSize)) ThrowNoData();
    // One extra NUL byte, so strcmp at any sh_name below sh_size stops inside the buffer even when
    // the table's last string lacks its terminator.
    std::vector<char> nameTable(names.sh_size + 1, '\0');
    if (!ReadAt(fd, nameTable.data(), names.sh_size, static_cast<off_t>(names.sh_offset))) ThrowNoData();
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_name >= names.sh_size) continue;
        if (std::strcmp(&nameTable[sh.sh_name], kSection) != 0) continue;
        // A match with no file bytes, with no size, or larger than 64 KiB ends the search as
        // missing data; later sections with the same name are not tried.
        if (sh.sh_type == SHT_NOBITS || sh.sh_size == 0 || sh.sh_size > 64 * 1024) ThrowNoData();
        if (sh.sh_offset + sh.sh_size > static_cast<uint64_t>(fileSize)) ThrowNoData();
        std::vector<char> block(sh.sh_size);
        if (!ReadAt(fd, block.data(), block.size(), static_cast<off_t>(sh.sh_offset))) ThrowNoData();
        return block;
    }
    // Reached when no section name matches kSection.
    ThrowNoData();
}

}  // namespace

void CVersionHelper::Load(const QString& path)
{
    QByteArray name = path.toUtf8();
    // O_NONBLOCK keeps open from waiting on a FIFO; the S_ISREG test below then rejects anything
    // that is not a regular file.
    int fd = open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) ThrowErrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
        int err = errno;
        close(fd);
        if (err == 0 || S_ISREG(st.st_mode) == 0) ThrowNoData();
        ThrowErrno(err);
    }
    std::vector<char> block;
    // The descriptor is closed before the exception goes on to the caller.
    try {
        block = ReadSection(fd, st.st_size);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    // Layout check: bytes 0-3 are the magic, 4-7 must hold 4, and 8-11 hold the translation, so a
    // usable block has at least 12 bytes. memcpy reads the values in native byte order without
    // needing alignment.
    if (block.size() < 8 || std::memcmp(block.data(), "TVVI", 4) != 0) ThrowNoData();
    uint32_t entryLength;
    std::memcpy(&entryLength, block.data() + 4, 4);
    if (entryLength != 4 || block.size() < 12) ThrowNoData();
    uint32_t translation;
    std::memcpy(&translation, block.data() + 8, 4);
    // The members change only after every check has passed, so a failed Load leaves the earlier
    // data in place.
    m_block = std::move(block);
    m_translation = translation;
}

QString CVersionHelper::GetString(const QString& name) const
{
    if (m_block.size() < 12) ThrowNoData();
    QByteArray wanted = name.toUtf8();
    // Pairs start right after the 12-byte header. Example: the bytes "Ver\0" "1.2\0" give keyLen 3
    // and valueAt = at + 4, the value "1.2" of length 3, and a next pair at valueAt + 4. The first
    // matching name wins.
    size_t at = 12;
    const size_t end = m_block.size();
    while (at < end) {
        const char* key = m_block.data() + at;
        size_t keyLen = strnlen(key, end - at);
        // An empty name ends the list; a name with no NUL before the end of the block stops the
        // walk.
        if (keyLen == 0 || at + keyLen >= end) break;
        size_t valueAt = at + keyLen + 1;
        const char* value = m_block.data() + valueAt;
        size_t valueLen = strnlen(value, end - valueAt);
        // A value with no terminator inside the block also stops the walk, and the name is then
        // reported as missing.
        if (valueAt + valueLen >= end) break;
        if (wanted == QByteArray(key, static_cast<qsizetype>(keyLen)))
            return QString::fromUtf8(value, static_cast<qsizetype>(valueLen));
        at = valueAt + valueLen + 1;
    }
    ThrowErrno(ENOENT);
}
