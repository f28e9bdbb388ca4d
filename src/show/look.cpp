/*
 * Turns a canvas into terminal text through libchafa, which is loaded on first need. pick_look
 * judges the environment once and records the form, the colours and the environment itself in a
 * Look. draw_look then fits the picture into the cells allowed, sets up a chafa canvas to match
 * the Look, and returns either chafa's printed sequences or, without colours, bare characters.
 * Every chafa and GLib call goes through the table `cf`, so chafa_loaded must have returned true
 * before one is made.
 */
#include "show/look.h"

#include <chafa.h>

#include <algorithm>
#include <climits>
#include <cctype>

#include "platform/libraries.h"
#include "core/thread_budget.h"
#include "platform/process.h"

namespace {

// libchafa (and GLib with it) is opened when a look is first drawn, not
// linked: every conversion would load them at its start for nothing.
struct Chafa {
    // Each pointer takes its type from chafa.h, so a call that doesn't match the header's
    // declaration fails to compile. The leading :: names the library's function and not the member
    // of the same name.
    decltype(&::chafa_calc_canvas_geometry) chafa_calc_canvas_geometry = nullptr;
    decltype(&::chafa_canvas_config_new) chafa_canvas_config_new = nullptr;
    decltype(&::chafa_canvas_config_set_canvas_mode) chafa_canvas_config_set_canvas_mode = nullptr;
    decltype(&::chafa_canvas_config_set_cell_geometry) chafa_canvas_config_set_cell_geometry = nullptr;
    decltype(&::chafa_canvas_config_set_geometry) chafa_canvas_config_set_geometry = nullptr;
    decltype(&::chafa_canvas_config_set_pixel_mode) chafa_canvas_config_set_pixel_mode = nullptr;
    decltype(&::chafa_canvas_config_set_symbol_map) chafa_canvas_config_set_symbol_map = nullptr;
    decltype(&::chafa_canvas_config_unref) chafa_canvas_config_unref = nullptr;
    decltype(&::chafa_canvas_draw_all_pixels) chafa_canvas_draw_all_pixels = nullptr;
    decltype(&::chafa_canvas_get_char_at) chafa_canvas_get_char_at = nullptr;
    decltype(&::chafa_canvas_new) chafa_canvas_new = nullptr;
    decltype(&::chafa_canvas_print) chafa_canvas_print = nullptr;
    decltype(&::chafa_canvas_unref) chafa_canvas_unref = nullptr;
    decltype(&::chafa_symbol_map_add_by_tags) chafa_symbol_map_add_by_tags = nullptr;
    decltype(&::chafa_symbol_map_new) chafa_symbol_map_new = nullptr;
    decltype(&::chafa_symbol_map_unref) chafa_symbol_map_unref = nullptr;
    decltype(&::chafa_term_db_detect) chafa_term_db_detect = nullptr;
    decltype(&::chafa_term_db_get_default) chafa_term_db_get_default = nullptr;
    decltype(&::chafa_term_db_get_fallback_info) chafa_term_db_get_fallback_info = nullptr;
    decltype(&::chafa_term_info_have_seq) chafa_term_info_have_seq = nullptr;
    decltype(&::chafa_term_info_supplement) chafa_term_info_supplement = nullptr;
    decltype(&::chafa_term_info_unref) chafa_term_info_unref = nullptr;
    decltype(&::chafa_set_n_threads) chafa_set_n_threads = nullptr;
    decltype(&::g_string_free) g_string_free = nullptr;
};
// Its pointers are null until chafa_loaded has filled them in.
Chafa cf;

// The static is initialised once, even with several threads calling, and its result is kept: a
// failed load is not tried again.
bool chafa_loaded()
{
    static const bool loaded = open_library(MIP2PCX_CHAFA_SONAME, cf, [](void* lib, Chafa& c) {
        // One missing symbol makes the whole load fail, so no caller has to test single pointers.
        // A function added to Chafa needs its line here too, or its pointer stays null.
        return bind_symbol(lib, "chafa_calc_canvas_geometry", c.chafa_calc_canvas_geometry) &&
               bind_symbol(lib, "chafa_canvas_config_new", c.chafa_canvas_config_new) &&
               bind_symbol(lib, "chafa_canvas_config_set_canvas_mode", c.chafa_canvas_config_set_canvas_mode) &&
               bind_symbol(lib, "chafa_canvas_config_set_cell_geometry", c.chafa_canvas_config_set_cell_geometry) &&
               bind_symbol(lib, "chafa_canvas_config_set_geometry", c.chafa_canvas_config_set_geometry) &&
               bind_symbol(lib, "chafa_canvas_config_set_pixel_mode", c.chafa_canvas_config_set_pixel_mode) &&
               bind_symbol(lib, "chafa_canvas_config_set_symbol_map", c.chafa_canvas_config_set_symbol_map) &&
               bind_symbol(lib, "chafa_canvas_config_unref", c.chafa_canvas_config_unref) &&
               bind_symbol(lib, "chafa_canvas_draw_all_pixels", c.chafa_canvas_draw_all_pixels) &&
               bind_symbol(lib, "chafa_canvas_get_char_at", c.chafa_canvas_get_char_at) &&
               bind_symbol(lib, "chafa_canvas_new", c.chafa_canvas_new) &&
               bind_symbol(lib, "chafa_canvas_print", c.chafa_canvas_print) &&
               bind_symbol(lib, "chafa_canvas_unref", c.chafa_canvas_unref) &&
               bind_symbol(lib, "chafa_symbol_map_add_by_tags", c.chafa_symbol_map_add_by_tags) &&
               bind_symbol(lib, "chafa_symbol_map_new", c.chafa_symbol_map_new) &&
               bind_symbol(lib, "chafa_symbol_map_unref", c.chafa_symbol_map_unref) &&
               bind_symbol(lib, "chafa_term_db_detect", c.chafa_term_db_detect) &&
               bind_symbol(lib, "chafa_term_db_get_default", c.chafa_term_db_get_default) &&
               bind_symbol(lib, "chafa_term_db_get_fallback_info", c.chafa_term_db_get_fallback_info) &&
               bind_symbol(lib, "chafa_term_info_have_seq", c.chafa_term_info_have_seq) &&
               bind_symbol(lib, "chafa_term_info_supplement", c.chafa_term_info_supplement) &&
               bind_symbol(lib, "chafa_term_info_unref", c.chafa_term_info_unref) &&
               bind_symbol(lib, "chafa_set_n_threads", c.chafa_set_n_threads) &&
               bind_symbol(lib, "g_string_free", c.g_string_free);
    });
    return loaded;
}

}  // namespace

