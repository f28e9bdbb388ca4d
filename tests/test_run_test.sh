#!/usr/bin/env bash
# What CI and a user see of scripts/test: the release tests run once more
# in an empty environment with standard input from /dev/null, a step that
# fails is named with a command that runs it alone and nothing after it
# runs, and the end says where the builds are and how big. scripts/test runs
# in a clone of stand-ins: run-sample and install-deps that only say what
# they did, cmake that makes folders of a known size, ctest that records the
# environment it was given, each failing on demand.
#
#   test_run_test.sh SOURCE-FOLDER
set -uo pipefail
src=$(cd "$1" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"

clone=$tmp/clone
mkdir -p "$clone/scripts" "$tmp/bin" "$tmp/home"
cp "$src/scripts/test" "$clone/scripts/test"
for d in convert rows source read palette; do
    mkdir -p "$clone/tests/corpus/$d"
    echo seed >"$clone/tests/corpus/$d/seed"
done
# $tmp/fail names what fails: "empty" (ctest in an empty environment) or
# "windows" (building the Windows program).
cat >"$clone/scripts/run-sample" <<EOF
mkdir -p "\$TMPDIR/s" && printf '\\n' >"\$TMPDIR/s/sample.pcx" && echo "wrote \$TMPDIR/s/sample.pcx"
EOF
echo "echo \"\$*\" >>'$tmp/deps.log'" >"$clone/scripts/install-deps"
# The lint says what it was asked and fails with "lint" in $tmp/fail.
cat >"$clone/scripts/lint" <<EOF
echo "lint \$*" >>'$tmp/lint.log'
! grep -qx lint '$tmp/fail'
EOF
cat >"$tmp/bin/cmake" <<EOF
#!/bin/sh
echo "\$*" >>'$tmp/cmake.log'
if [ "\$1" = --build ]; then
    case \$2 in *windows) grep -qx windows '$tmp/fail' && { echo "windows.cpp: error" >&2; exit 2; };; esac
    # 3 MB in each build, and fuzz drivers that find nothing.
    head -c 3145728 /dev/zero >"\$2/blob"
    mkdir -p "\$2/tests"
    for d in convert two_pass rows source read palette; do
        printf '#!/bin/sh\necho stat::number_of_executed_units: 7\n' >"\$2/tests/fuzz_\$d"
        chmod +x "\$2/tests/fuzz_\$d"
    done
    exit 0
fi
while [ \$# -gt 0 ]; do
    [ "\$1" = -B ] && mkdir -p "\$2"
    [ "\$1" = -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ] && echo "-- GoogleTest not found: building without its tests"
    shift
done
exit 0
EOF
# One line for each run: the build, the variables beyond PATH and HOME (or
# "none"), what standard input is.
cat >"$tmp/bin/ctest" <<EOF
#!/bin/sh
others=\$(env | cut -d= -f1 | grep -vxE 'PATH|HOME|PWD|OLDPWD|SHLVL|_' | sort | paste -sd' ' -)
echo "\${PWD##*/} \${others:-none} \$(readlink /proc/\$\$/fd/0)" >>'$tmp/ctest.log'
[ -z "\$others" ] && grep -qx empty '$tmp/fail' && { echo "1 test failed"; exit 8; }
exit 0
EOF
chmod +x "$tmp/bin/cmake" "$tmp/bin/ctest"

path=$tmp/bin:$PATH
# run FAILING: scripts/test from the top of the clone, as a user with a
# locale and a terminal; status in $status, both outputs in $out.
run() {
    echo "$1" >"$tmp/fail"
    rm -rf "$clone/build" "$tmp"/*.log
    out=$(cd "$clone" && env -i PATH="$path" HOME="$tmp/home" LANG=C.UTF-8 TERM=xterm MIP2PCX_FUZZ_SECONDS=1 \
        bash scripts/test 2>&1 </dev/null)
    status=$?
}
jobs=$(nproc)
builds_line() { echo "builds left in build/ ($(du -sm "$clone/build" | cut -f1) MB): rm -rf build to free them"; }

run nothing
[ $status = 0 ] || bad "scripts/test with nothing failing: status $status: $out"
want="test-release LANG MIP2PCX_FUZZ_SECONDS TERM /dev/null
test-release none /dev/null
test-sanitize LANG MIP2PCX_FUZZ_SECONDS TERM /dev/null"
[ "$(cat "$tmp/ctest.log" 2>/dev/null)" = "$want" ] ||
    bad "the release tests do not run once more in an empty environment: $(cat "$tmp/ctest.log" 2>/dev/null)"
[ "$(tail -1 <<<"$out")" = "$(builds_line)" ] || bad "scripts/test does not end with where its builds are and their size: $out"
grep -qx 'fuzz_read: 7 runs, no fault' <<<"$out" || bad "scripts/test did not get to the fuzz run: $out"
[ "$(cat "$tmp/lint.log" 2>/dev/null)" = "lint --format -j $jobs" ] || bad "scripts/test did not lint the tree with its layout: $out"

# A step that fails ends the run, named with the command that runs it alone;
# that command does it again.
env_i="env -i PATH=$(printf %q "$path") HOME=$(printf %q "$tmp/home")"
run empty
[ $status = 8 ] || bad "scripts/test whose tests fail in an empty environment: status $status, not ctest's 8"
alone="(cd build/test-release && $env_i ctest -j $jobs --output-on-failure </dev/null)"
[ "$(tail -1 <<<"$out")" = "scripts/test: the step \"release tests in an empty environment\" failed; to run it alone, in $clone: $alone" ] ||
    bad "scripts/test does not name the failing step and its command last: $out"
[ "$(tail -2 <<<"$out" | head -1)" = "$(builds_line)" ] || bad "a failed scripts/test does not say where its builds are: $out"
grep -q test-sanitize "$tmp/cmake.log" && bad "scripts/test went on after a failed step: $(cat "$tmp/cmake.log")"
rm -f "$tmp/ctest.log"
(cd "$clone" && eval "$alone") >/dev/null 2>&1
[ $? = 8 ] && [ "$(cat "$tmp/ctest.log")" = "test-release none /dev/null" ] ||
    bad "the command given does not run the tests as the failed step did: $(cat "$tmp/ctest.log")"

run windows
[ $status = 2 ] || bad "scripts/test whose Windows build fails: status $status, not the build's 2"
windows=$(printf %q "$clone/build/test-windows")
alone="cmake -S . -B $windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DMIP2PCX_WERROR=ON && cmake --build $windows -j $jobs"
[ "$(tail -1 <<<"$out")" = "scripts/test: the step \"windows build\" failed; to run it alone, in $clone: $alone" ] ||
    bad "scripts/test does not name the failing build and its command: $out"
grep -qx 'windows.cpp: error' <<<"$out" || bad "scripts/test hides the failing build's error: $out"
[ ! -e "$tmp/ctest.log" ] || bad "scripts/test ran tests after a failed build: $(cat "$tmp/ctest.log")"

run lint
[ $status = 1 ] || bad "scripts/test whose lint finds something: status $status, not the lint's 1"
[ "$(tail -1 <<<"$out")" = "scripts/test: the step \"lint\" failed; to run it alone, in $clone: bash scripts/lint --format -j $jobs" ] ||
    bad "scripts/test does not name the failing lint and its command: $out"

[ $failed = 0 ] && echo "test run: all checks passed"
exit $failed
