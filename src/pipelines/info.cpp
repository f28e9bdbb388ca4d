#include "pipelines/info.h"

#include <algorithm>
#include <cerrno>

#include "formats/mip/stack.h"
#include "platform/files.h"
#include "base/shown_name.h"

Failure mip_facts(const std::string& name, MipFacts& f)
{
    f = MipFacts{};
    f.name = name;
    MipFile m;
    if (Failure bad = mip_open_input(m, name))
        return bad;
    f.length = m.length;
    ConversionState st;
    if (f.length < 0) {
        // A stream: read on to tell whether it is cut, but no further than
        // a margin past what the verdict needs, so that one without an end
        // is answered at once as the conversion answers it.
        m.length = -1;
        const Verdict v = mip_judge(m, true, st);
        const int64_t wanted = v == Verdict::good ? mip_bytes_needed(st) : int64_t(m.head_len);
        const int64_t bound = wanted + stream_margin;
        int64_t n = int64_t(m.head_len);
        const auto count = [&](const uint8_t*, size_t got) {
            n += int64_t(got);
            return true;
        };
        if (!read_to_end(m.in.f, count, uint64_t(bound + 1 - n))) {
            const int e = errno;
            return failure(Failure::input, name, "cannot read", e);
        }
        if (n > bound)
            f.longer_than = bound;
        else
            f.length = n;
    }
    mip_close(m);  // its header is all that is judged from here
    m.length = f.length;
    f.verdict = mip_judge(m, true, st);
    if ((f.kind = picture_instead(m, f.verdict)) != nullptr) {
        // Never the sizes of a picture's header read as a MIP header's.
        f.why = refusal_text(m, f.verdict, st, 0);
        f.verdict = Verdict::not_mip;
        return {};
    }
    if (f.verdict == Verdict::not_mip) {
        f.why = verdict_text(f.verdict, st, 0);
        return {};
    }
    f.header = true;
    f.kind = "MIP";
    f.width = st.X;
    f.rows = st.Y;
    f.images = header_image_count(m.head);
    f.offset = st.start;
    f.needed = mip_bytes_needed(st);
    // Told beside any verdict: a file too large for PCX may be cut too.
    if (f.length >= 0)
        f.missing = std::max<int64_t>(f.needed - f.length, 0);
    else
        f.missing = f.needed > f.longer_than ? -1 : 0;
    f.why = verdict_text(f.verdict, st, f.missing);
    for (const ImageSize& s : image_sizes(st))
        f.sizes.emplace_back(s.x, s.y);
    const int64_t listed = std::max<int64_t>(f.images, 1);
    f.more = listed > int64_t(f.sizes.size()) ? listed - int64_t(f.sizes.size()) : 0;
    return {};
}

// "N bytes", or of a stream not read to its end "more than N bytes".
static std::string length_text(const MipFacts& f)
{
    return f.length >= 0 ? counted(f.length, "byte") : "more than " + counted(f.longer_than, "byte");
}

std::string info_line(const MipFacts& f)
{
    std::string s = shown_name(f.name);
    s += ": ";
    if (!f.header) {
        s += length_text(f);
        s += ", ";
        s += f.why;
        s += '\n';
        return s;
    }
    s += "MIP ";
    s += std::to_string(f.width);
    s += 'x';
    s += std::to_string(f.rows);
    s += ", ";
    s += std::to_string(f.images);
    s += f.images == 1 ? " image" : " images";
    if (f.images < 1)
        s += " (taken as 1)";
    for (const auto& [w, h] : f.sizes) {
        s += ' ';
        s += std::to_string(w);
        s += 'x';
        s += std::to_string(h);
    }
    if (f.more) {
        s += " and ";
        s += std::to_string(f.more);
        s += " of width 0";
    }
    s += ", pixels at ";
    s += std::to_string(f.offset);
    s += ", ";
    s += length_text(f);
    s += ", needs ";
    s += std::to_string(f.needed);
    s += ", ";
    s += f.why;
    s += '\n';
    return s;
}

// The length of the UTF-8 character at the start of `s`, or 0 where its
// bytes are none: overlong forms, surrogates and code points past U+10FFFF
// are none either.
static size_t utf8_char(std::string_view s)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    if (s.size() < n || b(1) < lo || b(1) > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF)
            return 0;
    return n;
}

std::string json_string(std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    while (!s.empty()) {
        const unsigned char c = static_cast<unsigned char>(s[0]);
        const size_t n = utf8_char(s);
        if (n == 0) {
            out += "\\udc";
            out += hex[c >> 4];
            out += hex[c & 15];
            s.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F || (c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0)) {
            // The C1 controls too (U+0080 to U+009F): a terminal takes
            // U+009B as CSI, as it takes ESC [.
            const unsigned char v = c == 0xC2 ? static_cast<unsigned char>(s[1]) : c;
            out += "\\u00";
            out += hex[v >> 4];
            out += hex[v & 15];
        } else
            out.append(s.substr(0, n));
        s.remove_prefix(n);
    }
    return out + "\"";
}

static std::string verdict_word(Verdict v)
{
    switch (v) {
    case Verdict::good: return "good";
    case Verdict::cut: return "cut";
    case Verdict::not_mip: return "not a MIP picture";
    case Verdict::too_large: return "too large for PCX";
    }
    return "";
}

std::string info_json(const MipFacts& f)
{
    const std::string null = "null";
    const auto num = [&](int64_t v) { return f.header ? std::to_string(v) : null; };
    std::string s = "{\"name\":";
    s += json_string(f.name);
    s += ",\"width\":";
    s += num(f.width);
    s += ",\"rows\":";
    s += num(f.rows);
    s += ",\"images\":";
    s += num(f.images);
    s += ",\"sizes\":";
    if (f.header) {
        s += '[';
        for (size_t i = 0; i < f.sizes.size(); ++i) {
            s += i ? ",[" : "[";
            s += std::to_string(f.sizes[i].first);
            s += ',';
            s += std::to_string(f.sizes[i].second);
            s += ']';
        }
        s += ']';
    } else {
        s += null;
    }
    s += ",\"more_images\":";
    s += num(f.more);
    s += ",\"offset\":";
    s += num(f.offset);
    s += ",\"length\":";
    s += f.length >= 0 ? std::to_string(f.length) : null;
    s += ",\"longer_than\":";
    s += f.longer_than >= 0 ? std::to_string(f.longer_than) : null;
    s += ",\"needed\":";
    s += num(f.needed);
    s += ",\"verdict\":\"";
    s += verdict_word(f.verdict);
    s += "\",\"missing\":";
    s += f.header && f.missing >= 0 ? std::to_string(f.missing) : null;  // of a header's needs
    s += ",\"kind\":";
    s += f.kind ? std::string("\"") + f.kind + "\"" : null;
    s += "}\n";
    return s;
}
