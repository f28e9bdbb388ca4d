#!/usr/bin/env bash
# What `cmake --install` and `cpack -G DEB` give a user: every file in its
# place, the program stripped, a manual page that man formats without a
# warning, a completion that offers the options and the pictures, and a
# package that lists them all and declares what it needs to run.
#
#   install_test.sh BUILD-FOLDER SOURCE-FOLDER
set -uo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
bad() {
    echo "FAIL: $*"
    failed=1
}
for tool in readelf groff cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (bash scripts/test installs it)"; exit 1; }
done

files=(bin/mip2pcx share/man/man1/mip2pcx.1 share/bash-completion/completions/mip2pcx
       share/doc/mip2pcx/README.md share/doc/mip2pcx/LICENSE)
has_symbols() { readelf -S -W "$1" | grep -q ' \.symtab '; }

# Staged under a prefix, as a plain `cmake --install` does it.
stage=$tmp/stage/usr
cmake --install "$build" --prefix "$stage" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; bad "cmake --install failed"; }
for f in "${files[@]}"; do
    [ -f "$stage/$f" ] || bad "not installed: $f"
done
[ -x "$stage/bin/mip2pcx" ] || bad "the installed program is not executable"
has_symbols "$build/mip2pcx" || bad "the built program has no symbol table, so the strip check below proves nothing"
has_symbols "$stage/bin/mip2pcx" && bad "the installed program is not stripped: it has a .symtab"
[ "$("$stage/bin/mip2pcx" --version)" = "mip2pcx 2.0" ] || bad "the installed program does not run"
cmp -s "$stage/share/doc/mip2pcx/LICENSE" "$2/LICENSE" || bad "the installed licence is not the project's"

# The manual page.
page=$stage/share/man/man1/mip2pcx.1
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

# The Debian package.
if (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package") >"$tmp/cpack.log" 2>&1; then
    deb=$(ls "$tmp"/package/mip2pcx_2.0_*.deb 2>/dev/null | head -1)
    if [ -z "$deb" ]; then
        bad "cpack made no mip2pcx_2.0_*.deb"
    else
        listing=$(dpkg-deb -c "$deb")
        for f in "${files[@]}"; do
            grep -q " \./usr/$f\$" <<<"$listing" || bad "the package does not install /usr/$f"
        done
        field() { dpkg-deb -f "$deb" "$1"; }
        grep -q 'libc6 (>=' <<<"$(field Depends)" || bad "the package declares no Depends on libc6: '$(field Depends)'"
        for lib in libedit2 libtinfo6; do
            grep -q "$lib" <<<"$(field Depends)" || bad "the package declares no Depends on $lib: '$(field Depends)'"
        done
        grep -q 'libasound2' <<<"$(field Recommends)" || bad "the package does not recommend libasound2"
        [ "$(field Section)" = graphics ] || bad "the package's section is '$(field Section)', not graphics"
        grep -q '<.*@.*>' <<<"$(field Maintainer)" || bad "the package has no Maintainer with an address"
        [ "$(field Description | wc -l)" -ge 2 ] || bad "the package has no long description"
        dpkg-deb -x "$deb" "$tmp/unpacked"
        has_symbols "$tmp/unpacked/usr/bin/mip2pcx" && bad "the packaged program is not stripped"
    fi
else
    cat "$tmp/cpack.log"
    bad "cpack -G DEB failed"
fi

[ $failed = 0 ] && echo "install and package: all checks passed"
exit $failed
