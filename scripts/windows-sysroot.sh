#!/usr/bin/env bash
# Builds the libraries of the Windows cross build from Debian's source packages into a cached
# sysroot and prints the sysroot's path as the last line of its output. The cache folder is named
# after the versions of everything that goes into it, so a second run with the same packages
# reuses it and a package update builds a fresh one beside it.
#
#   libsodium, libzip (with zlib from libz-mingw-w64-dev), the Brotli decoder, GoogleTest:
#       static libraries built with the MinGW-w64 cross compiler;
#   libcurl: static, HTTP only and without TLS (the shell's relay speaks only to the agent on
#       the loopback), with zlib and nothing else beyond the system's DLLs;
#   cpp-httplib: the single full header of the source package (the -dev package ships a split
#       header whose implementation lives in a Linux shared library);
#   nlohmann-json: header-only, copied into a folder of its own that holds nothing but nlohmann/,
#       so that no other Linux header leaks into the cross build's include path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
triple=x86_64-w64-mingw32
toolchain=$repo/cmake/toolchains/mingw-w64-x86_64.cmake
jobs=${NORVANTA_JOBS:-$(nproc)}
log() { echo "sysroot: $*" >&2; }

"$here/install-deps.sh" >&2

sudo=""
[[ $(id -u) == 0 ]] || sudo="sudo"

sources=(libsodium libzip curl brotli cpp-httplib googletest)

# `apt-get source` needs deb-src entries; add them beside the system's deb entries once.
# (The listing is captured first: grep -q would end the pipe early and fail it under pipefail.)
listing=$(apt-cache showsrc --only-source libsodium 2>/dev/null || true)
if ! grep -q '^Version:' <<<"$listing"; then
    log "adding deb-src entries"
    list=/etc/apt/sources.list.d/norvanta-deb-src.sources
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | $sudo tee "$list" >/dev/null
    else
        grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
            | $sudo tee /etc/apt/sources.list.d/norvanta-deb-src.list >/dev/null
    fi
    $sudo apt-get update -qq >&2
fi

# The candidate version of each source package (the one `apt-get source` fetches by default).
source_version() {
    apt-cache showsrc --only-source "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}
declare -A version
# Raise when the build steps below change what the sysroot holds.
recipe=2
key_text="recipe=$recipe $(sha256sum "$toolchain" | awk '{print $1}')"
for src in "${sources[@]}"; do
    version[$src]=$(source_version "$src")
    [[ -n "${version[$src]}" ]] || { log "no source package $src"; exit 1; }
    key_text+=" $src=${version[$src]}"
done
for pkg in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev nlohmann-json3-dev; do
    key_text+=" $pkg=$(dpkg-query -W -f='${Version}' "$pkg")"
done
key=$(echo "$key_text" | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/norvanta/windows-sysroot
root=$cache/$key
if [[ -f "$root/.complete" ]]; then
    log "reusing $root"
    echo "$root"
    exit 0
fi

start=$(date +%s)
mkdir -p "$cache"
work=$(mktemp -d "$cache/work-XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/sysroot
mkdir -p "$stage/include" "$stage/lib"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(ccache)
cc="${launcher[*]} $triple-gcc-posix"
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF)
if ((${#launcher[@]})); then
    cmake_common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Fetches and unpacks a source package; prints the unpacked folder. The newest version comes
# first; a mirror that lacks it (a security update not mirrored yet) gives the next older one.
fetch() {
    local src=$1 v
    for v in $(apt-cache showsrc --only-source "$src" | awk '/^Version:/ {print $2}' | sort -rV); do
        if (cd "$work" && apt-get source -qq --only-source "$src=$v" >/dev/null 2>"$work/$src.fetch.log"); then
            echo "$src=$v" >>"$work/fetched.txt"
            find "$work" -maxdepth 1 -mindepth 1 -type d -name "$src-*" | head -n 1
            return 0
        fi
        log "$src $v could not be fetched, trying an older version"
    done
    cat "$work/$src.fetch.log" >&2
    exit 1
}

log "libsodium ${version[libsodium]}"
dir=$(fetch libsodium)
# The source package carries no generated configure script.
(cd "$dir" && autoreconf -fi >&2 && ./configure -q --host=$triple --prefix="$stage" --disable-shared --enable-static \
        --disable-dependency-tracking CC="$cc" >&2 && make -s -j"$jobs" >&2 && make -s install >&2)

log "libzip ${version[libzip]}"
dir=$(fetch libzip)
# zlib's static archive by name: the import library beside it would make zlib1.dll a dependency.
cmake -S "$dir" -B "$work/libzip-build" "${cmake_common[@]}" \
    -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_OSSFUZZ=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    >&2
cmake --build "$work/libzip-build" -j"$jobs" >&2
cmake --install "$work/libzip-build" >&2

log "curl ${version[curl]} (libcurl: HTTP only, no TLS)"
dir=$(fetch curl)
# Every optional dependency off but zlib, by its static archive as for libzip; the curl tool,
# the manual and the tests are not built.
cmake -S "$dir" -B "$work/curl-build" "${cmake_common[@]}" \
    -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include -DCURL_ZLIB=ON \
    -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_WERROR=OFF \
    >&2
cmake --build "$work/curl-build" -j"$jobs" >&2
cmake --install "$work/curl-build" >&2

log "brotli ${version[brotli]} (decoder only)"
dir=$(fetch brotli)
mkdir -p "$work/brotli-obj"
for f in "$dir"/c/common/*.c "$dir"/c/dec/*.c; do
    obj=$work/brotli-obj/$(basename "$(dirname "$f")")-$(basename "$f" .c).o
    $cc -O2 -I"$dir/c/include" -c "$f" -o "$obj"
done
$triple-gcc-ar-posix rcs "$stage/lib/libbrotlicommon.a" "$work"/brotli-obj/common-*.o
$triple-gcc-ar-posix rcs "$stage/lib/libbrotlidec.a" "$work"/brotli-obj/dec-*.o
mkdir -p "$stage/include/brotli"
cp "$dir"/c/include/brotli/{decode.h,port.h,shared_dictionary.h,types.h} "$stage/include/brotli/" 2>/dev/null \
    || cp "$dir"/c/include/brotli/*.h "$stage/include/brotli/"

log "cpp-httplib ${version[cpp-httplib]} (full header)"
dir=$(fetch cpp-httplib)
grep -q 'inline .*Server::listen' "$dir/httplib.h" || { log "httplib.h is not the full header"; exit 1; }
cp "$dir/httplib.h" "$stage/include/httplib.h"

log "googletest ${version[googletest]}"
dir=$(fetch googletest)
cmake -S "$dir" -B "$work/googletest-build" "${cmake_common[@]}" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON >&2
cmake --build "$work/googletest-build" -j"$jobs" >&2
cmake --install "$work/googletest-build" >&2

log "nlohmann-json (header-only)"
mkdir -p "$stage/json/include"
cp -r /usr/include/nlohmann "$stage/json/include/"

{ echo "key: $key_text"; echo "fetched:"; cat "$work/fetched.txt"; } > "$stage/versions.txt"
touch "$stage/.complete"
rm -rf "$root"
mv "$stage" "$root"
log "built $root in $(( $(date +%s) - start )) s"
echo "$root"
