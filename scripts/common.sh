# Shared by scripts/run and scripts/test: the project root, parallel builds, one configure+build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CCACHE_BASEDIR="$root"

# build PRESET [TARGET...]: configure (first time only) and build.
build() {
    local preset=$1; shift
    if [[ ! -f build/$preset/CMakeCache.txt ]]; then
        cmake --preset "$preset" >/dev/null || { echo "configure ($preset) failed" >&2; return 1; }
    fi
    if (($#)); then
        cmake --build --preset "$preset" --target "$@"
    else
        cmake --build --preset "$preset"
    fi
}
