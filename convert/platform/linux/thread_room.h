// Threads that a library starts on its own and cannot do without: how many
// the system gives, asked before they are started.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <vector>

// How many threads to start beside the caller's, counted with it: `wanted`
// where the process limit lets that many start side by side now and a few
// more beside them (other processes of the user come and go meanwhile),
// otherwise 1, the caller's alone, which exists. Under a limit on the
// address space, 1 as well: what a thread's stack and memory take there is
// only known once it has failed.
inline unsigned threads_to_be_had(unsigned wanted)
{
    rlimit as{};
    if (wanted <= 1 || (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY))
        return 1;
    pthread_attr_t small;
    if (pthread_attr_init(&small) != 0)
        return 1;
    pthread_attr_setstacksize(&small, size_t(64) << 10);
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);  // they wait on it, and end when it is let go
    constexpr unsigned margin = 8;
    std::vector<pthread_t> made;
    for (unsigned i = 1; i < wanted + margin; ++i) {
        pthread_t t;
        if (pthread_create(
                &t, &small,
                [](void*) -> void* {
                    pthread_mutex_lock(&m);
                    pthread_mutex_unlock(&m);
                    return nullptr;
                },
                nullptr) != 0)
            break;
        made.push_back(t);
    }
    pthread_mutex_unlock(&m);
    for (pthread_t t : made)
        pthread_join(t, nullptr);
    pthread_attr_destroy(&small);
    return made.size() + 1 == wanted + margin ? wanted : 1;
}
