#include "link/SharedMemory.h"

#include "link/Sha256.h"

#include <algorithm>

namespace
{
// The characters every platform takes in an object name as they are.
[[maybe_unused]] bool isPortableNameCharacter (char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
           || c == '.';
}

[[maybe_unused]] bool isPortableName (std::string_view name) noexcept
{
    return std::all_of (name.begin(), name.end(), isPortableNameCharacter);
}

// The first 128 bits of the SHA-256 digest of `name`, in `digits` (a power-of-two alphabet of 16
// or 32 characters), most significant bits first; the last character holds the leftover bits.
std::string digestName (std::string_view name, std::string_view digits)
{
    const Sha256Digest digest = sha256 (name);
    const int bitsPerDigit = digits.size() == 32 ? 5 : 4;
    std::string text;
    for (int bit = 0; bit < 128; bit += bitsPerDigit)
    {
        unsigned value = 0;
        for (int k = 0; k < bitsPerDigit; ++k)
        {
            const int b = bit + k;
            const unsigned byte = digest[static_cast<std::size_t> (b / 8)];
            const unsigned set = b < 128 ? (byte >> static_cast<unsigned> (7 - b % 8)) & 1u : 0u;
            value = value << 1 | set;
        }
        text += digits[value];
    }
    return text;
}
} // namespace

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>

