#pragma once

// Platform layer of the Link area: named shared memory, a thread yield and a monotonic clock.
// POSIX (Linux, macOS) uses shm_open and mmap; Windows uses a paging-file-backed file mapping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A named block of memory that every process of the same user (POSIX) or of the same login
// session (Windows) can map. Creating it zero-fills it; opening an existing one keeps its content.
//
// On POSIX the object's name carries the user's id, it is created with permissions 0600, and an
// existing object is used only when it belongs to this user and grants nothing to others.
class SharedMemory
{
public:
    // Maps nothing.
    SharedMemory() noexcept = default;

    // Creates or opens the object with the platform name `objectName` (see sharedMemoryObjectName)
    // and maps its first `size` bytes for reading and writing. On any failure nothing is mapped.
    SharedMemory (const std::string& objectName, std::size_t size) noexcept;

    ~SharedMemory();

    SharedMemory (const SharedMemory&) = delete;
    SharedMemory& operator= (const SharedMemory&) = delete;

    // The mapped bytes (page-aligned), or null.
    void* data() const noexcept { return view; }
    std::size_t size() const noexcept { return mappedSize; }
    bool isOpen() const noexcept { return view != nullptr; }

    // Why nothing is mapped.
    enum class Failure
    {
        none,
        cannotOpen, // the object could not be created or opened
        notPrivate, // it belongs to another user or grants others access (POSIX)
        cannotSize, // it could not be made large enough
        cannotMap
    };
    Failure failure() const noexcept { return failed; }

    // Whether the object still holds every mapped byte. Any process of the user can shrink a POSIX
    // object while others have it mapped, and touching a mapped byte beyond its end raises SIGBUS,
    // which kills the process: callers check this right before they touch the mapping. Windows
    // objects keep their size. A shrink that lands between this check and the access still raises
    // the signal; only a process-wide signal handler could catch that, which a plug-in must not
    // install in its host.
    bool coversMapping() const noexcept;

    // Grows a shrunk object back to the mapped size; the bytes it regains read as zero. False when
    // that fails or the object no longer belongs to this user alone.
    bool restoreSize() noexcept;

private:
#if defined(_WIN32)
    void* handle = nullptr; // the mapping's HANDLE; it keeps the object alive
#else
    int descriptor = -1; // kept open to check and restore the object's size
#endif
    void* view = nullptr;
    std::size_t mappedSize = 0;
    Failure failed = Failure::none;
};

// The platform name of the object called `logicalName`: "Local\<logicalName>" on Windows when it
// holds no backslash and fits MAX_PATH; "/<logicalName>-u<effective user id>" on POSIX when the
// logical name is made only of letters, digits, '-', '_' and '.' and the whole fits the 31
// characters macOS takes. Any other name becomes "Local\HL-<32 hex digits>" or "/HL-<26 base32
// characters>": the first 128 bits of the SHA-256 digest of the logical name (on POSIX of the whole
// name, user id included), so different names never meet in one object.
std::string sharedMemoryObjectName (std::string_view logicalName);

// Removes the name of a POSIX object so that the next opener creates a new one; mappings that
// exist stay valid. On Windows an object disappears with its last handle and this does nothing.
// Returns false when there was nothing to remove.
bool removeSharedMemory (const std::string& objectName) noexcept;

// Gives the rest of this thread's time slice to another ready thread.
void yieldThread() noexcept;

// A monotonic clock in whole milliseconds from an arbitrary origin.
std::uint64_t monotonicMillis() noexcept;
