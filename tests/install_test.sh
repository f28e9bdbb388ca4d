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
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
bad() {
    echo "FAIL: $*"
    failed=1
}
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
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT 'EXIT STATUS' FILES EXAMPLES; do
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
for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' FILES EXAMPLES; do
    grep -qx "\.SH \"\?$section\"\?" "$back_page" || bad "the pcx2mip page has no $section section"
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
        grep -q 'libc6 (>=' <<<"$(field Depends)" || bad "the package declares no Depends on libc6: '$(field Depends)'"
        for lib in libedit2 libtinfo6 libchafa0 libpng16-16 libstdc++6; do
            grep -q "$lib" <<<"$(field Depends)" || bad "the package declares no Depends on $lib: '$(field Depends)'"
        done
        # The alert tones' library is for the dialogue alone: suggested.
        grep -q 'libasound2' <<<"$(field Suggests)" || bad "the package does not suggest libasound2: '$(field Suggests)'"
        [ -z "$(field Recommends)" ] || bad "the package recommends '$(field Recommends)'"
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
