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
    SharedMemory(const std::string& objectName, std::size_t size) noexcept;

    ~SharedMemory();

    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The mapped bytes (page-aligned), or null.
    void* data() const noexcept { return view; }
    std::size_t size() const noexcept { return mappedSize; }
    bool isOpen() const noexcept { return view != nullptr; }

private:
#if defined(_WIN32)
    void* handle = nullptr; // the mapping's HANDLE; it keeps the object alive
#endif
    void* view = nullptr;
    std::size_t mappedSize = 0;
};

// The platform name of the object called `logicalName` (letters, digits, '-', '_', '.'):
// "Local\<logicalName>" on Windows, "/<logicalName>-u<effective user id>" on POSIX; a POSIX name
// longer than 31 characters becomes "/HL-<FNV-1a of logicalName, 8 hex digits>-u<user id>".
std::string sharedMemoryObjectName(std::string_view logicalName);

// Removes the name of a POSIX object so that the next opener creates a new one; mappings that
// exist stay valid. On Windows an object disappears with its last handle and this does nothing.
// Returns false when there was nothing to remove.
bool removeSharedMemory(const std::string& objectName) noexcept;

// Gives the rest of this thread's time slice to another ready thread.
void yieldThread() noexcept;

// A monotonic clock in whole milliseconds from an arbitrary origin.
std::uint64_t monotonicMillis() noexcept;
