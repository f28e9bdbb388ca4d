// Drawing a canvas on Windows, without libchafa: the console of Windows 10
// and later takes virtual terminal sequences (turned on for standard
// output at the start, put back at the end: platform/win/process.cpp), so
// the look is drawn as Unicode half blocks, the upper half of each cell in
// the foreground colour and the lower half in the background, in 24-bit
// colour. Output that is not a console is judged by its environment as the
// Linux build judges it: nothing known of a terminal (no TERM, or dumb)
// gets plain ASCII; otherwise colours and, in a UTF-8 locale, blocks.
#include "show/look.h"
#include "platform/console.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

struct Colour {
    int r = 0, g = 0, b = 0;
    bool shown = false;  // false where the canvas is transparent
    bool operator==(const Colour&) const = default;
};

// The average of the canvas's pixels in [x0, x1) by [y0, y1); shown where
// at least half of them are.
Colour average(const Canvas& c, int64_t x0, int64_t x1, int64_t y0, int64_t y1)
{
    int64_t r = 0, g = 0, b = 0, n = 0, all = 0;
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x, ++all) {
            const uint8_t* p = c.rgba.data() + (size_t(y) * size_t(c.w) + size_t(x)) * 4;
            if (p[3] < 128)
                continue;
            r += p[0];
            g += p[1];
            b += p[2];
            ++n;
        }
    if (n == 0 || 2 * n < all)
        return {};
    return {int((r + n / 2) / n), int((g + n / 2) / n), int((b + n / 2) / n), true};
}

// The nearest of the 256-colour palette's 6 x 6 x 6 cube and its greys.
int index_256(const Colour& c)
{
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    auto value = [](int l) { return l == 0 ? 0 : 55 + 40 * l; };
    const int lr = level(c.r), lg = level(c.g), lb = level(c.b);
    auto distance = [&](int r, int g, int b) {
        return (c.r - r) * (c.r - r) + (c.g - g) * (c.g - g) + (c.b - b) * (c.b - b);
    };
    const int cube = distance(value(lr), value(lg), value(lb));
    const int mean = (c.r + c.g + c.b) / 3;
    const int grey = std::clamp((mean - 3) / 10, 0, 23);
    const int gv = 8 + 10 * grey;
    return distance(gv, gv, gv) < cube ? 232 + grey : 16 + 36 * lr + 6 * lg + lb;
}

// The sequence that sets the foreground (38) or background (48) colour.
std::string colour_sequence(int layer, const Colour& c, LookColours colours)
{
    if (!c.shown)
        return "\x1b[" + std::to_string(layer + 1) + "m";  // the console's own
    char s[40];
    if (colours == LookColours::truecolor)
        std::snprintf(s, sizeof s, "\x1b[%d;2;%d;%d;%dm", layer, c.r, c.g, c.b);
    else
        std::snprintf(s, sizeof s, "\x1b[%d;5;%dm", layer, index_256(c));
    return s;
}

// Plain ASCII by brightness, for output that takes no colours.
char ascii_of(const Colour& c)
{
    static const char ramp[] = " .:-=+*#%@";
    if (!c.shown)
        return ' ';
    const int light = (c.r * 299 + c.g * 587 + c.b * 114) / 1000;
    return ramp[std::min(9, light * 10 / 256)];
}

}  // namespace

const char* look_unsupported()
{
    const OutConsole o = out_console();
    return o.console && !o.sequences ? "--show needs a console that takes VT sequences (Windows 10 or later)" : nullptr;
}

Look pick_look(const std::vector<std::string>& env, bool is_terminal)
{
    Look look;
    look.env = env;
    if (is_terminal) {
        look.colours = LookColours::truecolor;
        look.unicode = true;
        return look;
    }
    const std::string term = env_value(env, "TERM");
    if (term.empty() || term == "dumb")
        return look;  // ASCII, no colours
    look.unicode = env_utf8_locale(env);
    const std::string colorterm = env_value(env, "COLORTERM");
    look.colours = colorterm == "truecolor" || colorterm == "24bit" ? LookColours::truecolor : LookColours::colours256;
    return look;
}

void fit_cells(int64_t width, int64_t height, int& columns, int& rows, int cell_w, int cell_h)
{
    columns = std::max(columns, 1);
    rows = std::max(rows, 1);
    cell_w = std::max(cell_w, 1);
    cell_h = std::max(cell_h, 1);
    width = std::clamp<int64_t>(width, 1, int64_t(1) << 30);
    height = std::clamp<int64_t>(height, 1, int64_t(1) << 30);
    // As wide as allowed, then as tall as the shape makes it, or less.
    const double across = double(width) / cell_w, down = double(height) / cell_h;
    double scale = std::min(columns / across, rows / down);
    columns = std::clamp(int(across * scale + 0.5), 1, columns);
    rows = std::clamp(int(down * scale + 0.5), 1, rows);
}

std::string draw_look(const Canvas& c, int columns, int rows, const Look& look, int, int)
{
    // The console's window, less the heading and the prompt after it.
    const OutConsole o = out_console();
    if (o.console && o.rows > 2)
        rows = std::min(rows, o.rows - 2);
    const bool blocks = look.unicode && look.colours != LookColours::none;
    // A cell shows two pixels, one above the other, with blocks.
    fit_cells(c.width, c.height, columns, rows, 1, 2);
    std::string text;
    const int64_t W = std::max(c.w, 1), H = std::max(c.h, 1);
    auto span = [](int64_t i, int64_t n, int64_t size, int64_t& from, int64_t& to) {
        from = i * size / n;
        to = std::max(from + 1, (i + 1) * size / n);
        to = std::min(to, size);
        from = std::min(from, to - 1);
    };
    for (int y = 0; y < rows; ++y) {
        std::string line;
        Colour fg, bg;
        bool any = false;  // a colour set in this line
        for (int x = 0; x < columns; ++x) {
            int64_t x0, x1, y0, y1, m0, m1;
            span(x, columns, W, x0, x1);
            span(2 * y, 2 * rows, H, y0, m0);
            span(2 * y + 1, 2 * rows, H, m1, y1);
            if (c.rgba.empty()) {
                line += ' ';
                continue;
            }
            const Colour top = average(c, x0, x1, y0, m0), bottom = average(c, x0, x1, m1, y1);
            if (look.colours == LookColours::none) {
                line += ascii_of(average(c, x0, x1, y0, y1));
                continue;
            }
            if (!blocks) {
                // A space in the cell's colour.
                const Colour whole = average(c, x0, x1, y0, y1);
                if (!any || !(whole == bg))
                    line += colour_sequence(48, whole, look.colours);
                bg = whole;
                any = true;
                line += ' ';
                continue;
            }
            // The upper half block over the lower half's background; where
            // only the lower half shows, the lower block over the console's.
            Colour want_fg = top, want_bg = bottom;
            const char* glyph = "\xe2\x96\x80";  // U+2580
            if (!top.shown && bottom.shown) {
                want_fg = bottom;
                want_bg = Colour{};
                glyph = "\xe2\x96\x84";  // U+2584
            } else if (!top.shown) {
                glyph = " ";
            }
            if (!any || !(want_bg == bg))
                line += colour_sequence(48, want_bg, look.colours);
            if (want_fg.shown && (!any || !(want_fg == fg)))
                line += colour_sequence(38, want_fg, look.colours);
            if (want_fg.shown)
                fg = want_fg;
            bg = want_bg;
            any = true;
            line += glyph;
        }
        if (any)
            line += "\x1b[0m";
        else
            line.erase(line.find_last_not_of(' ') + 1);
        text += line + '\n';
    }
    return text;
}
