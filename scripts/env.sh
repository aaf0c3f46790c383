# Sourced by the build scripts.  One compiler cache for every clone of the
# project on this machine: paths are rewritten relative to the clone's root,
# so a fresh clone in another folder hits what an earlier build compiled.
corvel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/corvel-ccache}
export CCACHE_BASEDIR=$corvel_root
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_COMPILERCHECK=content
corvel_jobs=${CORVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
