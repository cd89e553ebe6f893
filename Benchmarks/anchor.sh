#!/bin/bash
# anchor.sh - CPU anchor: what do common tools spend to CAPTURE a microphone through
# PulseAudio and RESAMPLE it to 24 kHz mono s16le?
#
# Setup (no sound card needed):
#   * a private PulseAudio server in /tmp/perf-anchor.XXXXXX (unix socket, anonymous auth);
#   * the "virtual microphone" is the monitor of a null sink ("vmic.monitor", 48 kHz stereo,
#     s16le by default, float32le with --format). The null sink is clocked by the server's
#     timer and, like a timer-scheduled ALSA source, wakes up as often as its most demanding
#     client asks - so each consumer gets its own natural fragment size;
#   * a feeder, `pacat --latency-msec=4000 --process-time-msec=1000`, plays a pre-made raw file
#     of espeak-ng speech, pauses and -55 dB pink noise into the null sink. Its big buffer and
#     1 s refills keep it from dictating the wake-up rate. It is a separate process; its CPU
#     is measured on its own, like the server's.
# Each consumer runs alone against the same source. After a warm-up, CPU time (sum of the
# per-thread schedstat run time = user+sys, cross-checked with utime+stime of /proc/<pid>/stat),
# voluntary wake-ups, peak RSS (VmHWM) and bytes written are read from /proc at the start and
# end of a window of D seconds of audio, for every consumer process, the server and the
# feeder, plus every --slice seconds for the spread. The "baseline" case (feeder only, no
# consumer) is the noise floor.
#
# The project's copy of the shared yardstick: the anchors' commands are unchanged; it adds three cases of
# the client (a quiet room, not listening, and the tray application on a virtual display), two that run the
# client beside the bare work on the same microphone, and a per-thread breakdown of the client's CPU.
set -uo pipefail
export LC_ALL=C

PROG=${0##*/}
DURATION=60
WARMUP=5
SLICE=10
ROUNDS=1
FORMAT=s16le
FEED_LAT_MS=4000
FEED_PT_MS=1000
JSON_OUT=
CASES="baseline,ffmpeg,parec,parec_sox,python"
LUMENO_TREE=${LUMENO_TREE:-}   # project checkout holding a build (build-bars/ or build/) for the lumeno case
KEEP=0
PY=/usr/bin/python3            # Debian's interpreter, not whatever is first on PATH
SRC=vmic.monitor
RATE=48000
CHANNELS=2

usage() {
    cat <<EOF
Usage: $PROG [options]
  -d, --duration SEC       seconds of audio measured per case (default $DURATION)
  -w, --warmup SEC         seconds captured before the window opens (default $WARMUP)
  -s, --slice SEC          also sample every SEC s inside the window, for the spread (default $SLICE, 0 = off)
  -r, --rounds N           run the case list N times, interleaved; summary uses medians (default $ROUNDS)
  -f, --format FMT         virtual mic sample format: s16le or float32le (default $FORMAT),
                           always $RATE Hz, $CHANNELS channels
  -j, --json FILE          write the raw figures as JSON to FILE
  -c, --cases LIST         comma list from: baseline,ffmpeg,parec,parec_sox,parec_mic,python,lumeno,
                           lumeno_quiet,lumeno_idle,lumeno_tray,lumeno_floor,lumeno_quiet_floor
                           (default $CASES)
      --lumeno TREE        project checkout with a build (build-bars/ or build/); needed by the lumeno case
      --no-python          drop the optional Python pipeline case
      --feeder-latency MS  feeder pacat --latency-msec (default $FEED_LAT_MS)
      --feeder-process-time MS  feeder pacat --process-time-msec (default $FEED_PT_MS, 0 = pacat's own)
      --keep               keep the temporary folder (logs, feed file)
  -h, --help               this text
Cases (SRC = $SRC):
  baseline   feeder only, no consumer: server + feeder noise floor
  ffmpeg     ffmpeg -f pulse -i SRC -ar 24000 -ac 1 -f s16le -y /dev/null   (+ -nostdin -hide_banner -nostats)
  parec      parec --raw --format=s16le --rate=24000 --channels=1 -d SRC > /dev/null   (server resamples)
  parec_sox  parec (native format) | sox -t raw ... -t raw -r 24000 -c 1 -b 16 -     (client resamples)
  python     parec (24 kHz mono, --latency-msec=100) | python3: 100 ms chunks -> Base64 -> JSON lines
  parec_mic  parec (native format, 85 ms latency) from vmic_mic: the bare recorder on the lumeno case's source
  lumeno     LumenoMac --headless, the whole client (capture, soxr, gate, WAV store, journal, TLS WebSocket),
             streaming to the project's LocalService; records from vmic_mic, a remap source over SRC
             (monitors are not microphones to it). Only LumenoMac is counted; the service is the far end.
  lumeno_quiet  the same client in a quiet room: the feeder plays only the -55 dB noise (the gate stays closed)
  lumeno_idle   the same client not listening: the service's feed is off from the start, so it never
             captures; the window opens once it shows "Paused"
  lumeno_tray   the tray application (no --headless) streaming speech, on a private virtual display
             (Xvfb) with an XEmbed tray host (trayer); only LumenoMac is counted
  lumeno_floor  the lumeno case with its floor beside it, in the same window: a bare libpulse client
             (the tree's LiveCaptureBenchmark, MicrophoneReceiveAlone/2) recording vmic_mic as the client
             does and, for each buffer, converting, storing and sending it to a local service of its own;
             both are counted, each on its own row
  lumeno_quiet_floor  the same in a quiet room, the floor converting and storing only (MicrophoneReceiveAlone/1)
The lumeno cases also print CPU-s per audio-minute and wake-ups per second for each thread of the client.
EOF
}

die() { echo "$PROG: error: $*" >&2; exit 1; }
note() { echo "$PROG: $*" >&2; }
isnum() { [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; }
calc() { awk "BEGIN { $1 }" </dev/null; }           # calc 'printf "%.3f", 1/3'

while (($#)); do
    case $1 in
        -d|--duration) DURATION=${2-}; shift 2 || die "$1 needs a value" ;;
        -w|--warmup) WARMUP=${2-}; shift 2 || die "$1 needs a value" ;;
        -s|--slice) SLICE=${2-}; shift 2 || die "$1 needs a value" ;;
        -r|--rounds) ROUNDS=${2-}; shift 2 || die "$1 needs a value" ;;
        -f|--format) FORMAT=${2-}; shift 2 || die "$1 needs a value" ;;
        -j|--json) JSON_OUT=${2-}; shift 2 || die "$1 needs a value" ;;
        -c|--cases) CASES=${2-}; shift 2 || die "$1 needs a value" ;;
        --no-python) CASES=$(tr ',' '\n' <<<"$CASES" | grep -vx python | paste -sd, -); shift ;;
        --feeder-latency) FEED_LAT_MS=${2-}; shift 2 || die "$1 needs a value" ;;
        --feeder-process-time) FEED_PT_MS=${2-}; shift 2 || die "$1 needs a value" ;;
        --lumeno) LUMENO_TREE=${2-}; shift 2 || die "$1 needs a value" ;;
        --keep) KEEP=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; die "unknown argument: $1" ;;
    esac
