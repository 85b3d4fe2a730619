#!/usr/bin/env bash
# scripts/sanitize.sh: runs the tests on a Debug build of the package made with
# sanitizers, each kind in a virtual environment and build folder of its own.
#
#   bash scripts/sanitize.sh address [pytest args]
#       AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite, on
#       the free-threaded interpreter of setup.sh, in .venv-asan. The interpreter
#       itself is not instrumented: the sanitizer runtime is preloaded. The
#       free-threaded interpreter allocates its objects only through its own
#       mimalloc (PYTHONMALLOC=malloc is refused there), which the runtime does
#       not see into; its debug hooks (mimalloc_debug) stand in: they check the
#       guard bytes around each object's block and fill freed blocks.
#   bash scripts/sanitize.sh thread [pytest args]
#       ThreadSanitizer over the tests marked `threads` (they start threads or
#       processes), on a free-threaded CPython built with --with-thread-sanitizer
#       (kept in the cache beside the plain one), in .venv-tsan.
#
# Sets up what is missing the way setup.sh does (it reuses setup.sh's steps).
# Child processes (fork server, pool workers, helper interpreters) inherit the
# settings. Every process writes its reports to a file of its own under
# build/sanitize-<kind>/ (pytest's capture would swallow them on stderr); they
# are shown at the end, and any report fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
LOG_TAG=sanitize

usage() {
    printf 'usage: bash scripts/sanitize.sh address|thread [pytest args]\n' >&2
    exit 2
}

# The sanitizer switches come from the settings below, never from a stray
# environment variable (which would win over them).
unset VELTRA_SANITIZE SKBUILD_CMAKE_BUILD_TYPE

# The runtime library of a sanitizer as the built modules load it.
runtime_of_modules() {
    local module
    module=$(find "$VENV/lib" -path '*/veltra/bases/objbank.*.so' | head -n 1)
    ldd "$module" | awk -v lib="$1" 'index($1, lib) == 1 { print $3 }'
}

kind="${1:-}"
[ $# -gt 0 ] && shift
reports="$ROOT/build/sanitize-$kind"
case "$kind" in
address)
    VENV="$ROOT/.venv-asan"
    PACKAGE_SETTINGS=(-C cmake.build-type=Debug -C "veltra.sanitize=address;undefined")
    setup_all
    libasan=$(runtime_of_modules libasan)
    [ -n "$libasan" ] || { log "the modules in $VENV do not load libasan"; exit 1; }
    # The C++ runtime comes with it: the interpreter is a C program that loads
    # libstdc++ only with the first module, after the sanitizer runtime has
    # looked for the C++ exception functions it intercepts (without them
    # preloaded, the first exception thrown fails its CHECK).
    export LD_PRELOAD="$libasan $(runtime_of_modules libstdc++)"
    export PYTHONMALLOC=mimalloc_debug
    # Leaks are not checked: the interpreter keeps much of what it allocates
    # until the process ends, by design.
    export ASAN_OPTIONS="detect_leaks=0:strict_init_order=1:check_initialization_order=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    selection=()
    ;;
thread)
    use_interpreter tsan --with-thread-sanitizer
    VENV="$ROOT/.venv-tsan"
    PACKAGE_SETTINGS=(-C cmake.build-type=Debug -C veltra.sanitize=thread)
    # Setting up runs the instrumented interpreter (its own build, pip); what
    # it reports about itself there is not ours to mend, so no reports then.
    TSAN_OPTIONS="report_bugs=0" setup_all
    # A race does not end the process: one run shows them all.
    export TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan-suppressions.txt:second_deadlock_stack=1:history_size=4:log_path=$reports/tsan"
    selection=(-m threads)
    ;;
*)
    usage
    ;;
esac

rm -rf "$reports"
mkdir -p "$reports"
cd "$ROOT"
status=0
"$VENV/bin/python" -m pytest "${selection[@]}" "$@" || status=$?
found=("$reports"/*)
if [ -e "${found[0]}" ]; then
    cat "${found[@]}" >&2
    log "${#found[@]} process(es) reported findings; the reports are in $reports"
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
