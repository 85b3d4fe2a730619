#!/usr/bin/env bash
# scripts/setup.sh: prepares everything the project needs and reuses it on later runs.
#
#  1. Debian's -dev packages the interpreter and the extension modules link against.
#  2. A free-threaded CPython 3.13 (built with --disable-gil from Debian's source
#     package), kept in a cache folder outside the checkout, keyed by version
#     and variant (scripts/sanitize.sh adds one built with ThreadSanitizer).
#  3. A virtual environment at .venv made from that interpreter, holding the
#     build tools, pytest and the veltra package itself (rebuilt incrementally).
#
# Run, it sets up .venv; it prints progress and the compilers' diagnostics and
# fails loudly. Sourced, it only defines the settings and steps below, so that
# another command can set up a second interpreter or environment the same way
# (scripts/sanitize.sh does).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY_VERSION="3.13.5"
PY_SUITE="trixie"
CACHE="${VELTRA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/veltra}"

# use_interpreter <variant> [configure options...]: the interpreter the later
# steps build and use, kept in its own cache folder named after the variant.
use_interpreter() {
    PY_PREFIX="$CACHE/python-$PY_VERSION-nogil-$1"
    PY_BIN="$PY_PREFIX/bin/python3.13t"
    PY_CONFIGURE=("${@:2}")
}
use_interpreter static
VENV="$ROOT/.venv"
# Extra settings for the package build, as pip options (-C key=value).
PACKAGE_SETTINGS=()
DEV_PACKAGES=(build-essential libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
              libreadline-dev libncurses-dev uuid-dev libsqlite3-dev libgit2-dev pkg-config)

LOG_TAG=setup
log() { printf '[%s] %s\n' "$LOG_TAG" "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The first Debian archive URI among the machine's own apt sources (deb822 or
# one-line format), security archives excluded. No host name lives in the repo.
debian_archive_uri() {
    local uri
    uri=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) |
           awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' |
           grep -v -- '-security' | head -n 1 || true)
    if [ -z "$uri" ]; then
        uri=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
               awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' |
               grep -v -- '-security' | head -n 1 || true)
    fi
    [ -n "$uri" ] || { log "no Debian archive found in the apt sources"; return 1; }
    printf '%s\n' "${uri%/}"
}

install_dev_packages() {
    local missing=()
    for pkg in "${DEV_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Downloads Debian's python3.13 source package through a private apt
# configuration, so the machine's own sources stay untouched.
fetch_python_source() {
    local work="$1" uri keyring
    uri=$(debian_archive_uri)
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
    printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$uri" "$PY_SUITE" > "$work/apt/sources.list"
    local opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
                -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
                -o "APT::Sandbox::User=root" -qq)
    log "downloading the python3.13 source package from $PY_SUITE"
    apt-get "${opts[@]}" update
    (cd "$work/src" && apt-get "${opts[@]}" source --download-only python3.13)
}

build_python() {
    [ -x "$PY_BIN" ] && return 0
    local work
    work="$CACHE/build-$(basename "$PY_PREFIX")"
    rm -rf "$work"
    mkdir -p "$work"
    fetch_python_source "$work"
    local tarball
    tarball=$(ls "$work"/src/python3.13_"$PY_VERSION".orig.tar.* 2>/dev/null | head -n 1 || true)
    [ -n "$tarball" ] || { log "the archive no longer holds python3.13 $PY_VERSION; set PY_VERSION"; return 1; }
    mkdir -p "$work/tree"
    tar -xf "$tarball" -C "$work/tree" --strip-components=1
    log "building a free-threaded CPython $PY_VERSION${PY_CONFIGURE[*]:+ ${PY_CONFIGURE[*]}} (several minutes, once)"
    (cd "$work/tree" &&
     ./configure --disable-gil "${PY_CONFIGURE[@]}" --prefix="$PY_PREFIX" --with-ensurepip=install \
         >"$work/configure.log" 2>&1 &&
     make -j"$(nproc)" >"$work/make.log" 2>&1 &&
     make install DESTDIR="$work/staged" >"$work/install.log" 2>&1) ||
        { log "interpreter build failed; logs in $work"; return 1; }
    # Staged first and moved in one step, so an interrupted build never leaves
    # a half-installed interpreter behind that a later run would take as done.
    # The interpreter is linked statically (no --enable-shared): its
    # thread-state accesses then use the fast local TLS model.
    rm -rf "$PY_PREFIX"
    mkdir -p "$(dirname "$PY_PREFIX")"
    mv "$work/staged$PY_PREFIX" "$PY_PREFIX"
    "$PY_BIN" -c 'import sys, ssl, sqlite3; assert not sys._is_gil_enabled()'
    rm -rf "$work"
}

# pip without progress output; the notes about package folders that this
# machine's pip configuration names but does not hold are dropped.
quiet_pip() {
    "$VENV/bin/python" -m pip -q "$@" 2> >(sed '/is ignored: it is neither a file nor a directory/d' >&2)
}

make_venv() {
    if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys._is_gil_enabled())' 2>/dev/null; then
        log "creating $VENV"
        rm -rf "$VENV"
        "$PY_BIN" -m venv "$VENV"
    fi
    local stamp="$VENV/.tools-installed" reqs="$ROOT/scripts/requirements-dev.txt"
    if [ ! -f "$stamp" ] || ! cmp -s "$reqs" "$stamp"; then
        log "installing build tools and test tools"
        quiet_pip install --upgrade pip
        quiet_pip install -r "$reqs"
        cp "$reqs" "$stamp"
    fi
}

# The compilers' output (warnings, errors) from pip's verbose log of a package
# build: the lines between ninja's progress lines, without pip's indentation.
compiler_output() {
    awk '/^ *\*\*\* Building project/ { on = 1; next }
         /^ *\*\*\* / { on = 0 }
         on && !/^ *(\[[0-9]+\/[0-9]+\] |ninja: no work to do)/ { sub(/^  /, ""); print; fflush() }'
}

# Builds and installs the package; scikit-build-core keeps a build folder per
# configuration, so a rerun only recompiles what changed. The compilers' output
# is shown as it comes; the whole log stays in the environment's folder.
install_package() {
    local build_log="$VENV/veltra-build.log"
    log "building veltra${PACKAGE_SETTINGS[*]:+ (${PACKAGE_SETTINGS[*]})}"
    if ! "$VENV/bin/python" -m pip install -v --no-build-isolation --no-deps "${PACKAGE_SETTINGS[@]}" "$ROOT" 2>&1 |
         tee "$build_log" | compiler_output >&2; then
        # The rest of the log tells a failed configuration or pip's own error.
        awk '/^ *\*\*\* Building project/ { on = 1 } /^ *\*\*\* (CMake build failed|Installing)/ { on = 0 }
             !on' "$build_log" | tail -n 25 >&2
        log "building veltra failed; the whole log is in $build_log"
        return 1
    fi
}

# Every step in order; each one reuses what an earlier run left.
setup_all() {
    install_dev_packages
    build_python
    make_venv
    install_package
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    setup_all
fi
