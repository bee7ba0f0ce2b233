// Loaded into a run of brackmoor-key (LD_PRELOAD), kills it (SIGKILL) as it is about to mark a
// tagged copy as its own, before the mark is set: a copy that had its name by then would be left
// unmarked, and no later run would remove it. Every other extended attribute is set as usual.
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

// Seen from outside the library (the build hides symbols by default), to stand in for the C
// library's.
extern "C" [[gnu::visibility ("default")]] int fsetxattr (int fd, const char* name, const void* value, size_t size, int flags) noexcept
{
    if (std::strcmp (name, "user.brackmoor-key.copy-of") == 0)
        ::kill (::getpid(), SIGKILL);
    return static_cast<int> (::syscall (SYS_fsetxattr, fd, name, value, size, flags));
}
