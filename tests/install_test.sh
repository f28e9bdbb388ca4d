#!/usr/bin/env bash
# What `cmake --install` and `cpack -G DEB` give a user: every file in its
# place, the program stripped and hardened as Debian's programs are, a
# manual page that man formats without a warning, a completion that offers
# the options and the pictures, a sample that converts as the README says,
# and a package that lists them all, declares what it needs to run and that
# lintian passes.
#
#   install_test.sh BUILD-FOLDER SOURCE-FOLDER
set -uo pipefail
# The package's files and folders get their modes from the staging's umask.
umask 022
build=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
for tool in readelf groff cpack dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (bash scripts/test installs it)"; exit 1; }
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "FAIL: no project version in $build/CMakeCache.txt"; exit 1; }
files=(bin/mip2pcx share/man/man1/mip2pcx.1.gz share/bash-completion/completions/mip2pcx
       bin/pcx2mip share/man/man1/pcx2mip.1.gz share/bash-completion/completions/pcx2mip
       share/doc/mip2pcx/README.md share/doc/mip2pcx/LICENSE share/doc/mip2pcx/copyright
       share/doc/mip2pcx/changelog.Debian.gz share/doc/mip2pcx/examples/sample.mip
       share/doc/mip2pcx/examples/sunny.pcx)
# Through a string, not a pipe: grep -q leaves at the first match, and the
# writer's SIGPIPE would fail the pipeline under pipefail.
has_symbols() { grep -q ' \.symtab ' <<<"$(readelf -S -W "$1")"; }

# The loader's cache: the path it opens for each soname (ldconfig is in
# /sbin, which a plain user's PATH may lack).
loader_path() {
    local ldconfig
    ldconfig=$(command -v ldconfig || echo /sbin/ldconfig)
    "$ldconfig" -p | awk -v s="$1" '$1 == s && /x86-64|\(libc6\)/ { print $NF; exit }'
}
owner_of() {
    # owner_of SONAME: the installed package of the library the loader
    # would open for SONAME, "" where there is none.
    local path real p
    path=$(loader_path "$1")
    [ -n "$path" ] || return 0
    real=$(readlink -f "$path")
    for p in "$real" "${real#/usr}" "$path"; do
        dpkg-query -S "$p" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return 0
    done
    return 0
}
# Staged under a prefix, as a plain `cmake --install` does it.
stage=$tmp/stage/usr
cmake --install "$build" --prefix "$stage" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; bad "cmake --install failed"; }
for f in "${files[@]}"; do
    [ -f "$stage/$f" ] || bad "not installed: $f"
done
[ -x "$stage/bin/mip2pcx" ] || bad "the installed program is not executable"
has_symbols "$build/mip2pcx" || bad "the built program has no symbol table, so the strip check below proves nothing"
has_symbols "$stage/bin/mip2pcx" && bad "the installed program is not stripped: it has a .symtab"
[ "$("$stage/bin/mip2pcx" --version | head -1)" = "mip2pcx $version" ] || bad "the installed program does not say version $version"
has_symbols "$stage/bin/pcx2mip" && bad "the installed pcx2mip is not stripped: it has a .symtab"
[ "$("$stage/bin/pcx2mip" --version | head -1)" = "pcx2mip (mip2pcx) $version" ] || bad "the installed pcx2mip does not say version $version"
cmp -s "$stage/share/doc/mip2pcx/LICENSE" "$2/LICENSE" || bad "the installed licence is not the project's"