#ifndef MIP2PCX_CHAFA_HINT
#define MIP2PCX_CHAFA_HINT ""
#endif

const char* look_unsupported()
{
    // The pieces are joined at compile time, so both macros have to be string literals.
    return chafa_loaded() ? nullptr
                          : "--show needs libchafa (" MIP2PCX_CHAFA_SONAME
                            "), which cannot be loaded" MIP2PCX_CHAFA_HINT;
}

namespace {

// chafa's description of the terminal, with the common sequences filled
// in where its entry lacks them. The caller lets it go.
ChafaTermInfo* term_info(const std::vector<std::string>& env)
{
    // The pointers lead into the strings of `env`, which must stay unchanged while chafa reads
    // them. The closing null marks the end of the list, as in a C environment.
    std::vector<gchar*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<gchar*>(e.c_str()));
    envp.push_back(nullptr);
    // The default database belongs to chafa and is not released here. The fallback description is
    // a reference of our own, let go once its sequences have been merged into `ti`.
    ChafaTermDb* db = cf.chafa_term_db_get_default();
    ChafaTermInfo* ti = cf.chafa_term_db_detect(db, envp.data());
    ChafaTermInfo* fallback = cf.chafa_term_db_get_fallback_info(db);
    cf.chafa_term_info_supplement(ti, fallback);
    cf.chafa_term_info_unref(fallback);
    return ti;
}

// Owns what one drawing takes from chafa and releases it on every way out, an exception included.
// Members not reached yet are null and are skipped.
struct Canvases {
    ChafaSymbolMap* symbols = nullptr;
    ChafaCanvasConfig* config = nullptr;
    ChafaCanvas* canvas = nullptr;
    ChafaTermInfo* term = nullptr;
    ~Canvases()
    {
        if (canvas)
            cf.chafa_canvas_unref(canvas);
        if (config)
            cf.chafa_canvas_config_unref(config);
        if (symbols)
            cf.chafa_symbol_map_unref(symbols);
        if (term)
            cf.chafa_term_info_unref(term);
    }
};

