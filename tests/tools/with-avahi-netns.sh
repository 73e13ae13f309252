#!/usr/bin/env bash
# Runs a command inside a private network and mount namespace that holds its own multicast link, its
# own system bus and (unless --no-avahi) its own avahi-daemon, then tears all of it down.
#
#   with-avahi-netns.sh [--no-avahi] <command> [arguments...]
#
# The namespace has lo and a veth pair: d0 (192.0.2.1/24, the only link avahi-daemon uses) and d1
# (192.0.2.2/24, the far end, from which a test can send its own mDNS queries). Multicast never leaves
# the namespace: when the namespace cannot be made, the command is not run at all.
#
# The command sees BROVANELLE_MDNS_NETNS=1, BROVANELLE_MDNS_AVAHI=1 or 0, and DBUS_SYSTEM_BUS_ADDRESS
# pointing at the private bus. Exit status: the command's, or 77 (skipped) when the namespace cannot be
# made here (not root, or unshare refused), or 70 when setting up the namespace failed.
set -euo pipefail

readonly skip_status=77
readonly setup_status=70

with_avahi=1
if [ "${1:-}" = "--no-avahi" ]; then
    with_avahi=0
    shift
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [--no-avahi] <command> [arguments...]" >&2
    exit 2
fi

script=$(readlink -f "${BASH_SOURCE[0]}")

if [ "${BROVANELLE_NETNS_OUTER:-}" = "" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: a private network namespace needs root" >&2
        exit $skip_status
    fi
    for tool in unshare ip dbus-daemon; do
        command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit $skip_status; }
    done
    if [ $with_avahi -eq 1 ]; then
        for tool in avahi-daemon dbus-send; do
            command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit $skip_status; }
        done
    fi
    # A private PID namespace as well: when its first process ends, however it ends (even killed by
    # a test timeout), the kernel ends every daemon started in it, and with them the namespace.
    unshare_args=(--net --mount --pid --fork --kill-child --mount-proc --propagation private)
    if ! unshare "${unshare_args[@]}" true 2>/dev/null; then
        echo "skipped: unshare of a network namespace is not permitted here" >&2
        exit $skip_status
    fi
    # The inner run compares its namespace with this one, so it never runs the command in ours.
    outer_ns=$(readlink /proc/self/ns/net)
    args=()
    [ $with_avahi -eq 0 ] && args+=(--no-avahi)
    exec unshare "${unshare_args[@]}" -- env BROVANELLE_NETNS_OUTER="$outer_ns" bash "$script" "${args[@]}" "$@"
fi

# From here on: inside the new namespaces, as the first process of the new PID namespace.
if [ $$ -ne 1 ] || [ "$(readlink /proc/self/ns/net)" = "$BROVANELLE_NETNS_OUTER" ]; then
    echo "refused: not inside a namespace of its own" >&2
    exit $setup_status
fi
unset BROVANELLE_NETNS_OUTER

work=$(mktemp -d /tmp/brovanelle-netns.XXXXXX)
# The files live in a file system of this mount namespace only, so they are gone with it even when this
# script is killed before it can clean up.
mount -t tmpfs -o mode=0700 tmpfs "$work" || { rmdir "$work"; exit $setup_status; }
pids=()
cleanup()
{
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        # Waiting for our own children only; a daemon that forked away is gone with the namespace.
        wait "$pid" 2>/dev/null || true
    done
    umount /run/avahi-daemon 2>/dev/null || true
    umount "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail()
{
    echo "with-avahi-netns: $*" >&2
    for log in "$work"/*.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    exit $setup_status
}

# Waits for a condition (a command) to hold, for at most $1 seconds.
wait_for()
{
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

ip link set lo up || fail "cannot bring lo up"
ip link add d0 type veth peer name d1 || fail "cannot make the veth pair"
for link in d0 d1; do
    ip link set "$link" multicast on up || fail "cannot bring $link up"
done
ip addr add 192.0.2.1/24 dev d0 || fail "cannot address d0"
ip addr add 192.0.2.2/24 dev d1 || fail "cannot address d1"
# Both ends have addresses of this same namespace, so a packet from one end arrives at the other with
# a local source address, which Linux drops unless told otherwise.
for link in d0 d1; do
    sysctl -qw "net.ipv4.conf.$link.accept_local=1" || fail "cannot let $link accept packets from its peer"
done
link_up()
{
    ip -o link show "$1" | grep -q "LOWER_UP"
}
wait_for 5 link_up d0 || fail "d0 does not come up"
wait_for 5 link_up d1 || fail "d1 does not come up"

cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --nosyslog >"$work/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
wait_for 5 test -S "$work/system_bus_socket" || fail "the private system bus does not start"

if [ $with_avahi -eq 1 ]; then
    # avahi-daemon keeps its pid file and socket in a fixed folder: give it a private one.
    mkdir -p /run/avahi-daemon "$work/avahi-run"
    mount --bind "$work/avahi-run" /run/avahi-daemon || fail "cannot give avahi-daemon a private runtime folder"
    cat >"$work/avahi-daemon.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=d0
enable-dbus=yes
ratelimit-interval-usec=0
ratelimit-burst=0

[wide-area]
enable-wide-area=no

[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no
EOF
    avahi-daemon -f "$work/avahi-daemon.conf" --no-chroot --no-drop-root --no-rlimits --no-proc-title \
        >"$work/avahi.log" 2>&1 &
    pids+=($!)
    avahi_running()
    {
        dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState |
            grep -q "int32 2"
    }
    wait_for 10 avahi_running || fail "avahi-daemon does not reach the running state"
fi

export BROVANELLE_MDNS_NETNS=1
export BROVANELLE_MDNS_AVAHI=$with_avahi
status=0
"$@" || status=$?
exit $status
