#pragma once

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <sys/types.h>
#include <vector>

namespace testsupport
{
// The kernel's ids of this process's threads, in ascending order.
inline std::vector<pid_t> processThreads()
{
    std::vector<pid_t> ids;
    if (auto* dir = ::opendir ("/proc/self/task"))
    {
        while (auto* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                ids.push_back (static_cast<pid_t> (std::atoi (entry->d_name)));
        ::closedir (dir);
    }
    std::sort (ids.begin(), ids.end());
    return ids;
}
} // namespace testsupport