# Hardened as Debian's programs are: every flag of dpkg-buildflags' hardening
# leaves its mark in the program.
# A sanitizer build leaves the hardening to the sanitizers (CMakeLists.txt).
sanitized=$(sed -n 's/^MIP2PCX_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")
hardened() {
    local program=$1 where=$2 dynamic
    [ "$sanitized" = ON ] && return
    dynamic=$(readelf -d -W "$program")
    grep -q 'BIND_NOW' <<<"$dynamic" || bad "$where: not linked with -z now (no BIND_NOW)"
    grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || bad "$where: not a position-independent executable"
    grep -q GNU_RELRO <<<"$(readelf -l -W "$program")" || bad "$where: no read-only relocations (GNU_RELRO)"
    local symbols
    symbols=$(readelf --dyn-syms -W "$program")
    grep -q ' __stack_chk_fail' <<<"$symbols" || bad "$where: no stack protector (__stack_chk_fail)"
    grep -qE ' __[a-z]+_chk(@|$)' <<<"$symbols" || bad "$where: no fortified calls (__*_chk)"
    # The C++ library is the system's, updated with it.
    grep -q 'NEEDED.*\[libstdc++\.so\.' <<<"$dynamic" || bad "$where: the C++ library is linked in, not needed"
}
hardened "$stage/bin/mip2pcx" "the installed program"
hardened "$stage/bin/pcx2mip" "the installed pcx2mip"
# The terminal's and the dialogue's libraries are opened when a terminal is
# used, PNG's when a PNG picture is: a conversion to PCX from the command
# line starts without loading them.
for lib in libedit libtinfo libchafa libglib libpng16 libz; do
    for program in mip2pcx pcx2mip; do
        grep -q "NEEDED.*\[$lib\." <<<"$(readelf -d -W "$stage/bin/$program")" &&
            bad "every start of the installed $program loads $lib, which only a terminal, --show or a PNG picture needs"
    done
done

# The README's and the manual page's way to try the bundled sample.
examples=$stage/share/doc/mip2pcx/examples
mkdir -p "$tmp/try"
if (cd "$tmp/try" && "$stage/bin/mip2pcx" -m -p "$examples/sunny.pcx" -o sample.pcx "$examples/sample.mip") >"$tmp/try.log" 2>&1; then
    [ "$(head -c 1 "$tmp/try/sample.pcx" | od -An -tx1 | tr -d ' ')" = 0a ] || bad "the sample's picture is no PCX file"
    cmp -s <(tail -c 768 "$tmp/try/sample.pcx") <(tail -c 768 "$examples/sunny.pcx") ||
        bad "the sample's picture does not carry the sample reference's colours"
    # And back: the picture into a copy of the sample, byte for byte.
    cp "$examples/sample.mip" "$tmp/try/copy.mip"
    (cd "$tmp/try" && "$stage/bin/pcx2mip" -f -p "$examples/sunny.pcx" -t copy.mip sample.pcx) >"$tmp/back.log" 2>&1 ||
        bad "the sample's picture does not go back: $(cat "$tmp/back.log")"
    cmp -s "$tmp/try/copy.mip" "$examples/sample.mip" || bad "the sample's picture does not go back to its bytes"
else
    bad "the bundled sample does not convert: $(cat "$tmp/try.log")"
fi
# Without the libraries it recommends and suggests, as on a system that
# installed the package alone: a conversion to PCX runs; what needs one says
# so in one line that names the file, the library and its package. Each is
# hidden by an empty file mounted over it in a mount namespace of this test
# alone (root only).
hidden_run() {
    # hidden_run SONAME... -- COMMAND...: COMMAND's status, its standard
    # error in $tmp/hidden.err.
    local mounts=()
    while [ "$1" != -- ]; do
        mounts+=("$(loader_path "$1")")
        shift
    done
    shift
    (cd "$tmp/try" && unshare -m bash -c '
        for m; do [ "$m" = -- ] && break; mount --bind "$empty" "$m" || exit 99; shift; done
        shift
        exec "$@" </dev/null >/dev/null' hidden "${mounts[@]}" -- "$@") 2>"$tmp/hidden.err"
}
one_line_naming() {
    # one_line_naming WHAT WORD...: the error is one line with every WORD.
    local what=$1 word
    shift
    [ "$(wc -l <"$tmp/hidden.err")" = 1 ] || bad "$what: not one line: $(cat "$tmp/hidden.err")"
    for word; do
        grep -qF -- "$word" "$tmp/hidden.err" || bad "$what: the line does not name $word: $(cat "$tmp/hidden.err")"
    done
}
empty=$tmp/empty.so
export empty
: >"$empty"
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: the programs without their libraries need root and mount namespaces"
elif [ -f "$tmp/try/sample.pcx" ]; then
    optional=(libtinfo.so.6 libedit.so.2 libpng16.so.16 libchafa.so.0 libasound.so.2)
    hidden_run "${optional[@]}" -- "$stage/bin/mip2pcx" -f -m -p "$examples/sunny.pcx" -o bare.pcx "$examples/sample.mip" ||
        bad "without the recommended and suggested libraries, a conversion to PCX fails: $(cat "$tmp/hidden.err")"
    cmp -s "$tmp/try/bare.pcx" "$tmp/try/sample.pcx" || bad "without its libraries, the program makes another picture"
    png_package=$(owner_of libpng16.so.16)
    [ -n "$png_package" ] || bad "no installed package has libpng16.so.16"
    hidden_run libpng16.so.16 -- "$stage/bin/mip2pcx" -f --format=png -p "$examples/sunny.pcx" -o bare.png "$examples/sample.mip"
    [ $? = 1 ] || bad "without libpng, --format=png does not fail"
    one_line_naming "without libpng, --format=png" "PNG cannot be written" libpng16.so.16 "apt-get install $png_package"
    "$stage/bin/mip2pcx" -f --format=png -p "$examples/sunny.pcx" -o "$tmp/try/edit.png" "$examples/sample.mip" 2>/dev/null
    cp "$examples/sample.mip" "$tmp/try/back.mip"
    hidden_run libpng16.so.16 -- "$stage/bin/pcx2mip" -p "$examples/sunny.pcx" -t back.mip edit.png
    [ $? = 1 ] || bad "without libpng, pcx2mip does not fail on a PNG picture"
    one_line_naming "without libpng, pcx2mip on a PNG picture" "edit.png: " libpng16.so.16 "apt-get install $png_package"
    cmp -s "$tmp/try/back.mip" "$examples/sample.mip" || bad "without libpng, pcx2mip changed its template"
    hidden_run libchafa.so.0 -- "$stage/bin/mip2pcx" --show -p "$examples/sunny.pcx" "$examples/sample.mip"
    [ $? = 1 ] || bad "without libchafa, --show does not fail"
    one_line_naming "without libchafa, --show" "--show needs libchafa" libchafa.so.0 "apt-get install $(owner_of libchafa.so.0)"
fi

for doc in "$2/README.md" "$2/man/mip2pcx.1"; do
    grep -q 'examples/sample\.mip' "$doc" || bad "$(basename "$doc") does not say how to try the bundled sample"
done

# The manual page, compressed as Debian's are, without a name or a time
# in its gzip header that would make two builds differ.
gzip -t "$stage/share/man/man1/mip2pcx.1.gz" || bad "the installed manual page is not gzip"
[ "$(od -An -j4 -N4 -tu4 "$stage/share/man/man1/mip2pcx.1.gz" | tr -d ' ')" = 0 ] ||
    bad "the compressed manual page carries a time"
page=$tmp/mip2pcx.1
gzip -dc "$stage/share/man/man1/mip2pcx.1.gz" >"$page"
cmp -s "$page" <(sed "s/@PROJECT_VERSION@/$version/g" "$2/man/mip2pcx.1") ||
    bad "the installed manual page is not the project's"
head -1 "$page" | grep -qF "\"mip2pcx $version\"" || bad "the manual page does not say version $version"
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || bad "groff -man -ww -z warns about the manual page: $warnings"
head -1 "$page" | grep -q '^\.TH MIP2PCX 1 ' || bad "the manual page is not of section 1"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT 'EXIT STATUS' FILES 'FILE FORMAT' EXAMPLES BUGS AUTHORS 'SEE ALSO'; do
    grep -qx "\.SH \"\?$section\"\?" "$page" || bad "the manual page has no $section section"
done
for word in sunny.pcx convert.bin MIP2PCX_SOUND TERM LANG '~/.editrc' EDITRC 'standard input' 'standard output'; do
    grep -qF "$word" "$page" || bad "the manual page does not mention $word"
done
# What the program does that a reader cannot guess: - for standard input
# and output, and what --force replaces and what it never does.
grep -qx '\.B \\-o \\-' "$page" || bad "the manual page does not describe -o -"
grep -q 'symbolic link' "$page" || bad "the manual page does not say what --force does to a link"
# Every option that --help shows, in the page and in the completion.
completion=$stage/share/bash-completion/completions/mip2pcx
options=$("$stage/bin/mip2pcx" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || bad "no options found in --help"
for o in $options; do
    grep -q -- "${o//-/\\\\-}" "$page" || bad "the manual page does not describe $o"
    grep -q -- "$o\b" "$completion" || bad "the completion does not offer $o"
done

# pcx2mip's page and completion, as mip2pcx's.
back_page=$tmp/pcx2mip.1
gzip -dc "$stage/share/man/man1/pcx2mip.1.gz" >"$back_page" || bad "the installed pcx2mip page is not gzip"
cmp -s "$back_page" <(sed "s/@PROJECT_VERSION@/$version/g" "$2/man/pcx2mip.1") ||
    bad "the installed pcx2mip page is not the project's"
head -1 "$back_page" | grep -qF "\"mip2pcx $version\"" || bad "the pcx2mip page does not say version $version"
warnings=$(groff -man -ww -z "$back_page" 2>&1)
[ -z "$warnings" ] || bad "groff -man -ww -z warns about the pcx2mip page: $warnings"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' FILES EXAMPLES BUGS AUTHORS 'SEE ALSO'; do
    grep -qx "\.SH \"\?$section\"\?" "$back_page" || bad "the pcx2mip page has no $section section"
done
# Where to report, from the project's home page, and the tools pcx2mip's
# users edit and convert pictures with.
homepage=$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$build/CMakeCache.txt")
for p in "$page" "$back_page"; do
    grep -qxF ".UR $homepage" "$p" || bad "$(basename "$p") does not say to report bugs at $homepage"
done
for tool in mip2pcx gimp convert; do
    sed -n '/^\.SH "SEE ALSO"/,$p' "$back_page" | grep -qx "\.BR $tool (1)[,;.]*" ||
        bad "the pcx2mip page's SEE ALSO does not name $tool(1)"
done
# The MIP header's fields, each at its offset, and as many four-byte
# fields said as are laid out behind the eight bytes of the name.
format=$(sed -n '/^\.SH "FILE FORMAT"/,/^\.SH /p' "$page")
for offset in 0 8 12 16 20 24 28 32; do
    grep -qx "\.B $offset" <<<"$format" ||
        bad "the manual page's FILE FORMAT does not lay out the header's field at offset $offset"
done
fields=$(grep -cx '\.B \(8\|[1-9][0-9]\)' <<<"$format")
numbers=(none one two three four five six seven eight nine ten)
tr '\n' ' ' <<<"$format" | grep -q "a name of eight bytes, then ${numbers[$fields]} fields of four bytes" ||
    bad "the manual page's FILE FORMAT does not say the header is the name and $fields fields of four bytes"

# The documents describe the programs on their own terms.
for doc in "$2/README.md" "$2/man/mip2pcx.1" "$2/man/pcx2mip.1"; do
    grep -nwiE 'original|ms\\?-dos|dos' "$doc" && bad "$(basename "$doc") describes the program by another's words"
done
back_completion=$stage/share/bash-completion/completions/pcx2mip
for o in $("$stage/bin/pcx2mip" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "${o//-/\\\\-}" "$back_page" || bad "the pcx2mip page does not describe $o"
    grep -q -- "$o\b" "$back_completion" || bad "the pcx2mip completion does not offer $o"
done

# The completion, as bash runs it after `mip2pcx <Tab>`.
mkdir -p "$tmp/pictures/textures" && (cd "$tmp/pictures" && touch wall.mip FLOOR.MIP notes.txt sunny.pcx)
completes() {
    # completes EXPECTED WORD...: the sorted, space-separated candidates.
    local want=$1
    shift
    local got
    got=$(cd "$tmp/pictures" && bash -c '
        source "$0"
        COMP_WORDS=(mip2pcx "$@")
        COMP_CWORD=$#
        _mip2pcx 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' "$completion" "$@")
    [ "${got% }" = "$want" ] || bad "completing 'mip2pcx $*' gives '${got% }', not '$want'"
}
completes "FLOOR.MIP textures wall.mip" ''
completes "wall.mip" w
completes "FLOOR.MIP textures wall.mip" -m ''
completes "--help" --he
completes "--multi" --m
completes "sunny.pcx textures" -p ''
completes "sunny.pcx textures" --palette = ''
completes "sunny.pcx" --pal=s
completes "FLOOR.MIP notes.txt sunny.pcx textures wall.mip" -o ''
completes "0 1 16 2 4 8" -j ''
touch "$tmp/pictures/game.gpl" "$tmp/pictures/psp.PAL" "$tmp/pictures/shop.act"
completes "game.gpl psp.PAL shop.act sunny.pcx textures" -p ''
completes "FLOOR.MIP game.gpl notes.txt psp.PAL shop.act sunny.pcx textures wall.mip" --write-palette = ''
completes "--write-palette=" --wr
rm "$tmp/pictures/game.gpl" "$tmp/pictures/psp.PAL" "$tmp/pictures/shop.act"
touch "$tmp/pictures/wall.pcx" "$tmp/pictures/Edit.PNG"
back_completes() {
    local want=$1
    shift
    local got
    got=$(cd "$tmp/pictures" && bash -c '
        source "$0"
        COMP_WORDS=(pcx2mip "$@")
        COMP_CWORD=$#
        _pcx2mip 2>/dev/null
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' "$back_completion" "$@")
    [ "${got% }" = "$want" ] || bad "completing 'pcx2mip $*' gives '${got% }', not '$want'"
}
back_completes "Edit.PNG sunny.pcx textures wall.pcx" ''
back_completes "FLOOR.MIP textures wall.mip" -t ''
back_completes "--keep-smaller" --k
back_completes "--backup" --b

# The package's relations. Depends holds what the programs link, as
# dpkg-shlibdeps gives it, and nothing else: every library they open when a
# feature first needs it is recommended or suggested, never depended on, so
# that a bare system gets no GLib for a converter. Each such library is at
# least the version whose symbols file lists every function looked up in it.
# The first alternative of each relation of FIELD, one a line: "name version".
relations() {
    tr ',' '\n' <<<"$1" | sed -E 's/\|.*//; s/^ +//; s/ +$//' | sed -E 's/^([^ ]+)( \(>= ([^)]+)\))?.*/\1 \3/' | grep .
}
# The functions the sources look up in each library.
looked_up() {
    local src=$2
    case $1 in
        libchafa0) grep -oE 'bind_symbol\(lib, "[^"]+"' "$src/src/show/look.cpp" | cut -d'"' -f2 | grep -v '^g_' ;;
        libtinfo6) grep -oE 'bind_symbol\(lib, "[^"]+"' "$src/src/platform/linux/terminal.cpp" | cut -d'"' -f2 ;;
        libedit2) grep -oE 'bind_symbol\(lib, "[^"]+"' "$src/src/platform/linux/line_editor.cpp" | cut -d'"' -f2 ;;
        libasound2) grep -oE 'find\(lib, [^,]+, "[^"]+"' "$src/src/platform/linux/speaker_card.cpp" | cut -d'"' -f2 ;;
        zlib1g) sed -n '/define MIP2PCX_ZLIB_FUNCTIONS/,/^$/p' "$src/src/formats/png/libpng.h" | grep -oE 'X\([a-z_0-9]+\)' | tr -d 'X()' ;;
    esac
}
check_relations() {
    local deb=$1 depends recommends suggests
    shift
    depends=$(dpkg-deb -f "$deb" Depends)
    recommends=$(dpkg-deb -f "$deb" Recommends)
    suggests=$(dpkg-deb -f "$deb" Suggests)
    echo "Depends: $depends"
    echo "Recommends: $recommends"
    echo "Suggests: $suggests"
    grep -q 'libc6 (>=' <<<"$depends" || bad "the package declares no Depends on libc6: '$depends'"
    grep -q 'libstdc++6 (>=' <<<"$depends" || bad "the package declares no Depends on libstdc++6: '$depends'"
    local name version
    while read -r name version; do
        case $name in
            libc6 | libgcc-s1 | libstdc++6) ;;
            # A sanitizer build links the sanitizers' run-time libraries.
            libasan* | libubsan*) [ "$sanitized" = ON ] || bad "the package depends on $name, which the programs do not link" ;;
            *) bad "the package depends on $name, which the programs do not link" ;;
        esac
    done < <(relations "$depends")
    # Every library the programs name for the loader, by its package.
    local soname pkg linked=" libc6 libgcc-s1 libstdc++6 "
    [ "$sanitized" = ON ] && linked+="$(relations "$depends" | awk '/^lib(a|ub)san/ {printf "%s ", $1}')"
    for soname in $(grep -haoE 'lib[A-Za-z0-9_+-]+\.so\.[0-9]+' "$@" | sort -u); do
        pkg=$(owner_of "$soname")
        [ -n "$pkg" ] || { bad "no installed package has $soname, which the programs open"; continue; }
        [[ $linked == *" $pkg "* ]] && continue
        grep -qE "(^|[ ,|])$pkg( |,|\$)" <<<"$recommends, $suggests" ||
            bad "the programs open $soname, but the package neither recommends nor suggests $pkg"
    done
    for pkg in libtinfo6 libedit2 libpng16-16 zlib1g; do
        grep -qE "(^|, )$pkg( |,|\$)" <<<"$recommends" || bad "the package does not recommend $pkg: '$recommends'"
    done
    # --show's drawing library brings GLib; the alert tones' library is for
    # the dialogue alone: both suggested.
    for pkg in libchafa0 libasound2; do
        grep -qE "(^|, )$pkg( |,|\$)" <<<"$suggests" || bad "the package does not suggest $pkg: '$suggests'"
    done
    # The least version that has every function looked up.
    local symbols need floor
    while read -r name version; do
        [ "$(dpkg-query -W -f '${Status}' "$name" 2>/dev/null)" = "install ok installed" ] || continue
        symbols=$(dpkg-query --control-path "$name" symbols 2>/dev/null)
        if [ -z "$symbols" ]; then
            # No symbols file (libpng): the shlibs file's minimum holds for all.
            need=$(sed -n 's/^[^ ]* [0-9]* [^ ]* (>= \([^)]*\)).*/\1/p' "$(dpkg-query --control-path "$name" shlibs)" | head -1)
        else
            need=
            while read -r f; do
                local v
                v=$(awk -v s="$f" 'index($1, s "@") == 1 { print $2; exit }' "$symbols")
                [ -n "$v" ] || { bad "$name's symbols file has no $f, which the program looks up in it"; continue; }
                if [ -z "$need" ] || dpkg --compare-versions "$v" gt "$need"; then need=$v; fi
            done < <(looked_up "$name" "$SOURCE")
            floor=$(awk '/^ / { print $2 }' "$symbols" | sort -V | head -1)
            # Unversioned is right where every version of the package has them.
            [ -z "$version" ] && [ "$need" = "$floor" ] && continue
        fi
        [ -n "$need" ] || continue
        [ -n "$version" ] && dpkg --compare-versions "$version" ge "$need" ||
            bad "the package asks for $name${version:+ (>= $version)}, but the functions the program looks up in it need $need"
    done < <(relations "$recommends, $suggests")
}

