#include "show/look.h"

#include <chafa.h>

#include <algorithm>
#include <cctype>

const char* look_unsupported() { return nullptr; }

namespace {

// The value of NAME in env, or "" where it is not set.
std::string value_of(const std::vector<std::string>& env, const std::string& name)
{
    for (const std::string& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return "";
}

// The locale's character set as the C library would take it: the first
// of LC_ALL, LC_CTYPE and LANG that is set.
bool utf8_locale(const std::vector<std::string>& env)
{
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (!(locale = value_of(env, name)).empty())
            break;
    std::string folded;
    for (char ch : locale)
        if (ch != '-' && ch != '_')
            folded += char(std::tolower(static_cast<unsigned char>(ch)));
    return folded.find("utf8") != std::string::npos;
}

// chafa's description of the terminal, with the common sequences filled
// in where its entry lacks them. The caller lets it go.
ChafaTermInfo* term_info(const std::vector<std::string>& env)
{
    std::vector<gchar*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<gchar*>(e.c_str()));
    envp.push_back(nullptr);
    ChafaTermDb* db = chafa_term_db_get_default();
    ChafaTermInfo* ti = chafa_term_db_detect(db, envp.data());
    ChafaTermInfo* fallback = chafa_term_db_get_fallback_info(db);
    chafa_term_info_supplement(ti, fallback);
    chafa_term_info_unref(fallback);
    return ti;
}

struct Canvases {
    ChafaSymbolMap* symbols = nullptr;
    ChafaCanvasConfig* config = nullptr;
    ChafaCanvas* canvas = nullptr;
    ChafaTermInfo* term = nullptr;
    ~Canvases()
    {
        if (canvas)
            chafa_canvas_unref(canvas);
        if (config)
            chafa_canvas_config_unref(config);
        if (symbols)
            chafa_symbol_map_unref(symbols);
        if (term)
            chafa_term_info_unref(term);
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
            gunichar ch = chafa_canvas_get_char_at(canvas, x, y);
            line += ch >= 0x20 && ch < 0x7F ? char(ch) : ' ';
        }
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
    look.unicode = utf8_locale(env);
    const std::string term = value_of(env, "TERM");
    if (term.empty() || term == "dumb") {
        look.unicode = false;  // a terminal that knows nothing: ASCII, no colours
        return look;
    }
    // Only the sequences of the terminal's own entry say it draws
    // pictures; the fallback filled in colours only.
    std::vector<gchar*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<gchar*>(e.c_str()));
    envp.push_back(nullptr);
    ChafaTermInfo* own = chafa_term_db_detect(chafa_term_db_get_default(), envp.data());
    if (is_terminal && chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_BEGIN_KITTY_IMMEDIATE_IMAGE_V1))
        look.form = LookForm::kitty;
    else if (is_terminal && chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_BEGIN_SIXELS))
        look.form = LookForm::sixels;
    const std::string colorterm = value_of(env, "COLORTERM");
    if (colorterm == "truecolor" || colorterm == "24bit")
        look.colours = LookColours::truecolor;
    else if (chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_SET_COLOR_FGBG_256))
        look.colours = LookColours::colours256;
    else if (chafa_term_info_have_seq(own, CHAFA_TERM_SEQ_SET_COLOR_FGBG_16))
        look.colours = LookColours::colours16;
    chafa_term_info_unref(own);
    return look;
}

void fit_cells(int64_t width, int64_t height, int& columns, int& rows, int cell_w, int cell_h)
{
    columns = std::max(columns, 1);
    rows = std::max(rows, 1);
    // chafa scales within its own limits of a 32-bit size; a canvas is
    // far smaller than that.
    chafa_calc_canvas_geometry(gint(std::clamp<int64_t>(width, 1, 1 << 30)),
                               gint(std::clamp<int64_t>(height, 1, 1 << 30)), &columns, &rows,
                               gfloat(cell_w) / gfloat(cell_h), TRUE, FALSE);
    columns = std::max(columns, 1);
    rows = std::max(rows, 1);
}

std::string draw_look(const Canvas& c, int columns, int rows, const Look& look, int cell_w, int cell_h)
{
    cell_w = std::max(cell_w, 1);
    cell_h = std::max(cell_h, 1);
    // Symbols are drawn in cells half as wide as tall, whatever the font.
    const bool pixels = look.form != LookForm::symbols;
    fit_cells(c.width, c.height, columns, rows, pixels ? cell_w : 1, pixels ? cell_h : 2);

    Canvases k;
    k.config = chafa_canvas_config_new();
    chafa_canvas_config_set_geometry(k.config, columns, rows);
    if (pixels) {
        chafa_canvas_config_set_pixel_mode(
            k.config, look.form == LookForm::kitty ? CHAFA_PIXEL_MODE_KITTY : CHAFA_PIXEL_MODE_SIXELS);
        chafa_canvas_config_set_cell_geometry(k.config, cell_w, cell_h);
        chafa_canvas_config_set_canvas_mode(k.config, CHAFA_CANVAS_MODE_TRUECOLOR);
    } else {
        k.symbols = chafa_symbol_map_new();
        if (look.unicode)
            chafa_symbol_map_add_by_tags(k.symbols, ChafaSymbolTags(CHAFA_SYMBOL_TAG_BLOCK | CHAFA_SYMBOL_TAG_SPACE));
        else
            chafa_symbol_map_add_by_tags(k.symbols, CHAFA_SYMBOL_TAG_ASCII);
        chafa_canvas_config_set_symbol_map(k.config, k.symbols);
        ChafaCanvasMode mode = CHAFA_CANVAS_MODE_FGBG;
        if (look.colours == LookColours::truecolor)
            mode = CHAFA_CANVAS_MODE_TRUECOLOR;
        else if (look.colours == LookColours::colours256)
            mode = CHAFA_CANVAS_MODE_INDEXED_240;  // the 16 the user may have redefined left out
        else if (look.colours == LookColours::colours16)
            mode = CHAFA_CANVAS_MODE_INDEXED_16;
        chafa_canvas_config_set_canvas_mode(k.config, mode);
    }
    k.canvas = chafa_canvas_new(k.config);
    chafa_canvas_draw_all_pixels(k.canvas, CHAFA_PIXEL_RGBA8_UNASSOCIATED, c.rgba.data(), c.w, c.h, c.w * 4);
    if (!pixels && look.colours == LookColours::none)
        return plain_cells(k.canvas, columns, rows);

    k.term = term_info(look.env);
    GString* printed = chafa_canvas_print(k.canvas, k.term);
    std::string text(printed->str, printed->len);
    g_string_free(printed, TRUE);
    if (text.empty() || text.back() != '\n')
        text += '\n';
    return text;
}
