// --write-palette: the reference table written as a palette file for an
// editor, so that pictures are painted in the game's colours.
#pragma once

#include <string>

// Writes the table of `palette` (or the reference of the current folder)
// to `output` in the form its extension names (see formats/palette), whole
// or not at all; an existing file only with `force`, and never the table's
// own file. Returns the exit status: 0, 1 on a failure, 2 when the
// extension names no form.
int write_palette_file(const char* program, const std::string& output, const std::string& palette, bool force);
