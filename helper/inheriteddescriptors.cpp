#include "confinement.h"

#include <cstdlib>
#include <dirent.h>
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
}

}
