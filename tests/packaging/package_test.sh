#!/usr/bin/env bash
# Install layout and Debian package: `cmake --install` into a scratch prefix
# puts every file in its place; `cpack -G DEB` builds a package whose
# Depends name the runtime libraries the binary links and whose contents
# are the installed files; the systemd unit passes `systemd-analyze verify`
# when that tool is present. Usage: package_test.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/tr-pkg-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/telematics-receiver lib/systemd/system/telematics-receiver.service \
         lib/sysusers.d/telematics-receiver.conf share/telematics-receiver/env.example \
         share/telematics-receiver/prometheus-alerts.yml share/telematics-receiver/grafana-dashboard.json \
         share/man/man8/telematics-receiver.8; do
    [ -e "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done
"$work/prefix/bin/telematics-receiver" --version | grep -q '^telematics-receiver [0-9]' || fail "installed binary"
# The unit starts the binary where the install put it.
grep -qxF "ExecStart=$work/prefix/bin/telematics-receiver" "$work/prefix/lib/systemd/system/telematics-receiver.service" ||
    fail "the installed unit's ExecStart is not $work/prefix/bin/telematics-receiver"
# Every setting the service reads is in the commented example.
for s in SERVER_PORT DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME ADMIN_PORT ADMIN_ADDR SHUTDOWN_TIMEOUT \
         DEAD_LETTER_FILE DEAD_LETTER_MAX_MB; do
    grep -q "^#$s=" "$work/prefix/share/telematics-receiver/env.example" || fail "env.example lacks $s"
done

(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/deb/*.deb)
info=$(dpkg-deb -I "$deb")
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
echo "Depends: $depends"
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
# The libraries the binary links directly (NEEDED), by the package that ships them.
for needed in $(readelf -d "$build/telematics-receiver" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    lib=$(ldd "$build/telematics-receiver" | awk -v n="$needed" '$1 == n {print $3}')
    [ -n "$lib" ] || fail "ldd does not resolve $needed"
    pkg=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -n1 | cut -d: -f1) || true
    [ -z "$pkg" ] && pkg=$(dpkg -S "$lib" 2>/dev/null | head -n1 | cut -d: -f1) || true
    [ -n "$pkg" ] || continue
    grep -qxF "$pkg" <<<"$names" || fail "Depends lacks $pkg (for $lib)"
done
for pkg in libmariadb3 libsystemd0 libstdc++6 libc6; do
    grep -qxF "$pkg" <<<"$names" || fail "Depends lacks $pkg"
done
grep -q '^ Package: telematics-receiver$' <<<"$info" || fail "package name"
grep -q 'postinst' <<<"$info" || fail "no postinst"

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/telematics-receiver ./usr/lib/systemd/system/telematics-receiver.service \
         ./usr/lib/sysusers.d/telematics-receiver.conf ./usr/share/telematics-receiver/env.example \
         ./usr/share/telematics-receiver/prometheus-alerts.yml ./usr/share/telematics-receiver/grafana-dashboard.json \
         ./usr/share/man/man8/telematics-receiver.8; do
    grep -q " $f$" <<<"$contents" || fail "package lacks $f"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/telematics-receiver.service |
    grep -qxF "ExecStart=/usr/bin/telematics-receiver" || fail "the package's unit does not start /usr/bin/telematics-receiver"

if command -v systemd-analyze >/dev/null; then
    # The unit as installed, which starts the binary installed beside it.
    out=$(MANPATH="$work/prefix/share/man" systemd-analyze verify \
        "$work/prefix/lib/systemd/system/telematics-receiver.service" 2>&1 || true)
    # Outside a booted systemd, verify also reports the machine's own units
    # and missing users; only lines about our unit count.
    bad=$(grep 'telematics-receiver.service' <<<"$out" | grep -v 'User=\|Group=\|not found\|No such' || true)
    [ -z "$bad" ] || { echo "$out"; fail "systemd-analyze verify"; }
    echo "systemd-analyze verify: no complaint about the unit"
fi
echo "package test passed: $(basename "$deb")"
