// A look at one picture file before converting it: a MIP file's images
// side by side through the reference table, a PCX or PNG picture in its
// own colours, under a line with its name and size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/failure.h"
#include "show/look.h"

struct ShowSettings {
    int columns = look_columns_not_terminal;  // character cells the look fits in
    int rows = look_columns_not_terminal;
    Look look;
    // The reference table, for MIP files: null when there is none (its
    // own line has been printed then).
    std::function<const uint8_t*()> table;
};

// The text that shows `name` ("-": standard input) into `text`, and the
// warning lines of a cut MIP file into `warnings`; "" or the failure line
// (`program`'s).
Failure show_file(const char* program, const std::string& name, const ShowSettings& how, std::string& text,
                  std::string& warnings);
