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
// Standard input, as a stream of its own (closing it leaves descriptor 0).
bool open_stdin(Stream& s);
// Creates a file that must not exist yet, to be written through a FileSink:
// the stream keeps no buffer, since the sink hands it large pieces. False,
// with errno set, when it cannot.
bool create_new(Stream& s, const std::string& name);
// The same over a descriptor of a file opened for writing; the stream owns
// it then, also when this fails.
bool stream_of_fd(Stream& s, int fd, const char* mode);
// Closes the stream; false, with errno set, when buffered data could not be written.
bool close_stream(Stream& s);
