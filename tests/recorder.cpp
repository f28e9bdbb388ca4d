// The speaker and the clock of the test build: they neither sound nor wait,
// but write what they were asked to do, one line each, to the file named by
// MIP2PCX_RECORD.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/speaker.h"

static void record(const std::string& line)
{
    const char* path = std::getenv("MIP2PCX_RECORD");
    if (!path)
        return;
    if (std::FILE* f = std::fopen(path, "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void speaker_on(int hz) { record("tone " + std::to_string(hz)); }
void speaker_off() { record("off"); }
void speaker_quiet() {}  // nothing sounds here to stop
void wait_ms(int ms) { record("wait " + std::to_string(ms) + " ms"); }
void wait_s(int s) { record("wait " + std::to_string(s) + " s"); }
