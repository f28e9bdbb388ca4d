# What the shell tests share, sourced at their start: a temporary folder
# that goes when the test ends, and bad() to note a failed check in
# $failed, which the test exits with.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
bad() {
    echo "FAIL: $*"
    failed=1
}
