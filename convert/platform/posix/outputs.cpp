#include "platform/outputs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/cleanup.h"
#include "platform/signals.h"

// Blocks the signals that end the program while a file is created and
// registered, so that none can leave it behind unregistered.
struct HoldSignals {
    sigset_t old;
    HoldSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        add_ending_signals(set);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~HoldSignals() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

bool create_scratch(Stream& s, const std::string& name, int& slot)
{
    HoldSignals hold;
    if (!create_new(s, name))
        return false;
    slot = cleanup_add(name);
    return true;
}

bool output_open(Output& o, const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    o.name = name;
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    for (int tries = 0; tries < 100; ++tries) {
        o.temp = dir + "." + base + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
        if (create_scratch(o.s, o.temp, o.slot))
            return true;
        if (errno != EEXIST)
            break;
    }
    o.temp.clear();
    return false;
}

// Gives `from` the name `to` unless a file has that name, also one that
// appeared after the caller last looked.
static bool rename_new(const char* from, const char* to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    // Filesystems without renameat2: the new name, then the old one gone.
    if (link(from, to) != 0)
        return false;
    unlink(from);
    return true;
}

bool output_commit(Output& o, bool replace)
{
    bool ok = close_stream(o.s);
    if (ok)
        ok = replace ? rename(o.temp.c_str(), o.name.c_str()) == 0 : rename_new(o.temp.c_str(), o.name.c_str());
    int e = errno;
    if (!ok)
        unlink(o.temp.c_str());
    o.temp.clear();
    cleanup_remove(o.slot);
    o.slot = -1;
    errno = e;
    return ok;
}

void output_discard(Output& o)
{
    close_stream(o.s);
    if (!o.temp.empty())
        unlink(o.temp.c_str());
    o.temp.clear();
    cleanup_remove(o.slot);
    o.slot = -1;
}

