#!/usr/bin/env bash
# What a user of a fresh machine meets when scripts/run-sample cannot get
# what it needs: stand-ins on PATH make a package look missing (pkg-config),
# an installation fail or do nothing (apt-get), or a build step fail
# (cmake); each time the missing thing is named in one line with its Debian
# package, and CMake's own lines are shown, not thrown away.
#
#   scripts_test.sh SOURCE-FOLDER
set -uo pipefail
src=$(cd "$1" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"

real_pkg_config=$(command -v pkg-config) || { echo "FAIL: pkg-config is not installed (bash scripts/test installs it)"; exit 1; }
# stand_in NAME BODY: a command of that name in a folder of its own.
stand_in() {
    mkdir -p "$tmp/$1"
    printf '#!/bin/sh\n%s\n' "$2" >"$tmp/$1/$3"
    chmod +x "$tmp/$1/$3"
}
# pkg-config that knows no libedit, as on a machine without libedit-dev.
stand_in no-libedit "for a; do case \$a in libedit*) echo \"Package libedit was not found\" >&2; exit 1;; esac; done
exec '$real_pkg_config' \"\$@\"" pkg-config
# apt-get that records what it is asked, and fails or does nothing.
stand_in apt-fails "echo \"\$*\" >>'$tmp/apt.log'; echo 'E: Unable to locate package' >&2; exit 100" apt-get
stand_in apt-does-nothing "echo \"\$*\" >>'$tmp/apt.log'" apt-get
for d in apt-fails apt-does-nothing; do
    # As root apt-get is run itself; otherwise through sudo, here at once.
    printf '#!/bin/sh\nexec "$@"\n' >"$tmp/$d/sudo"
    chmod +x "$tmp/$d/sudo"
done
# cmake that fails as a configuration that lacks something does.
stand_in cmake-fails "echo 'CMake Error at CMakeLists.txt:1 (message): the stand-in fails'; exit 1" cmake
# A bare machine, a user's: no cmake, compiler or pkg-config on PATH, no
# sudo, no package installed, and apt-get there to be asked.
for tool in bash cat cksum cut dirname grep mkdir nproc sed uname; do
    mkdir -p "$tmp/bare"
    ln -s "$(command -v "$tool")" "$tmp/bare/$tool"
done
stand_in bare "echo 1000" id
stand_in bare "echo \"dpkg-query: no packages found matching \$3\" >&2; exit 1" dpkg-query
stand_in bare "echo \"\$*\" >>'$tmp/apt.log'" apt-get

# run PATH-FOLDERS... -- SCRIPT ARGS...: the script with those folders first on
# PATH (only those after --only), its own temporary folder; status in
# $status, both outputs in $out.
run() {
    local path='' rest=$PATH
    while [ "$1" != -- ]; do
        if [ "$1" = --only ]; then
            rest=
        else
            path+="$tmp/$1:"
        fi
        shift
    done
    shift
    rm -f "$tmp/apt.log"
    mkdir -p "$tmp/work"
    out=$(cd "$tmp/work" && PATH="$path$rest" TMPDIR="$tmp/work" bash "$@" 2>&1 </dev/null)
    status=$?
}
asked() { cat "$tmp/apt.log" 2>/dev/null | grep -c "install.* libedit-dev\( \|$\)"; }
line='missing: libedit'"'"'s library (pkg-config libedit) (Debian: apt-get install libedit-dev)'

# A package that cannot be installed: named, with its package, and no build.
run no-libedit apt-fails -- "$src/scripts/run-sample"
[ $status = 1 ] || bad "run-sample without libedit, apt-get failing: status $status, not 1"
grep -qxF "$line" <<<"$out" || bad "run-sample without libedit does not name libedit-dev in one line: $out"
[ "$(asked)" = 1 ] || bad "run-sample did not ask apt-get to install libedit-dev once: $(cat "$tmp/apt.log" 2>/dev/null)"
[ -z "$(ls "$tmp/work")" ] || bad "run-sample went on to build without libedit: $(ls "$tmp/work")"

# A bare machine without root or sudo: every package it lacks is named at
# once, not only those of the tools that would look for the rest.
run --only bare -- "$src/scripts/run-sample"
[ $status = 1 ] || bad "run-sample on a bare machine: status $status, not 1"
grep -qxF 'install-deps: installing needs root or sudo' <<<"$out" ||
    bad "run-sample on a bare machine does not say that installing needs root or sudo: $out"
for p in cmake g++ pkg-config libncurses-dev libedit-dev libasound2-dev libpng-dev libglib2.0-dev libchafa-dev; do
    grep -q "^missing: .* (Debian: apt-get install $p)\$" <<<"$out" || bad "run-sample on a bare machine does not name $p: $out"
done
[ ! -e "$tmp/apt.log" ] || bad "run-sample ran apt-get without root or sudo: $(cat "$tmp/apt.log")"
[ -z "$(ls "$tmp/work")" ] || bad "run-sample went on to build on a bare machine: $(ls "$tmp/work")"

# A shell given no PATH has one that it does not hand on: the compiler,
# started without one, could not find its parts and every header looked
# missing. The script runs in such a shell, as a user without root whose
# sudo fails, and finds everything there.
stand_in unexported "echo 1000" id
stand_in unexported "echo \"\$*\" >>'$tmp/apt.log'; exit 1" sudo
stand_in unexported "echo \"\$*\" >>'$tmp/apt.log'" apt-get
rm -f "$tmp/apt.log"
out=$(cd "$tmp" && env -i /bin/bash -c "export -n PATH; PATH='$tmp/unexported:$PATH'; . '$src/scripts/install-deps' build" 2>&1 </dev/null)
status=$?
[ $status = 0 ] || bad "install-deps in a shell that hands on no PATH: status $status: $out"
[ ! -e "$tmp/apt.log" ] || bad "install-deps in a shell that hands on no PATH ran: $(cat "$tmp/apt.log")"

# An installation that leaves the need is found out by checking again.
run no-libedit apt-does-nothing -- "$src/scripts/install-deps" build
[ $status = 1 ] || bad "install-deps whose apt-get installs nothing: status $status, not 1"
grep -qxF "$line" <<<"$out" || bad "install-deps whose apt-get installs nothing does not say so: $out"
[ "$(grep -c '^missing:' <<<"$out")" = 1 ] || bad "install-deps names more than libedit as missing: $out"

# Nothing missing: apt-get is not run.
run apt-fails -- "$src/scripts/install-deps" build
[ $status = 0 ] || bad "install-deps with everything there: status $status: $out"
[ ! -e "$tmp/apt.log" ] || bad "install-deps ran apt-get with nothing missing: $(cat "$tmp/apt.log")"
run apt-fails -- "$src/scripts/install-deps" bogus
[ $status = 2 ] || bad "install-deps with an unknown step: status $status, not 2"

# A failing CMake's lines reach the user.
run cmake-fails apt-fails -- "$src/scripts/run-sample"
[ $status = 1 ] || bad "run-sample with a failing cmake: status $status, not 1"
grep -qF 'CMake Error at CMakeLists.txt:1 (message): the stand-in fails' <<<"$out" ||
    bad "run-sample throws away CMake's error: $out"

# CMake itself names the package of a library it cannot find.
cmake -S "$src" -B "$tmp/configured" -DMIP2PCX_TESTS=OFF -DMIP2PCX_BENCH=OFF \
    -DPKG_CONFIG_EXECUTABLE="$tmp/no-libedit/pkg-config" >"$tmp/cmake.log" 2>&1 &&
    bad "CMake configured without libedit"
grep -qxF '  libedit not found (Debian: apt-get install libedit-dev)' "$tmp/cmake.log" ||
    bad "CMake does not name libedit-dev: $(cat "$tmp/cmake.log")"

[ $failed = 0 ] && echo "scripts: all checks passed"
exit $failed
