#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, builds the C test host and the host program
# there from the installed header, library and pkg-config file alone, and runs the test host.
#   installed_host_test.sh BUILD_DIR HOST_SOURCES CC [EXTRA_CFLAGS]
set -euo pipefail
build_dir=$1 sources=$2 cc=$3 extra=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

# A full disk is the machine's state, not a fault of the installed files: skip (code 77)
# unless every test must run.
need_kb=$(( $(stat -c %s "$build_dir/binding/libtarvenixd.so") / 1024 * 2 ))
free_kb=$(df -Pk "$prefix" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt "$need_kb" ] && [ "${TARVENIX_REQUIRE_ALL:-}" != 1 ]; then
  echo "skipped: $free_kb KiB free where the install needs about $need_kb KiB"
  exit 77
fi

# Stripped: the library of a sanitized debug tree is large.
cmake --install "$build_dir" --prefix "$prefix" --strip >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
test -f "$prefix/include/tarvenixd.h"
test -f "$prefix/lib/libtarvenixd.so"
# Only the interface is installed: no private header, no static library.
test -z "$(find "$prefix" -name '*.hpp' -o -name '*.a')"

# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -Werror $extra -I"$sources" $(pkg-config --cflags tarvenixd) \
  "$sources/test_host.c" "$sources/config_record.c" -o "$prefix/test_host" $(pkg-config --libs tarvenixd) \
  -Wl,-rpath,"$prefix/lib"
"$cc" -std=c11 -Wall -Wextra -Werror $extra -I"$sources" $(pkg-config --cflags tarvenixd) \
  "$sources/tarvenixd.c" "$sources/config_record.c" -o "$prefix/tarvenixd" $(pkg-config --libs tarvenixd)
"$prefix/test_host"
