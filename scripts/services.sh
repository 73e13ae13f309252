# The services the tests talk to, under a private runtime folder, so that nothing of the user's session
# is touched. Run it as a program to run one command with them, leaving the calling shell as it was:
#
#   bash scripts/services.sh ctest --test-dir build -L interface
#
# The test script sources it instead, then calls start_xvfb and start_pulseaudio; the services stop when
# that shell ends (its EXIT trap), and DISPLAY, XDG_RUNTIME_DIR and PULSE_RUNTIME_PATH point at them.

services_dir=$(mktemp -d /tmp/brovanelle-services-XXXXXX)
services_pids=()

stop_services()
{
    local pid
    for pid in "${services_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    if [ -n "${PULSE_RUNTIME_PATH:-}" ]; then
        pulseaudio --kill 2>/dev/null || true
    fi
    rm -rf "$services_dir"
}

start_xvfb()
{
    # Xvfb takes the first display number no other X server holds and writes it once it is ready, so
    # that tests never run on another session's display. It never resets: by default it starts afresh
    # each time its last client leaves, refusing connections meanwhile and forgetting every atom.
    local number_file="$services_dir/xvfb-display"
    : >"$number_file"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$number_file" >"$services_dir/xvfb.log" 2>&1 &
    services_pids+=($!)
    local i
    for i in $(seq 1 100); do
        if [ -s "$number_file" ]; then
            export DISPLAY=":$(head -n 1 "$number_file")"
            return 0
        fi
        sleep 0.1
    done
    echo "Xvfb did not start" >&2
    return 1
}

start_pulseaudio()
{
    export XDG_RUNTIME_DIR="$services_dir/runtime"
    export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --use-pid-file=yes \
        -L module-native-protocol-unix -L 'module-null-sink sink_name=mix rate=44100' \
        >"$services_dir/pulse.log" 2>&1
    local i
    for i in $(seq 1 100); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    pactl set-default-sink mix
}

trap stop_services EXIT

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ $# -eq 0 ]; then
        echo "usage: bash $0 <command> [arguments...]" >&2
        exit 2
    fi
    start_xvfb || exit 1
    start_pulseaudio
    "$@"
    exit $?
fi
