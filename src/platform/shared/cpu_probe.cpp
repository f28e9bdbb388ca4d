#include "platform/process.h"

// The processor asked through the compiler's probe where the C library has
// no answer to give (Windows, C libraries without <sys/platform/x86.h>).
// __builtin_cpu_init: this may run before the library's own constructors.
#if !MIP2PCX_CPU_FROM_LIBC
#if defined(__x86_64__) || defined(__i386__)
const char* cpu_lacks_ssse3() { return __builtin_cpu_init(), __builtin_cpu_supports("ssse3") ? nullptr : "SSSE3"; }
const char* cpu_lacks_avx2() { return __builtin_cpu_init(), __builtin_cpu_supports("avx2") ? nullptr : "AVX2"; }
const char* cpu_lacks_avx512()
{
    __builtin_cpu_init();
    return !__builtin_cpu_supports("avx512f")       ? "AVX512F"
           : !__builtin_cpu_supports("avx512bw")    ? "AVX512BW"
           : !__builtin_cpu_supports("avx512vbmi")  ? "AVX512_VBMI"
           : !__builtin_cpu_supports("avx512vbmi2") ? "AVX512_VBMI2"
           : !__builtin_cpu_supports("bmi2")        ? "BMI2"
                                                    : nullptr;
}
#else
const char* cpu_lacks_ssse3() { return "SSSE3"; }
const char* cpu_lacks_avx2() { return "AVX2"; }
const char* cpu_lacks_avx512() { return "AVX512F"; }
#endif
bool cpu_runs_ssse3() { return !cpu_lacks_ssse3(); }
bool cpu_runs_avx2() { return !cpu_lacks_avx2(); }
bool cpu_runs_avx512() { return !cpu_lacks_avx512(); }
#endif