done
isnum "$DURATION" && [[ $(calc "print ($DURATION >= 1)") == 1 ]] || die "--duration must be a number of seconds >= 1"
isnum "$WARMUP" || die "--warmup must be a number of seconds"
isnum "$SLICE" || die "--slice must be a number of seconds"
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "--rounds must be a positive integer"
[[ $FEED_LAT_MS =~ ^[1-9][0-9]*$ ]] || die "--feeder-latency must be a positive integer (ms)"
[[ $FEED_PT_MS =~ ^[0-9]+$ ]] || die "--feeder-process-time must be an integer (ms)"
case $FORMAT in
    s16le) SOX_ENC=signed-integer; SOX_BITS=16; BYTES_PER_SAMPLE=2 ;;
    float32le) SOX_ENC=floating-point; SOX_BITS=32; BYTES_PER_SAMPLE=4 ;;
    *) die "--format must be s16le or float32le" ;;
esac
IFS=, read -r -a CASE_LIST <<<"$CASES"
((${#CASE_LIST[@]})) || die "no cases selected"
for c in "${CASE_LIST[@]}"; do
    case $c in baseline|ffmpeg|parec|parec_sox|parec_mic|python|lumeno|lumeno_quiet|lumeno_idle|lumeno_tray|lumeno_floor|lumeno_quiet_floor) ;; *) die "unknown case '$c'" ;; esac
done
LUMENO_BIN= LUMENO_SVC_BIN= LUMENO_FLOOR_BIN=
if [[ ,$CASES, == *,lumeno* ]]; then
    [[ -n $LUMENO_TREE && -d $LUMENO_TREE ]] || die "the lumeno case needs --lumeno TREE (a built project checkout)"
    LUMENO_TREE=$(cd "$LUMENO_TREE" && pwd)
    for b in build-bars build; do
        if [[ -x $LUMENO_TREE/$b/Sources/LumenoMac/LumenoMac && -x $LUMENO_TREE/$b/Tools/LocalService/LocalService ]]; then
            LUMENO_BIN=$LUMENO_TREE/$b/Sources/LumenoMac/LumenoMac
            LUMENO_SVC_BIN=$LUMENO_TREE/$b/Tools/LocalService/LocalService
            LUMENO_FLOOR_BIN=$LUMENO_TREE/$b/Benchmarks/LiveCaptureBenchmark
            break
        fi
    done
    [[ -n $LUMENO_BIN ]] || die "no LumenoMac and LocalService under $LUMENO_TREE/build-bars or $LUMENO_TREE/build"
    if [[ ,$CASES, == *_floor,* && ! -x $LUMENO_FLOOR_BIN ]]; then
        die "the floor cases need $LUMENO_FLOOR_BIN (build the LiveCaptureBenchmark target)"
    fi
fi
if [[ -n $JSON_OUT ]]; then
    : >>"$JSON_OUT" 2>/dev/null || die "cannot write the JSON file '$JSON_OUT'"
fi
FEED_ARGS=(--raw --format="$FORMAT" --rate="$RATE" --channels="$CHANNELS" --latency-msec="$FEED_LAT_MS")
((FEED_PT_MS > 0)) && FEED_ARGS+=(--process-time-msec="$FEED_PT_MS")
FEED_CMD="pacat ${FEED_ARGS[*]} -d vmic < feed.raw"

# ---------------------------------------------------------------- tools
((BASH_VERSINFO[0] >= 5)) || die "bash >= 5 is needed (EPOCHREALTIME)"
MISSING=()
need() { command -v "$1" >/dev/null 2>&1 || MISSING+=("$1 (Debian package: $2)"); }
need pulseaudio pulseaudio
need pactl pulseaudio-utils
need pacat pulseaudio-utils
need parec pulseaudio-utils
need ffmpeg ffmpeg
need sox sox
need espeak-ng espeak-ng
need awk mawk
need grep grep
need mkfifo coreutils
need getconf libc-bin
if [[ ,$CASES, == *,python,* && ! -x $PY ]]; then MISSING+=("$PY (Debian package: python3)"); fi
if [[ ,$CASES, == *,lumeno* ]]; then
    need dbus-daemon dbus-daemon
    need gnome-keyring-daemon gnome-keyring
    need setsid util-linux
    need curl curl
fi
if [[ ,$CASES, == *,lumeno_tray,* ]]; then
    need Xvfb xvfb
    need trayer trayer
fi
if ((${#MISSING[@]})); then
    printf '%s: error: missing tool: %s\n' "$PROG" "${MISSING[@]}" >&2
    echo "$PROG: install with: apt-get install --no-install-recommends pulseaudio pulseaudio-utils ffmpeg sox espeak-ng python3" >&2
    exit 2
fi
[[ $(ffmpeg -hide_banner -demuxers 2>/dev/null) =~ (^|$'\n')\ *D\ +pulse\  ]] \
    || die "this ffmpeg has no PulseAudio input (-f pulse); use Debian's ffmpeg package"
[[ -r /proc/self/stat && -r /proc/self/status && -r /proc/stat ]] || die "/proc is not mounted or not readable"
HAS_SCHEDSTAT=0; [[ -r /proc/self/schedstat ]] && HAS_SCHEDSTAT=1
HAS_IO=0; [[ -r /proc/self/io ]] && HAS_IO=1
CLK_TCK=$(getconf CLK_TCK)

# ---------------------------------------------------------------- cleanup
T=$(mktemp -d /tmp/perf-anchor.XXXXXX) || die "mktemp failed"
chmod 700 "$T"
mkdir -p "$T/home" "$T/state" "$T/logs"
SERVER_PID=
declare -A LIVE=()              # pid -> name, for everything this script started

alive() { # true if the pid exists and is not a zombie
    local line
    { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
    line=${line##*) }
    [[ ${line:0:1} != Z ]]
}

reap() { # pid... : give each up to 5 s to exit, then TERM, then KILL; always reap
    local pid i
    for pid in "$@"; do
        for ((i = 0; i < 50; i++)); do alive "$pid" || break; sleep 0.1; done
        if alive "$pid"; then
            kill -TERM "$pid" 2>/dev/null
            for ((i = 0; i < 20; i++)); do alive "$pid" || break; sleep 0.1; done
        fi
        alive "$pid" && kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        unset "LIVE[$pid]"
    done
}

cleanup() {
    local rc=$? pid i
    trap - EXIT INT TERM HUP
    for pid in "${!LIVE[@]}"; do
        [[ ${LIVE[$pid]} == floor ]] && kill -TERM -- "-$pid" 2>/dev/null  # with its local service
        alive "$pid" && kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${!LIVE[@]}"; do
        for ((i = 0; i < 20; i++)); do alive "$pid" || break; sleep 0.1; done
        alive "$pid" && kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    if [[ -n $SERVER_PID ]] && [[ $(cat "/proc/$SERVER_PID/comm" 2>/dev/null) == pulseaudio ]]; then
        kill -TERM "$SERVER_PID" 2>/dev/null
        for ((i = 0; i < 30; i++)); do [[ -e /proc/$SERVER_PID ]] || break; sleep 0.1; done
        [[ -e /proc/$SERVER_PID ]] && kill -KILL "$SERVER_PID" 2>/dev/null
    fi
    if ((KEEP)); then note "kept $T"; else rm -rf "$T"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'note "interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---------------------------------------------------------------- feed audio
FEED_SECS=$(calc "printf \"%d\", $DURATION + $WARMUP + 20")
make_feed() {
    note "making ${FEED_SECS} s of speech/pauses/noise ($FORMAT, $RATE Hz, $CHANNELS ch)"
    espeak-ng -v en-us -s 160 -w "$T/s1.wav" "The quick brown fox jumps over the lazy dog. Please read the next sentence slowly and clearly, so that the recorder has something to hear." \
        && espeak-ng -v en -s 145 -w "$T/s2.wav" "Performance measurements need realistic input: speech, pauses, and a little background noise, just like a real microphone in a quiet room." \
        || die "espeak-ng failed"
    # one ~22 s cycle: speech, 2 s pause, speech, 3 s pause; speech peaks at -6 dBFS
    sox "$T/s1.wav" -r "$RATE" -c "$CHANNELS" -b 16 "$T/p1.wav" gain -n -6 pad 0 2 \
        && sox "$T/s2.wav" -r "$RATE" -c "$CHANNELS" -b 16 "$T/p2.wav" gain -n -6 pad 0 3 \
        && sox "$T/p1.wav" "$T/p2.wav" "$T/cycle.wav" || die "sox failed making the speech cycle"
    local cyc reps
    cyc=$(sox --i -D "$T/cycle.wav") || die "sox --i failed"
    reps=$(calc "printf \"%d\", $FEED_SECS / $cyc + 1")
    # pink noise under everything: a real microphone never delivers digital silence
    sox "$T/cycle.wav" "$T/rep.wav" repeat "$reps" trim 0 "$FEED_SECS" \
        && sox -n -r "$RATE" -c "$CHANNELS" -b 16 "$T/noise.wav" synth "$FEED_SECS" pinknoise vol -55dB \
        && sox -m -v 1 "$T/rep.wav" -v 1 "$T/noise.wav" -t raw -e "$SOX_ENC" -b "$SOX_BITS" "$T/feed.raw" \
        || die "sox failed making the feed file"
    if [[ ,$CASES, == *,lumeno_quiet* ]]; then
        sox "$T/noise.wav" -t raw -e "$SOX_ENC" -b "$SOX_BITS" "$T/quiet.raw" || die "sox failed making the quiet feed file"
    fi
    rm -f "$T"/s?.wav "$T"/p?.wav "$T/rep.wav" "$T/noise.wav" "$T/cycle.wav"
}

# ---------------------------------------------------------------- server
start_server() {
    rm -f "$T/native"
    cat >"$T/ci.pa" <<PA
load-module module-native-protocol-unix socket=$T/native auth-anonymous=1
load-module module-null-sink sink_name=vmic format=$FORMAT rate=$RATE channels=$CHANNELS sink_properties=device.description=Virtual-microphone
set-default-sink vmic
set-default-source $SRC
PA
    [[ ,$CASES, == *,lumeno* || ,$CASES, == *,parec_mic,* ]] && echo "load-module module-remap-source master=$SRC source_name=vmic_mic source_properties=device.description=Virtual-microphone-input" >>"$T/ci.pa"
    HOME=$T/home PULSE_RUNTIME_PATH=$T PULSE_STATE_PATH=$T/state \
        pulseaudio -n -F "$T/ci.pa" --daemonize=yes --exit-idle-time=-1 --high-priority=no \
        --realtime=no --log-target="file:$T/pulse.log" 2>"$T/logs/pulseaudio.err" \
        || die "pulseaudio did not start: $(tail -n 5 "$T/logs/pulseaudio.err" "$T/pulse.log" 2>/dev/null)"
    SERVER_PID=$(cat "$T/pid" 2>/dev/null)
    [[ $SERVER_PID =~ ^[0-9]+$ && $(cat "/proc/$SERVER_PID/comm" 2>/dev/null) == pulseaudio ]] \
        || die "pulseaudio started but its pid file $T/pid is unusable"
    # clients: our server only, a throw-away HOME (no ~/.config/pulse litter), no X11 lookups
    export PULSE_SERVER=unix:$T/native PULSE_RUNTIME_PATH=$T HOME=$T/home XDG_RUNTIME_DIR=$T
    unset DISPLAY PULSE_SINK PULSE_SOURCE PULSE_PROP
    # a failed load-module in the -F file still exits 0: check what we got
    local def sample_format
    def=$(pactl get-default-source 2>/dev/null)
    sample_format=$(pactl list short sources 2>/dev/null | awk -v s="$SRC" '$2 == s {print $4, $5, $6}')
    [[ $def == "$SRC" && -n $sample_format ]] \
        || die "virtual microphone missing (default source '$def'); see $T/pulse.log (use --keep)"
    SRC_SAMPLE_FORMAT=$sample_format
    note "server pid $SERVER_PID; default source $SRC = $SRC_SAMPLE_FORMAT"
}

# ---------------------------------------------------------------- measurement
# snap PID -> "utime stime nthreads cpu_ns vcsw nvcsw wchar hwm_kb" or "dead"
snap() {
    local pid=$1 line f
    { read -r line <"/proc/$pid/stat"; } 2>/dev/null || { echo dead; return; }
    read -r -a f <<<"${line##*) }"
    [[ ${f[0]} == Z ]] && { echo dead; return; }
    local files=("/proc/$pid/task/"*/status "/proc/$pid/status")
    ((HAS_SCHEDSTAT)) && files+=("/proc/$pid/task/"*/schedstat)
    ((HAS_IO)) && files+=("/proc/$pid/io")
    # grep -H survives threads that vanish between the glob and the read (mawk would not)
    local agg
    agg=$(grep -H '' "${files[@]}" 2>/dev/null | awk -v tck="$CLK_TCK" -v u="${f[11]}" -v s="${f[12]}" '
        { i = index($0, ":"); fn = substr($0, 1, i - 1); rest = substr($0, i + 1) }
        fn ~ /\/schedstat$/ { split(rest, a, " "); cpu += a[1]; have = 1; next }
        fn ~ /\/task\/[0-9]+\/status$/ {
            if (rest ~ /^voluntary_ctxt_switches:/) { split(rest, a, /[ \t]+/); v += a[2] }
            else if (rest ~ /^nonvoluntary_ctxt_switches:/) { split(rest, a, /[ \t]+/); nv += a[2] }
            next }
        fn ~ /\/io$/ { if (rest ~ /^wchar:/) { split(rest, a, /[ \t]+/); w = a[2] } next }
        fn ~ /^\/proc\/[0-9]+\/status$/ { if (rest ~ /^VmHWM:/) { split(rest, a, /[ \t]+/); hwm = a[2] } next }
        END { if (!have) cpu = (u + s) * 1e9 / tck
              printf "%.0f %.0f %.0f %.0f %.0f", cpu, v, nv, w, hwm }')
    echo "${f[11]} ${f[12]} ${f[17]} $agg"
}

thread_snap() { # PID -> a line per thread: "tid<TAB>name<TAB>run ns<TAB>voluntary switches"
    local t name ns rest v
    for t in "/proc/$1/task/"*; do
        { read -r name <"$t/comm" && read -r ns rest <"$t/schedstat"; } 2>/dev/null || continue
        v=$(awk '/^voluntary_ctxt_switches:/ { print $2 }' "$t/status" 2>/dev/null)
        printf '%s\t%s\t%s\t%s\n' "${t##*/}" "$name" "$ns" "${v:-0}"
    done
}

# thread_result CASE SNAP0 SNAP1 WIN -> THREAD_TABLE rows and R_THREADS_JSON; threads of one name are summed
thread_result() {
    local out
    out=$(awk -F'\t' -v win="$4" -v label="$1" '
        FNR == NR { ns0[$1] = $3; v0[$1] = $4; next }
        { c = ($3 - ns0[$1]) / 1e9; w = $4 - v0[$1]
          if (!($2 in cpu)) order[++n] = $2
          cpu[$2] += c; wake[$2] += w; count[$2]++ }
        END { for (k = 1; k <= n; k++) { t = order[k]; m = cpu[t] * 60 / win; r = wake[t] / win
                printf "json\t{\"name\":\"%s\",\"threads\":%d,\"cpu_s_per_audio_min\":%.4f,\"wakeups_per_s\":%.2f}\n", t, count[t], m, r
                # idle threads in one row, so that the busy ones stand out
                if (m < 0.001 && r < 0.1) { idle += count[t]; continue }
                printf "row\t%s\t%s\t%d\t%.3f\t%.1f\n", label, t, count[t], m, r }
              if (idle) printf "row\t%s\t%s\t%d\t%s\t%s\n", label, "(idle threads)", idle, "<0.001", "<0.1" }' \
        <(printf '%s\n' "$2") <(printf '%s\n' "$3"))
    local line
    R_THREADS_JSON=""
    while IFS= read -r line; do
        case $line in
            row*) IFS=$'\t' read -r _ a b c d e <<<"$line"; THREAD_TABLE+=("$(printf '%-13s %-18s %7s %9s %8s' "$a" "$b" "$c" "$d" "$e")") ;;
            json*) R_THREADS_JSON+="${R_THREADS_JSON:+,}${line#json$'\t'}" ;;
        esac
    done <<<"$out"
}

rss_kib() { # PID -> resident memory now (VmRSS) in KiB, 0 when gone
    awk '/^VmRSS:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0
}

cpu_ns() { # PID -> run time of its live threads in ns (cheap, for the slices)
    local line f
    if ((HAS_SCHEDSTAT)); then
        grep -h '' "/proc/$1/task/"*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'
    else
        { read -r line <"/proc/$1/stat"; } 2>/dev/null || { echo 0; return; }
        read -r -a f <<<"${line##*) }"
        calc "printf \"%.0f\", (${f[11]} + ${f[12]}) * 1e9 / $CLK_TCK"
    fi
}

host_stat() { # "busy_ticks steal_ticks" from the first line of /proc/stat
    awk '$1 == "cpu" { printf "%.0f %.0f", $2 + $3 + $4 + $7 + $8, $9; exit }' /proc/stat
}

jnum() { if [[ $1 == -1* ]]; then echo null; else echo "$1"; fi; }   # -1 = "not measured"
jstr() { local s=$1; s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//$'\t'/\\t}; s=${s//$'\n'/\\n}; printf '"%s"' "$s"; }

# slice_stats "t0 t1 ..." "c0 c1 ..." -> "min max median json_array" of CPU-s per audio-minute
# per slice; min/max/median leave out a tail slice shorter than half a slice
slice_stats() {
    [[ -n $2 && $SLICE != 0 ]] || { echo "-1 -1 -1 []"; return; }
    awk -v ts="$1" -v cs="$2" -v sl="$SLICE" 'BEGIN {
        n = split(ts, t, " "); split(cs, c, " "); out = ""; m = 0
        for (k = 1; k < n; k++) {
            d = t[k + 1] - t[k]; if (d <= 0) continue
            r = (c[k + 1] - c[k]) / 1e9 * 60 / d
            out = out (out == "" ? "" : ",") sprintf("%.4f", r)
            if (d >= sl / 2) v[++m] = r
        }
        if (m == 0) { printf "-1 -1 -1 [%s]", out; exit }
        for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
        med = (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
        printf "%.6f %.6f %.6f [%s]", v[1], v[m], med, out }'
}

# proc_result NAME ROLE SNAP0 SNAP1 WIN OUT_BYTES_PER_S CMD SLICE_CPUS
#   -> R_JSON R_CPU R_HWM R_PERMIN R_PCT R_WAKE R_MIB R_SMIN R_SMAX
proc_result() {
    local name=$1 role=$2 a=$3 b=$4 win=$5 bps=$6 cmd=$7 scpu=$8 out
    out=$(awk -v a="$a" -v b="$b" -v win="$win" -v tck="$CLK_TCK" -v bps="$bps" -v hs="$HAS_SCHEDSTAT" 'BEGIN {
        split(a, x, " "); split(b, y, " ")
        us = (y[1] - x[1]) / tck; ss = (y[2] - x[2]) / tck; tk = us + ss
        cpu = (y[4] - x[4]) / 1e9; src = hs ? "schedstat" : "stat"
        # schedstat sums live threads only: if a thread died in the window, trust the ticks
        if (hs && (cpu < 0 || tk - cpu > 3.0 / tck + 0.02 * tk)) { cpu = tk; src = "stat" }
        vw = (y[5] - x[5]) / win; nvw = (y[6] - x[6]) / win
        bytes = y[7] - x[7]; aud = (bps > 0) ? bytes / bps : -1
        upw = (y[5] > x[5]) ? cpu * 1e6 / (y[5] - x[5]) : -1
        printf "%.6f %.3f %.3f %.3f %s %.6f %.4f %.2f %.2f %d %.3f %d %d %.1f %.1f",
            cpu, us, ss, tk, src, cpu * 60 / win, cpu / win * 100, vw, nvw, bytes, aud, y[8], y[3], y[8] / 1024, upw }')
    local cpu us ss tk src permin pct vw nvw bytes aud hwm nthr mib upw smin smax smed sarr
    read -r cpu us ss tk src permin pct vw nvw bytes aud hwm nthr mib upw <<<"$out"
    read -r smin smax smed sarr <<<"$(slice_stats "$SL_T" "$scpu")"
    R_CPU=$cpu R_HWM=$hwm R_PERMIN=$permin R_PCT=$pct R_WAKE=$vw R_MIB=$mib R_SMIN=$smin R_SMAX=$smax R_SMED=$smed
    R_JSON=$(printf '{"name":%s,"role":%s,"cmd":%s,"cpu_s":%s,"cpu_source":"%s","user_s":%s,"sys_s":%s,"stat_cpu_s":%s,"cpu_s_per_audio_min":%s,"pct_core":%s,"slices_cpu_s_per_audio_min":%s,"slice_median_cpu_s_per_audio_min":%s,"wakeups_per_s":%s,"cpu_us_per_wakeup":%s,"involuntary_switches_per_s":%s,"threads":%s,"peak_rss_kib":%s,"bytes_written":%s,"audio_s_from_bytes":%s}' \
        "$(jstr "$name")" "$(jstr "$role")" "$(jstr "$cmd")" "$cpu" "$src" "$us" "$ss" "$tk" "$permin" "$pct" "$sarr" "$(jnum "$smed")" "$vw" "$(jnum "$upw")" "$nvw" "$nthr" "$hwm" "$bytes" "$aud")
}

wait_source_output() { # wait up to ${1:-10} s for ${2:-1} record stream(s) to appear on the server
    local i
    for ((i = 0; i < ${1:-10} * 10; i++)); do
        (($(pactl list short source-outputs 2>/dev/null | wc -l) >= ${2:-1})) && return 0
        sleep 0.1
    done
    return 1
}

PY_SCRIPT=$T/b64json.py
cat >"$PY_SCRIPT" <<'PYEOF'
# What a user might write: read 100 ms of 24 kHz mono s16le from stdin, Base64 it into a
# JSON line per chunk and print it (stands for sending one message; no network here).
import base64, json, sys, time

CHUNK = 24000 * 2 // 10          # 100 ms of 24 kHz mono s16le = 4800 bytes
inp, out = sys.stdin.buffer, sys.stdout
seq = 0
while True:
    data = inp.read(CHUNK)
    if not data:
        break
    seq += 1
    msg = {"type": "audio", "seq": seq, "ts": time.time(), "format": "s16le/24000/1",
           "data": base64.b64encode(data).decode("ascii")}
    out.write(json.dumps(msg) + "\n")
    out.flush()
print(f"chunks={seq}", file=sys.stderr)
PYEOF

CASE_JSON=()
TABLE=()
THREAD_TABLE=()
declare -A SUMMARY=()           # case -> "permin pct" lines, one per round
FMT_ROW='%-11s %-8s %9s %6s %8s %13s %7s %6s  %10s %10s %5s'
row() { TABLE+=("$(printf "$FMT_ROW" "$@")"); }
f3() { printf '%.3f' "$1"; }

run_case() {
    local name=$1 round=$2 i k
    local label=$name; ((ROUNDS > 1)) && label="$name#$round"
    local -a pids=() names=() roles=() cmds=() bps=()
    local log=$T/logs/$name.$round
    note "case $label: starting (${DURATION} s window after ${WARMUP} s warm-up)"
    # The test server can abort on a memory-block assertion when the feeder of the last case went
    # while a recorder still held its blocks (a PulseAudio fault of the rig, not of a consumer):
    # every case gets a live server.
    if ! alive "$SERVER_PID"; then
        note "the audio server ended after the last case ($(grep -m1 'Assertion' "$T/pulse.log" 2>/dev/null || echo 'see pulse.log')); starting it again"
        mv "$T/pulse.log" "$T/pulse.log.$label" 2>/dev/null
        # Its pid file is stale; another process may carry that pid by now.
        rm -f "$T/pid"
        start_server
    fi

    local feed=$T/feed.raw
    [[ $name == lumeno_quiet* ]] && feed=$T/quiet.raw
    pacat "${FEED_ARGS[@]}" -d vmic --client-name=anchor-feeder --stream-name=speech \
        <"$feed" 2>"$log.feeder.err" &
    local feeder=$!
    LIVE[$feeder]=feeder
    for ((i = 0; i < 50; i++)); do
        [[ $(pactl list short sinks 2>/dev/null) == *RUNNING* ]] && break
        sleep 0.1
    done
    alive "$feeder" || die "feeder pacat exited: $(tail -n 3 "$log.feeder.err")"

    local p24="parec --raw --format=s16le --rate=24000 --channels=1 -d $SRC"
    local pnat="parec --raw --format=$FORMAT --rate=$RATE --channels=$CHANNELS -d $SRC"
    local soxc="sox -t raw -r $RATE -c $CHANNELS -e $SOX_ENC -b $SOX_BITS - -t raw -r 24000 -c 1 -e signed-integer -b 16 -"
    local ffc="ffmpeg -nostdin -hide_banner -nostats -f pulse -i $SRC -ar 24000 -ac 1 -f s16le -y /dev/null"
    case $name in
        baseline) ;;
        ffmpeg)
            $ffc </dev/null >/dev/null 2>"$log.ffmpeg.err" &
            pids+=($!) names+=(ffmpeg) roles+=(capture+resample) cmds+=("$ffc") bps+=(48000) ;;
        parec)
            $p24 </dev/null >/dev/null 2>"$log.parec.err" &
            pids+=($!) names+=(parec) roles+=(capture+server-resample) cmds+=("$p24 > /dev/null") bps+=(48000) ;;
        parec_sox)
            mkfifo "$T/pipe" || die "mkfifo failed"
            $pnat </dev/null >"$T/pipe" 2>"$log.parec.err" &
            pids+=($!) names+=(parec) roles+=(capture) cmds+=("$pnat |") bps+=($((RATE * CHANNELS * BYTES_PER_SAMPLE)))
            $soxc <"$T/pipe" >/dev/null 2>"$log.sox.err" &
            pids+=($!) names+=(sox) roles+=(resample) cmds+=("| $soxc > /dev/null") bps+=(48000) ;;
        python)
            mkfifo "$T/pipe" || die "mkfifo failed"
            $p24 --latency-msec=100 </dev/null >"$T/pipe" 2>"$log.parec.err" &
            pids+=($!) names+=(parec) roles+=(capture+server-resample) cmds+=("$p24 --latency-msec=100 |") bps+=(48000)
            "$PY" "$PY_SCRIPT" <"$T/pipe" >/dev/null 2>"$log.python3.err" &
            pids+=($!) names+=(python3) roles+=(base64+json) cmds+=("| $PY b64json.py > /dev/null") bps+=(0) ;;
        parec_mic)
            local pmic="parec --raw --format=$FORMAT --rate=$RATE --channels=$CHANNELS --latency-msec=85 -d vmic_mic"
            $pmic </dev/null >/dev/null 2>"$log.parec.err" &
            pids+=($!) names+=(parec) roles+=(capture-only) cmds+=("$pmic > /dev/null") bps+=($((RATE * CHANNELS * BYTES_PER_SAMPLE))) ;;
        lumeno|lumeno_quiet|lumeno_idle|lumeno_tray|lumeno_floor|lumeno_quiet_floor)
            # The far end: the project's own stand-in service, approving the device by itself.
            local svc=$T/svc.$name.$round lhome=$T/lumeno-home.$name.$round lrun=$T/lumeno-run.$name.$round
            mkdir -p "$svc" "$lhome" "$lrun" && chmod 700 "$svc" "$lhome" "$lrun"
            eval "$(LUMENO_LOCAL_SERVICE_BIN=$LUMENO_SVC_BIN "$LUMENO_TREE/Tools/LocalService/start-local-service" \
                --state "$svc" -- --auto-approve)" || die "case lumeno: the local service did not start"
            LIVE[$LUMENO_LOCAL_SERVICE_PID]=localservice
            # a session bus and keyring of its own (the device token goes to the Secret Service)
            local bus
            bus=$(XDG_RUNTIME_DIR=$lrun dbus-daemon --session --fork --print-address=1 --print-pid=1 \
                --address="unix:dir=$lrun") || die "case lumeno: dbus-daemon did not start"
            LUMENO_BUS_PID=$(sed -n 2p <<<"$bus"); LIVE[$LUMENO_BUS_PID]=dbus-daemon
            local busaddr; busaddr=$(sed -n 1p <<<"$bus")
            printf '%s' anchor | HOME=$lhome XDG_RUNTIME_DIR=$lrun DBUS_SESSION_BUS_ADDRESS=$busaddr \
                gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
            pactl set-default-source vmic_mic >/dev/null || die "case lumeno: no vmic_mic source"
            if [[ $name == lumeno_idle ]]; then
                curl -sS --fail --max-time 30 --cacert "$LUMENO_CA_FILE" -X POST \
                    -H "X-Lumeno-Control-Token: $LUMENO_LOCAL_SERVICE_CONTROL_TOKEN" \
                    -H "Content-Type: application/json" --data '{"enabled": false}' \
                    "$LUMENO_LOCAL_SERVICE_ORIGIN/control/feed" >/dev/null || die "case lumeno_idle: the feed could not be switched off"
            fi
            local mode=(--headless) display=()
            if [[ $name == lumeno_tray ]]; then
                # A virtual display of its own with an XEmbed tray host on it, as a plain X desktop has.
                Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$T/display.$round" >"$log.Xvfb.err" 2>&1 &
                LUMENO_XVFB_PID=$!; LIVE[$LUMENO_XVFB_PID]=Xvfb
                for ((i = 0; i < 100; i++)); do [[ -s $T/display.$round ]] && break; sleep 0.1; done
                [[ -s $T/display.$round ]] || die "case lumeno_tray: Xvfb did not start: $(tail -n 3 "$log.Xvfb.err")"
                display=(DISPLAY=":$(head -n 1 "$T/display.$round")" QT_QPA_PLATFORM=xcb)
                env "${display[@]}" trayer --edge top --align right --widthtype request --height 24 \
                    </dev/null >"$log.trayer.err" 2>&1 &
                LUMENO_TRAYER_PID=$!; LIVE[$LUMENO_TRAYER_PID]=trayer
                sleep 1
                mode=(--connect)  # a first run in the tray waits for the menu; this connects at once
            fi
            env HOME=$lhome XDG_RUNTIME_DIR=$lrun XDG_DATA_HOME=$lhome/.local/share DBUS_SESSION_BUS_ADDRESS=$busaddr \
                LUMENO_BASE_URL=$LUMENO_BASE_URL LUMENO_CA_FILE=$LUMENO_CA_FILE "${display[@]}" \
                "$LUMENO_BIN" "${mode[@]}" </dev/null >"$log.LumenoMac.out" 2>"$log.LumenoMac.err" &
            pids+=($!) names+=(LumenoMac) roles+=(whole-client) cmds+=("LumenoMac ${mode[*]}") bps+=(0)
            if [[ $name == *_floor ]]; then
                # The bare work on the same source, beside the client; a process group of its own, so
                # that its local service ends with it. Its window outlasts this one.
                local work=2; [[ $name == lumeno_quiet_floor ]] && work=1
                local ftmp=$T/floor.$name.$round; mkdir -p "$ftmp" && chmod 700 "$ftmp"
                local fcmd="LiveCaptureBenchmark --benchmark_filter=^MicrophoneReceiveAlone/$work/"
                env TMPDIR=$ftmp LUMENO_FLOOR_SERVER=$PULSE_SERVER LUMENO_FLOOR_SOURCE=vmic_mic \
                    LUMENO_FLOOR_SECONDS=$(calc "printf \"%d\", $WARMUP + $DURATION + 120") \
                    setsid "$LUMENO_FLOOR_BIN" "--benchmark_filter=^MicrophoneReceiveAlone/$work/" \
                    </dev/null >"$log.floor.out" 2>"$log.floor.err" &
                pids+=($!) names+=(floor) roles+=(bare-work) cmds+=("$fcmd") bps+=(0)
            fi ;;
    esac
    for i in "${!pids[@]}"; do LIVE[${pids[$i]}]=${names[$i]}; done

    local resampler=
    if ((${#pids[@]})); then
        local patience=10; [[ $name == lumeno* ]] && patience=60
        if [[ $name == lumeno_idle ]]; then
            for ((i = 0; i < patience * 10; i++)); do
                grep -q "Paused" "$log.LumenoMac.out" 2>/dev/null && break
                sleep 0.1
            done
            grep -q "Paused" "$log.LumenoMac.out" 2>/dev/null || die "case $name: the client did not pause in $patience s: $(tail -n 3 "$log".*.err "$log".*.out 2>/dev/null)"
        else
        wait_source_output "$patience" "$([[ $name == *_floor ]] && echo 2 || echo 1)" || die "case $name: no record stream reached the server in $patience s: $(tail -n 3 "$log".*.err "$log".*.out 2>/dev/null)"
        fi
        resampler=$(pactl list source-outputs 2>/dev/null | awk -F': ' '/Resample method/ {print $2; exit}')
    fi
    sleep "$WARMUP"
    for i in "${!pids[@]}"; do
        alive "${pids[$i]}" || die "case $name: ${names[$i]} died during the warm-up: $(tail -n 3 "$log.${names[$i]}.err")"
    done

    # ---- window (no pactl or other server traffic from here on)
    local -a s0=() s1=() slc=()
    local h0 h1 t0 t1 sv0 sv1 fd0 fd1 load0 load1 now left end next win sls
    SL_T=""
    read -r load0 _ </proc/loadavg
    t0=$EPOCHREALTIME
    h0=$(host_stat)
    for i in "${!pids[@]}"; do s0[i]=$(snap "${pids[$i]}"); done
    sv0=$(snap "$SERVER_PID"); fd0=$(snap "$feeder")
    local th0="" th1="" rss_slices=()
    [[ $name == lumeno* ]] && th0=$(thread_snap "${pids[0]}")
    SL_T=$t0
    for i in "${!pids[@]}"; do read -r _ _ _ slc[i] _ <<<"${s0[$i]}"; done
    read -r _ _ _ sls _ <<<"$sv0"
    end=$(calc "printf \"%.6f\", $t0 + $DURATION")
    next=$(calc "printf \"%.6f\", ($SLICE > 0) ? $t0 + $SLICE : $end + 1")
    while :; do
        now=$EPOCHREALTIME
        left=$(calc "e = $end; x = $next; if (x < e) e = x; l = e - $now; if (l > 1) l = 1; printf \"%.6f\", l")
        [[ $(calc "print ($left > 0)") == 1 ]] && sleep "$left"
        for i in "${!pids[@]}"; do
            alive "${pids[$i]}" || die "case $name: ${names[$i]} died during the window: $(tail -n 3 "$log.${names[$i]}.err")"
        done
        alive "$feeder" || die "case $name: the feeder ended during the window (feed file too short?)"
        now=$EPOCHREALTIME
        [[ $(calc "print ($now >= $end)") == 1 ]] && break
        if [[ $(calc "print ($now >= $next)") == 1 ]]; then
            SL_T+=" $now"
            [[ $name == lumeno* ]] && rss_slices+=("$(rss_kib "${pids[0]}")")
            for i in "${!pids[@]}"; do slc[i]+=" $(cpu_ns "${pids[$i]}")"; done
            sls+=" $(cpu_ns "$SERVER_PID")"
            next=$(calc "printf \"%.6f\", $next + $SLICE")
        fi
    done
    for i in "${!pids[@]}"; do s1[i]=$(snap "${pids[$i]}"); done
    [[ $name == lumeno* ]] && th1=$(thread_snap "${pids[0]}")
    sv1=$(snap "$SERVER_PID"); fd1=$(snap "$feeder")
    h1=$(host_stat)
    t1=$EPOCHREALTIME
    read -r load1 _ </proc/loadavg
    win=$(calc "printf \"%.6f\", $t1 - $t0")
    SL_T+=" $t1"
    for i in "${!pids[@]}"; do local c1; read -r _ _ _ c1 _ <<<"${s1[$i]}"; slc[i]+=" $c1"; done
    local sv1c; read -r _ _ _ sv1c _ <<<"$sv1"; sls+=" $sv1c"

    # ---- stop: SIGINT the capture process (parec/ffmpeg quit cleanly), the rest sees EOF
    ((${#pids[@]})) && kill -INT "${pids[0]}" 2>/dev/null
    [[ $name == *_floor ]] && kill -TERM -- "-${pids[1]}" 2>/dev/null
    reap "${pids[@]}"
    kill -TERM "$feeder" 2>/dev/null
    reap "$feeder"
    rm -f "$T/pipe"
    if [[ $name == lumeno* ]]; then
        local heard
        heard=$(find "$LUMENO_LOCAL_SERVICE_STATE/captures" -name audio.wav -printf '%s\n' 2>/dev/null \
            | awk '{ b += $1 - 44 } END { printf "%.1f", b / 48000 }')
        note "case $name: the service received $heard s of audio"
        LUMENO_HEARD=$heard
        kill -TERM "$LUMENO_LOCAL_SERVICE_PID" "$LUMENO_BUS_PID" 2>/dev/null
        reap "$LUMENO_LOCAL_SERVICE_PID" "$LUMENO_BUS_PID"
        if [[ $name == lumeno_tray ]]; then
            kill -TERM "$LUMENO_TRAYER_PID" "$LUMENO_XVFB_PID" 2>/dev/null
            reap "$LUMENO_TRAYER_PID" "$LUMENO_XVFB_PID"
        fi
        pactl set-default-source "$SRC" >/dev/null
    fi

    # ---- results
    local host_busy host_steal
    read -r host_busy host_steal <<<"$(awk -v a="$h0" -v b="$h1" -v w="$win" -v tck="$CLK_TCK" 'BEGIN {
        split(a, x, " "); split(b, y, " "); printf "%.3f %.3f", (y[1] - x[1]) / tck / w, (y[2] - x[2]) / tck / w }')"

    local -a pj=() prow=()
    local tot_cpu=0 tot_hwm=0 tot_wake=0 tot_sl=""
    for i in "${!pids[@]}"; do
        [[ ${s0[$i]} == dead || ${s1[$i]} == dead ]] && die "case $name: ${names[$i]} vanished before the window closed"
        proc_result "${names[$i]}" "${roles[$i]}" "${s0[$i]}" "${s1[$i]}" "$win" "${bps[$i]}" "${cmds[$i]}" "${slc[$i]}"
        pj+=("$R_JSON")
        prow+=("${names[$i]} $(f3 "$R_PERMIN") $(printf '%.2f%%' "$R_PCT") $(f3 "$R_SMED") $(f3 "$R_SMIN")-$(f3 "$R_SMAX") $R_MIB $(printf '%.0f' "$R_WAKE")")
        tot_cpu=$(calc "printf \"%.6f\", $tot_cpu + $R_CPU")
        tot_hwm=$((tot_hwm + R_HWM))
        tot_wake=$(calc "printf \"%.2f\", $tot_wake + $R_WAKE")
        # consumer total per slice
        tot_sl=$(awk -v a="$tot_sl" -v b="${slc[$i]}" 'BEGIN { n = split(b, y, " "); split(a, x, " ")
            for (k = 1; k <= n; k++) printf "%s%.0f", (k > 1 ? " " : ""), x[k] + y[k] }')
    done
    proc_result pulseaudio server "$sv0" "$sv1" "$win" 0 "pulseaudio -n -F ci.pa (private)" "$sls"
    local sj=$R_JSON s_permin=$R_PERMIN s_smed=$R_SMED
    proc_result pacat feeder "$fd0" "$fd1" "$win" 0 "$FEED_CMD" ""
    local fj=$R_JSON f_permin=$R_PERMIN

    local tot_permin tot_pct tot_mib tsmin=-1 tsmax=-1 tsmed=-1 tsarr="[]"
    tot_permin=$(calc "printf \"%.6f\", $tot_cpu * 60 / $win")
    tot_pct=$(calc "printf \"%.4f\", $tot_cpu / $win * 100")
    tot_mib=$(calc "printf \"%.1f\", $tot_hwm / 1024")
    [[ -n $tot_sl ]] && read -r tsmin tsmax tsmed tsarr <<<"$(slice_stats "$SL_T" "$tot_sl")"

    # table rows
    local sv fv hb
    sv=$(f3 "$s_permin"); fv=$(f3 "$f_permin"); hb=$(printf '%.2f' "$host_busy")
    if ((${#pids[@]} == 0)); then
        row "$label" "-" "-" "-" "-" "-" "-" "-" "$sv" "$fv" "$hb"
    else
        for i in "${!prow[@]}"; do
            local -a r=(${prow[$i]})
            if ((i == 0)); then row "$label" "${r[@]}" "$sv" "$fv" "$hb"
            else row "" "${r[@]}" "" "" ""; fi
        done
        if ((${#pids[@]} > 1)); then
            row "" "=total" "$(f3 "$tot_permin")" "$(printf '%.2f%%' "$tot_pct")" "$(f3 "$tsmed")" \
                "$(f3 "$tsmin")-$(f3 "$tsmax")" "$tot_mib" "$(printf '%.0f' "$tot_wake")" "" "" ""
        fi
    fi
    SUMMARY[$name]+="$tot_permin $tot_pct $s_permin $f_permin $tsmed"$'\n'

    local extra=""
    if [[ $name == ffmpeg ]]; then
        local kb
        kb=$(tr '\r' '\n' <"$log.ffmpeg.err" | sed -n 's/.*audio:\([0-9]*\)kB.*/\1/p' | tail -n 1)
        [[ -n $kb ]] && extra+=",\"ffmpeg_reported_audio_out_kib\":$kb"
    fi
    if [[ $name == python ]]; then
        local ch
        ch=$(sed -n 's/^chunks=\([0-9]*\)$/\1/p' "$log.python3.err" | tail -n 1)
        [[ -n $ch ]] && extra+=",\"python_chunks_total\":$ch"
    fi
    [[ -n $resampler ]] && extra+=",\"server_resample_method\":$(jstr "$resampler")"
    [[ $name == lumeno* ]] && extra+=",\"service_received_audio_s\":${LUMENO_HEARD:-null}"
    if [[ $name == lumeno* && $SLICE != 0 ]]; then
        local joined; joined=$(IFS=,; echo "${rss_slices[*]}")
        extra+=",\"rss_kib_slices\":[$joined],\"rss_slice_s\":$SLICE"
    fi
    if [[ $name == lumeno* ]]; then
        thread_result "$label" "$th0" "$th1" "$win"
        extra+=",\"threads\":[$R_THREADS_JSON]"
    fi
    CASE_JSON+=("$(printf '{"case":"%s","round":%s,"window_s":%s,"audio_s":%s,"host_busy_cores":%s,"host_steal_cores":%s,"loadavg_1m_start":%s,"loadavg_1m_end":%s,"consumer_processes":[%s],"consumer_total":{"cpu_s":%s,"cpu_s_per_audio_min":%s,"pct_core":%s,"slices_cpu_s_per_audio_min":%s,"slice_median_cpu_s_per_audio_min":%s,"peak_rss_kib_sum":%s},"server":%s,"feeder":%s%s}' \
        "$name" "$round" "$win" "$win" "$host_busy" "$host_steal" "$load0" "$load1" "$(IFS=,; echo "${pj[*]}")" \
        "$tot_cpu" "$tot_permin" "$tot_pct" "$tsarr" "$(jnum "$tsmed")" "$tot_hwm" "$sj" "$fj" "$extra")")
    note "case $label: consumer $(f3 "$tot_permin") CPU-s/min, server $sv, feeder $fv"
    sleep 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit }
    if (NR % 2) printf "%.6f", v[(NR + 1) / 2]; else printf "%.6f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---------------------------------------------------------------- main
STARTED_UTC=$(date -u +%Y-%m-%dT%H:%M:%SZ)
make_feed
start_server
for ((round = 1; round <= ROUNDS; round++)); do
    for c in "${CASE_LIST[@]}"; do run_case "$c" "$round"; done
done

echo "virtual mic: null-sink monitor '$SRC' ($SRC_SAMPLE_FORMAT), clocked by the server's timer"
echo "feeder: $FEED_CMD (espeak-ng speech, pauses, -55 dB pink noise)"
echo "window: $DURATION s of audio per case after $WARMUP s warm-up; CPU = user+sys, all threads"
printf "$FMT_ROW\n" case process CPU-s/min %core "med${SLICE}s" "min-max${SLICE}s" RSS-MiB wake/s server/min feeder/min host
printf '%s\n' "${TABLE[@]}"
echo "CPU-s/min, %core = over the whole window; med${SLICE}s, min-max${SLICE}s = median and range of CPU-s/min over ${SLICE} s slices;"
echo "server/min, feeder/min = CPU-s per audio-minute of pulseaudio and of the pacat feeder in that case;"
echo "host = busy cores of the whole machine during the window (other tenants included)"
if ((${#THREAD_TABLE[@]})); then
    echo
    printf '%-13s %-18s %7s %9s %8s\n' case thread count CPU-s/min wake/s
    printf '%s\n' "${THREAD_TABLE[@]}"
fi

ANCHOR_JSON=null
ANCHOR_LINE="anchor: ffmpeg case not run"
SUMMARY_JSON=()
for c in "${CASE_LIST[@]}"; do
    [[ -n ${SUMMARY[$c]-} ]] || continue
    [[ ,${SUMMARY_DONE-}, == *,$c,* ]] && continue
    SUMMARY_DONE+=",$c"
    m_permin=$(awk 'NF { print $1 }' <<<"${SUMMARY[$c]}" | median)
    m_pct=$(awk 'NF { print $2 }' <<<"${SUMMARY[$c]}" | median)
    m_srv=$(awk 'NF { print $3 }' <<<"${SUMMARY[$c]}" | median)
    m_fd=$(awk 'NF { print $4 }' <<<"${SUMMARY[$c]}" | median)
    m_sl=$(awk 'NF { print $5 }' <<<"${SUMMARY[$c]}" | median)
    SUMMARY_JSON+=("$(printf '"%s":{"rounds":%s,"median_cpu_s_per_audio_min":%s,"median_pct_core":%s,"median_server_cpu_s_per_audio_min":%s,"median_feeder_cpu_s_per_audio_min":%s,"median_slice_median_cpu_s_per_audio_min":%s}' \
        "$c" "$ROUNDS" "$m_permin" "$m_pct" "$m_srv" "$m_fd" "$(jnum "$m_sl")")")
    if ((ROUNDS > 1)); then
        printf 'median of %d rounds: %-10s consumer %s CPU-s/min (%.2f%%), server %s, feeder %s\n' \
            "$ROUNDS" "$c" "$(f3 "$m_permin")" "$m_pct" "$(f3 "$m_srv")" "$(f3 "$m_fd")"
    fi
    if [[ $c == ffmpeg ]]; then
        ANCHOR_JSON=$(printf '{"case":"ffmpeg","cpu_s_per_audio_min":%s,"pct_core":%s,"statistic":"%s","slice_median_cpu_s_per_audio_min":%s,"slice_s":%s}' \
            "$m_permin" "$m_pct" "$( ((ROUNDS > 1)) && echo "median over $ROUNDS rounds of the window mean" || echo "window mean")" "$(jnum "$m_sl")" "$SLICE")
        [[ $SLICE != 0 ]] && ROBUST_LINE=$(calc "printf \"robust: ffmpeg median of ${SLICE} s slices = %.3f CPU-s per audio-minute (%.2f%% of a core)\", $m_sl, $m_sl / 60 * 100")
        ANCHOR_LINE=$(calc "printf \"anchor: ffmpeg capture+resample = %.3f CPU-s per audio-minute (%.2f%% of a core)\", $m_permin, $m_pct")
    fi
done

if [[ -n $JSON_OUT ]]; then
    {
        printf '{"tool":"perf/anchor.sh","started_utc":"%s","finished_utc":"%s",' "$STARTED_UTC" "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
        printf '"host":{"kernel":%s,"cpu_model":%s,"ncpu":%s,"clk_tck":%s,"schedstat":%s},' \
            "$(jstr "$(uname -r)")" "$(jstr "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)")" \
            "$(getconf _NPROCESSORS_ONLN)" "$CLK_TCK" "$HAS_SCHEDSTAT"
        printf '"versions":{"pulseaudio":%s,"ffmpeg":%s,"sox":%s,"python3":%s},' \
            "$(jstr "$(pulseaudio --version 2>/dev/null | head -n 1)")" \
            "$(jstr "$(ffmpeg -hide_banner -version 2>/dev/null | head -n 1)")" \
            "$(jstr "$(sox --version 2>/dev/null | head -n 1 | sed 's/^sox: *//')")" \
            "$(jstr "$("$PY" --version 2>&1 | head -n 1)")"
        printf '"config":{"duration_s":%s,"warmup_s":%s,"slice_s":%s,"rounds":%s,' "$DURATION" "$WARMUP" "$SLICE" "$ROUNDS"
        printf '"source":{"kind":"module-null-sink monitor","name":"%s","format":"%s","rate":%s,"channels":%s},' \
            "$SRC" "$FORMAT" "$RATE" "$CHANNELS"
        printf '"feeder":{"cmd":%s,"latency_ms":%s,"process_time_ms":%s,"content":"espeak-ng speech, 2-3 s pauses, pink noise at -55 dB"}},' \
            "$(jstr "$FEED_CMD")" "$FEED_LAT_MS" "$FEED_PT_MS"
        printf '"cases":[%s],' "$(IFS=,; echo "${CASE_JSON[*]}")"
        printf '"summary":{%s},' "$(IFS=,; echo "${SUMMARY_JSON[*]}")"
        printf '"anchor":%s}\n' "$ANCHOR_JSON"
    } >"$JSON_OUT"
    note "JSON written to $JSON_OUT"
fi
[[ -n ${ROBUST_LINE-} ]] && echo "$ROBUST_LINE"
echo "$ANCHOR_LINE"
