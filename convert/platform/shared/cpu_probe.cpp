#include "platform/process.h"

// The processor asked through the compiler's probe where the C library has
// no answer to give (Windows, C libraries without <sys/platform/x86.h>).
// __builtin_cpu_init: this may run before the library's own constructors.
#if !MIP2PCX_CPU_FROM_LIBC
#if defined(__x86_64__) || defined(__i386__)
bool cpu_runs_ssse3() { return __builtin_cpu_init(), __builtin_cpu_supports("ssse3"); }
bool cpu_runs_avx2() { return __builtin_cpu_init(), __builtin_cpu_supports("avx2"); }
bool cpu_runs_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
}
#else
bool cpu_runs_ssse3() { return false; }
bool cpu_runs_avx2() { return false; }
bool cpu_runs_avx512() { return false; }
#endif
#endif