// The cells of a canvas without colours, character by character: only
// what the symbol map holds, and newlines.
std::string plain_cells(ChafaCanvas* canvas, int columns, int rows)
{
    std::string text;
    for (int y = 0; y < rows; ++y) {
        std::string line;
        for (int x = 0; x < columns; ++x) {
            gunichar ch = cf.chafa_canvas_get_char_at(canvas, x, y);
            line += ch >= 0x20 && ch < 0x7F ? char(ch) : ' ';
        }
        // On a line of spaces alone the search gives npos, and npos + 1 wraps to 0, so the whole
        // line is erased and just its newline remains.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + '\n';
    }
    return text;
}

}  // namespace

Look pick_look(const std::vector<std::string>& env, bool is_terminal)
{
    Look look;
    look.env = env;
    look.unicode = env_utf8_locale(env);
    const std::string term = env_value(env, "TERM");
    // The library is asked for last, so a terminal without a usable TERM never causes it to be
    // loaded. Past this point `cf` can be used.
    if (term.empty() || term == "dumb" || !chafa_loaded()) {
        look.unicode = false;  // a terminal that knows nothing: ASCII, no colours
        return look;
    }
    // Only the sequences of the terminal's own entry say it draws
    // pictures; the fallback filled in colours only.
    std::vector<gchar*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<gchar*>(e.c_str()));
    envp.push_back(nullptr);
    ChafaTermInfo* own = cf.chafa_term_db_detect(cf.chafa_term_db_get_default(), envp.data());
    // Kitty is preferred where the terminal has both. Output that is not a terminal keeps the
    // symbols form, whatever its TERM promises, but may still get colours below.
    if (is_terminal && cf.chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_BEGIN_KITTY_IMMEDIATE_IMAGE_V1))
        look.form = LookForm::kitty;
    else if (is_terminal && cf.chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_BEGIN_SIXELS))
        look.form = LookForm::sixels;
    // COLORTERM is asked before the entry, and then the richer palette before the poorer. Where
    // none of these answers, the colours stay `none` and draw_look returns bare characters.
    const std::string colorterm = env_value(env, "COLORTERM");
    if (colorterm == "truecolor" || colorterm == "24bit")
        look.colours = LookColours::truecolor;
    else if (cf.chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_SET_COLOR_FGBG_256))
        look.colours = LookColours::colours256;
    else if (cf.chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_SET_COLOR_FGBG_16))
        look.colours = LookColours::colours16;
    cf.chafa_term_info_unref(own);
    return look;
}

// `columns` and `rows` go in as the limits and come out as the size to use. In cells of 10 by 20 a
// picture of 640 by 320 allowed 80 by 24 comes out as 80 by 20: the width is the limit, and a cell
// is twice as tall as wide. Small pictures are enlarged too, as TRUE allows; the FALSE after it
// forbids stretching out of shape. Without the library the limits are just raised to at least 1.
void fit_cells(int64_t width, int64_t height, int& columns, int& rows, int cell_w, int cell_h)
{
    columns = std::max(columns, 1);
    rows = std::max(rows, 1);
    if (!chafa_loaded())
        return;
    // chafa scales within its own limits of a 32-bit size; a canvas is
    // far smaller than that.
    cf.chafa_calc_canvas_geometry(gint(std::clamp<int64_t>(width, 1, 1 << 30)),
                                  gint(std::clamp<int64_t>(height, 1, 1 << 30)), &columns, &rows,
                                  gfloat(cell_w) / gfloat(cell_h), TRUE, FALSE);
    // A very long or very flat picture can be scaled down to no cells in one direction; one is
    // kept.
    columns = std::max(columns, 1);
    rows = std::max(rows, 1);
}

