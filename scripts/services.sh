# Sourced by the test script: starts the services the tests talk to and stops them on exit.
# Everything runs under a private runtime folder, so nothing of the user's session is touched.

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
    local display=":$((90 + RANDOM % 400))"
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$services_dir/xvfb.log" 2>&1 &
    services_pids+=($!)
    export DISPLAY="$display"
    local i
    for i in $(seq 1 100); do
        [ -e "/tmp/.X11-unix/X${display#:}" ] && return 0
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
