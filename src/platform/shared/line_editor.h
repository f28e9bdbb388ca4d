// Line input with editing keys, file-name completion and recall of the
// answers given earlier in this run, on a terminal.
#pragma once

#include <string>

// Reads one line on the terminal of standard input and output, the cursor
// standing behind `shown`, the text already on its line. Tab completes the
// name of a file in the current folder, preferring names that end in
// `prefer` (".mip"; may be empty); a second Tab lists the names it chooses
// from. Up and Down recall the lines read after the same `shown`: each
// prompt has a history of its own. False when the input has ended.
// Whether lines can be edited here (on Linux, whether libedit loads; the
// first call loads it). Where not, lines are read as they come.
bool edit_line_available();
bool edit_line(const std::string& shown, const char* prefer, std::string& line);
// After a stop, once the screen is drawn again up to the prompt: the line
// typed so far, the cursor where it stood. Safe in a signal handler.
void edit_line_redraw();
