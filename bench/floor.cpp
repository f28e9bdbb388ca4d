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

// Writes n bytes of the buffer; false on an error.
bool put(size_t n)
{
    for (size_t done = 0; done < n;) {
        const ssize_t w = write(1, buffer + done, n - done);
        if (w < 0 && errno != EINTR)
            return false;
        if (w > 0)
            done += size_t(w);
    }
    return true;
}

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
    // What is read goes out again as it comes, up to the count, as a
    // converter's output follows its input; the rest at the end.
    unsigned long long left = bytes;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror(argv[1]);
            return 1;
        }
        const size_t due = left < (unsigned long long)n ? size_t(left) : size_t(n);
        if (!put(due)) {
            std::perror("write");
            return 1;
        }
        left -= due;
    }
    for (; left; left -= left < sizeof buffer ? left : sizeof buffer)
        if (!put(left < sizeof buffer ? size_t(left) : sizeof buffer)) {
            std::perror("write");
            return 1;
        }
    return 0;
}