std::string draw_look(const Canvas& c, int columns, int rows, const Look& look, int cell_w, int cell_h)
{
    if (!chafa_loaded())
        return "";
    cell_w = std::max(cell_w, 1);
    cell_h = std::max(cell_h, 1);
    // Symbols are drawn in cells half as wide as tall, whatever the font.
    const bool pixels = look.form != LookForm::symbols;
    // The shape comes from the picture's own size, not from c.w and c.h, which were rounded up
    // when the step was applied.
    fit_cells(c.width, c.height, columns, rows, pixels ? cell_w : 1, pixels ? cell_h : 2);

    // One drawing at a time, so one thread per core in all, as the thread
    // budget gives a single conversion; but only as many as can be had:
    // GLib's pool waits for ever on work handed to a thread it could not
    // start (a process limit, an address space too small for the stacks).
    cf.chafa_set_n_threads(int(threads_to_be_had(one_per_core(UINT_MAX))));
    // GLib ends the process where memory runs out: room for what chafa
    // takes is made sure of first, and given back for it to use.
    const size_t cells = size_t(columns) * size_t(rows) * size_t(pixels ? cell_w * cell_h : 64);
    // Volatile, because a compiler may otherwise drop an allocation that is freed at once, and the
    // test with it.
    static void* volatile room;
    // Throws std::bad_alloc when the room is not there, which a caller can catch. For 80 by 24
    // cells of symbols, `cells` is 1920 * 64 = 122880, so 491520 bytes are asked for on top of the
    // fixed 1 MiB and twice the canvas.
    room = ::operator new((size_t(1) << 20) + 4 * cells + 2 * c.rgba.size());
    ::operator delete(room);

    Canvases k;
    k.config = cf.chafa_canvas_config_new();
    cf.chafa_canvas_config_set_geometry(k.config, columns, rows);
    if (pixels) {
        cf.chafa_canvas_config_set_pixel_mode(k.config, look.form == LookForm::kitty ? CHAFA_PIXEL_MODE_KITTY
                                                                                     : CHAFA_PIXEL_MODE_SIXELS);
        cf.chafa_canvas_config_set_cell_geometry(k.config, cell_w, cell_h);
        // Pictures are always drawn in full colour; look.colours matters for symbols alone.
        cf.chafa_canvas_config_set_canvas_mode(k.config, CHAFA_CANVAS_MODE_TRUECOLOR);
    } else {
        k.symbols = cf.chafa_symbol_map_new();
        if (look.unicode)
            cf.chafa_symbol_map_add_by_tags(k.symbols,
                                            ChafaSymbolTags(CHAFA_SYMBOL_TAG_BLOCK | CHAFA_SYMBOL_TAG_SPACE));
        else
            cf.chafa_symbol_map_add_by_tags(k.symbols, CHAFA_SYMBOL_TAG_ASCII);
        cf.chafa_canvas_config_set_symbol_map(k.config, k.symbols);
        // Stays so for a look without colours: the cells then differ by their characters only.
        ChafaCanvasMode mode = CHAFA_CANVAS_MODE_FGBG;
        if (look.colours == LookColours::truecolor)
            mode = CHAFA_CANVAS_MODE_TRUECOLOR;
        else if (look.colours == LookColours::colours256)
            mode = CHAFA_CANVAS_MODE_INDEXED_240;  // the 16 the user may have redefined left out
        else if (look.colours == LookColours::colours16)
            mode = CHAFA_CANVAS_MODE_INDEXED_16;
        cf.chafa_canvas_config_set_canvas_mode(k.config, mode);
    }
    k.canvas = cf.chafa_canvas_new(k.config);
    // The pixels are c.w by c.h with rows packed tightly, hence c.w * 4 bytes from one row to the
    // next. chafa scales them to the cells set above. Unassociated means that the colours are not
    // multiplied by alpha, which is how canvas_row and canvas_fill store them.
    cf.chafa_canvas_draw_all_pixels(k.canvas, CHAFA_PIXEL_RGBA8_UNASSOCIATED, c.rgba.data(), c.w, c.h, c.w * 4);
    if (!pixels && look.colours == LookColours::none)
        return plain_cells(k.canvas, columns, rows);

    // Here the fallback's sequences are wanted: printing needs them even where the terminal's
    // entry lacks them, and the form has already been chosen without them.
    k.term = term_info(look.env);
    GString* printed = cf.chafa_canvas_print(k.canvas, k.term);
    // Copied by length before the GString goes; TRUE frees its characters along with it.
    std::string text(printed->str, printed->len);
    cf.g_string_free(printed, TRUE);
    // What chafa prints need not end its last line, but callers are promised a final newline.
    if (text.empty() || text.back() != '\n')
        text += '\n';
    return text;
}
