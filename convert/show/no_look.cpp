// The build without libchafa (Windows): nothing is drawn, and the front
// end is told why in a line it can print.
#include "show/look.h"

const char* look_unsupported() { return "--show is not supported in this build"; }

Look pick_look(const std::vector<std::string>& env, bool)
{
    Look look;
    look.env = env;
    return look;
}

void fit_cells(int64_t, int64_t, int& columns, int& rows, int, int)
{
    columns = 0;
    rows = 0;
}

std::string draw_look(const Canvas&, int, int, const Look&, int, int) { return ""; }