# The Debian package.
if (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package") >"$tmp/cpack.log" 2>&1; then
    deb=$(ls "$tmp"/package/mip2pcx_"$version"-1_*.deb 2>/dev/null | head -1)
    if [ -z "$deb" ]; then
        bad "cpack made no mip2pcx_$version-1_*.deb"
    else
        listing=$(dpkg-deb -c "$deb")
        for f in "${files[@]}"; do
            grep -q " \./usr/$f\$" <<<"$listing" || bad "the package does not install /usr/$f"
        done
        field() { dpkg-deb -f "$deb" "$1"; }
        check_relations "$deb" "$stage/bin/mip2pcx" "$stage/bin/pcx2mip"
        [ "$(field Section)" = graphics ] || bad "the package's section is '$(field Section)', not graphics"
        grep -q '<.*@.*>' <<<"$(field Maintainer)" || bad "the package has no Maintainer with an address"
        [ "$(field Description | wc -l)" -ge 2 ] || bad "the package has no long description"
        dpkg-deb -x "$deb" "$tmp/unpacked"
        has_symbols "$tmp/unpacked/usr/bin/mip2pcx" && bad "the packaged program is not stripped"
        hardened "$tmp/unpacked/usr/bin/mip2pcx" "the packaged program"
        gzip -dc "$tmp/unpacked/usr/share/doc/mip2pcx/changelog.Debian.gz" | head -1 |
            grep -qF "mip2pcx ($version-1) " || bad "the Debian changelog's newest entry is not of version $version-1"
        # lintian, as Debian judges a package: no error, no warning (the
        # package's overrides name the one that does not apply, and why).
        lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1 ||
            bad "lintian finds fault with the package: $(grep -v 'root privileges' "$tmp/lintian.log")"
    fi
else
    cat "$tmp/cpack.log"
    bad "cpack -G DEB failed"
fi

[ $failed = 0 ] && echo "install and package: all checks passed"
exit $failed
