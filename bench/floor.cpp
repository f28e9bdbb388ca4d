// The floor of one conversion, for the benchmark: reads the MIP file whole
// and writes as many bytes as the conversion's output has, nothing else.
//
//   mip2pcx-floor FILE BYTES
//
// FILE may be - for standard input; the bytes go to standard output. Only
// the C library's calls, so that its start-up is that of the least program.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char buffer[1 << 20];

}  // namespace

int main(int argc, char** argv)
{
    char* end = nullptr;
    const unsigned long long bytes = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
    if (argc != 3 || !*argv[2] || *end) {
        std::fputs("usage: mip2pcx-floor FILE BYTES\n", stderr);
        return 2;
    }
    const int in = std::strcmp(argv[1], "-") == 0 ? 0 : open(argv[1], O_RDONLY);
    if (in < 0) {
        std::perror(argv[1]);
        return 1;
    }
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR) {
            std::perror(argv[1]);
            return 1;
        }
    }
    for (unsigned long long left = bytes; left;) {
        const ssize_t n = write(1, buffer, left < sizeof buffer ? size_t(left) : sizeof buffer);
        if (n < 0 && errno != EINTR) {
            std::perror("write");
            return 1;
        }
        if (n > 0)
            left -= (unsigned long long)n;
    }
    return 0;
}
