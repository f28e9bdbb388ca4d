// Files as stdio streams: for the small reads of a header or a colour table,
// and the writes of a FileSink.
#pragma once

#include <cstdio>
#include <string>

struct Stream {
    std::FILE* f = nullptr;
};

// Opens a file for reading. False, with errno set, when it cannot.
bool open_read(Stream& s, const std::string& name);
// Creates a file that must not exist yet, to be written through a FileSink:
// the stream keeps no buffer, since the sink hands it large pieces. False,
// with errno set, when it cannot.
bool create_new(Stream& s, const std::string& name);
// Closes the stream; false, with errno set, when buffered data could not be written.
bool close_stream(Stream& s);