SharedMemory::SharedMemory (const std::string& objectName, std::size_t size) noexcept
{
    failed = Failure::cannotOpen;
    if (objectName.empty() || size == 0 || size > 0xffffffffu)
        return;

    // Backed by the paging file, default security, read/write; an existing object of the same name
    // is opened instead and keeps its content. A new one is zero-filled.
    HANDLE mapping = CreateFileMappingA (INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         static_cast<DWORD> (size), objectName.c_str());
    if (mapping == nullptr)
        return;

    // Fails when an existing object is smaller than `size`.
    void* mapped = MapViewOfFile (mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (mapped == nullptr)
    {
        failed = Failure::cannotMap;
        CloseHandle (mapping);
        return;
    }
    failed = Failure::none;

    handle = mapping;
    view = mapped;
    mappedSize = size;
}

SharedMemory::~SharedMemory()
{
    if (view != nullptr)
        UnmapViewOfFile (view);
    if (handle != nullptr)
        CloseHandle (static_cast<HANDLE> (handle));
}

bool SharedMemory::coversMapping() const noexcept
{
    return view != nullptr;
}

bool SharedMemory::restoreSize() noexcept
{
    return view != nullptr;
}

std::string sharedMemoryObjectName (std::string_view logicalName)
{
    // The session-local namespace: other login sessions use other objects of the same name. A
    // name may hold anything but a backslash, which separates namespaces, and the whole must fit
    // MAX_PATH; such names are used as they are, as the sibling plug-ins use them.
    const std::string prefix = "Local\\";
    if (prefix.size() + logicalName.size() < MAX_PATH && logicalName.find ('\\') == std::string_view::npos)
        return prefix + std::string (logicalName);
    return prefix + "HL-" + digestName (logicalName, "0123456789abcdef");
}

bool removeSharedMemory (const std::string&) noexcept
{
    return false;
}

void yieldThread() noexcept
{
    SwitchToThread();
}

std::uint64_t monotonicMillis() noexcept
{
    const auto sinceOrigin = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t> (
        std::chrono::duration_cast<std::chrono::milliseconds> (sinceOrigin).count());
}

#else // POSIX

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{
constexpr mode_t ownerReadWrite = S_IRUSR | S_IWUSR;

// macOS refuses shared-memory names longer than 31 characters (PSHMNAMLEN). The same rule holds
// on every POSIX system so that all of them derive the same names.
constexpr std::size_t posixNameMaxLength = 31;

// Creates the object with permissions 0600, or opens the existing one. Returns -1 on failure.
int createOrOpen (const char* name) noexcept
{
    // Another process may remove the name between our two calls; a few rounds settle that.
    for (int round = 0; round < 4; ++round)
    {
        int fd = shm_open (name, O_RDWR | O_CREAT | O_EXCL, ownerReadWrite);
        if (fd >= 0)
        {
            // The umask may have taken the owner's rights away; set exactly 0600. Failure is
            // caught by the ownership check that follows.
            (void) fchmod (fd, ownerReadWrite);
            return fd;
        }
        if (errno != EEXIST)
            return -1;

        fd = shm_open (name, O_RDWR, 0);
        if (fd >= 0)
            return fd;
        if (errno != ENOENT)
            return -1;
    }
    return -1;
}

// An object somebody else created under our name must not be used: another user could read
// or change what we write, or hand us a size that faults on access.
bool isPrivateToThisUser (const struct stat& status) noexcept
{
    return status.st_uid == geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Makes the object at least `size` bytes long. A new object has size 0, and touching mapped
// bytes beyond the object's size raises SIGBUS, so nothing is mapped before this succeeds.
bool ensureSize (int fd, struct stat& status, std::size_t size) noexcept
{
    if (static_cast<std::uint64_t> (status.st_size) >= size)
        return true;

    // Growing zero-fills. Two processes may race here; growing to the same size twice is
    // harmless, and where a second ftruncate is refused the size check below decides.
    (void) ftruncate (fd, static_cast<off_t> (size));
    if (fstat (fd, &status) != 0)
        return false;
    return status.st_size >= 0 && static_cast<std::uint64_t> (status.st_size) >= size;
}
} // namespace

SharedMemory::SharedMemory (const std::string& objectName, std::size_t size) noexcept
{
    failed = Failure::cannotOpen;
    if (objectName.empty() || size == 0)
        return;

    const int fd = createOrOpen (objectName.c_str());
    if (fd < 0)
        return;

    struct stat status
    {};
    void* mapped = MAP_FAILED;
    if (fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
        failed = Failure::cannotOpen;
    else if (! isPrivateToThisUser (status))
        failed = Failure::notPrivate;
    else if (! ensureSize (fd, status, size))
        failed = Failure::cannotSize;
    else if ((mapped = mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
        failed = Failure::cannotMap;

    if (mapped == MAP_FAILED)
    {
        close (fd);
        return;
    }

    descriptor = fd;
    view = mapped;
    mappedSize = size;
    failed = Failure::none;
}

SharedMemory::~SharedMemory()
{
    if (view != nullptr)
        munmap (view, mappedSize);
    if (descriptor >= 0)
        close (descriptor);
}

bool SharedMemory::coversMapping() const noexcept
{
    struct stat status
    {};
    return view != nullptr && fstat (descriptor, &status) == 0 && status.st_size >= 0
           && static_cast<std::uint64_t> (status.st_size) >= mappedSize;
}

bool SharedMemory::restoreSize() noexcept
{
    struct stat status
    {};
    return view != nullptr && fstat (descriptor, &status) == 0 && isPrivateToThisUser (status)
           && ensureSize (descriptor, status, mappedSize);
}

std::string sharedMemoryObjectName (std::string_view logicalName)
{
    // One object per user, as the Windows "Local\" namespace gives one per session.
    const std::string user = "-u" + std::to_string (static_cast<unsigned long> (geteuid()));
    std::string name = "/";
    name.append (logicalName);
    name.append (user);
    if (name.size() <= posixNameMaxLength && isPortableName (logicalName))
        return name;

    // Too long for macOS, or holding what has no place in a file name ('/', spaces, control bytes,
    // bytes beyond ASCII): the object is named by 128 bits of a digest of the whole name, the user
    // included, in 26 base32 characters.
    return "/HL-" + digestName (name, "abcdefghijklmnopqrstuvwxyz234567");
}

bool removeSharedMemory (const std::string& objectName) noexcept
{
    return shm_unlink (objectName.c_str()) == 0;
}

void yieldThread() noexcept
{
    sched_yield();
}

std::uint64_t monotonicMillis() noexcept
{
    timespec now {};
    clock_gettime (CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t> (now.tv_sec) * 1000u
           + static_cast<std::uint64_t> (now.tv_nsec) / 1000000u;
}

#endif
