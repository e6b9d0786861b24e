#include "confinement.h"

#include <cstdlib>
#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Confinement {

namespace {

void closeFrom(int first)
{
    if (syscall(SYS_close_range, unsigned(first), ~0U, 0U) == 0)
        return;
    // Kernels before 5.9: every open descriptor by name.
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = dirfd(folder);
    int open[1024];
    int count = 0;
    while (const dirent *entry = readdir(folder)) {
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd >= first && fd != own && count < 1024)
            open[count++] = fd;
    }
    closedir(folder);
    for (int i = 0; i < count; ++i)
        close(open[i]);
}

// Root's capabilities, none of which a helper needs; it runs nothing, so
// none can come back.
void dropCapabilities()
{
    // Dropping from the bounding set needs a capability: first.
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
        prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, none);
}

}

void holdNothing(int argc, char **argv)
{
    // The start set this already; a helper started by other means needs it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have died before the line above: then this process
    // has another parent already.
    if (argc > 1 && getppid() != pid_t(atoll(argv[1])))
        _exit(0);
    closeFrom(STDERR_FILENO + 1);
    closeToOthers();
    dropCapabilities();
}

void closeToOthers()
{
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}
