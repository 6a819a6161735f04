# shellcheck shell=bash
# Helpers shared by the sections of scripts/bench; sourced with $root set to
# the repository. Everything a section starts goes into $pids and is killed,
# and its temporary work directory removed, when the script ends.
: "${root:?sourced by a script that sets root}"

# Installs what is missing and builds the given targets in build/bench
# (Release, with the benchmark tools).
bench_build() {
  bash "$root/scripts/setup"
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF \
    -DKELVO_BENCH=ON "${launcher[@]}" >/dev/null
  cmake --build "$root/build/bench" -j "$(nproc)" --target "$@" >/dev/null
}

bench_init() {
  work=$(mktemp -d /tmp/kelvo-bench.XXXXXX)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
wait_line() {  # file text seconds
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }  # pid field
rss_kb() { status_kb "$1" VmRSS; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Context switches of all the process's live threads, voluntary and not.
ctx_switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }
now_ns() { date +%s%N; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# A private mosquitto on a free loopback port: sets $port.
start_broker() {
  port=$(free_port)
  cat >"$work/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
$( [ "$(id -u)" -eq 0 ] && echo "user root" )
CONF
  /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  pids+=($!)
  wait_port "$port" || { echo "broker did not start"; cat "$work/mosquitto.log"; exit 1; }
}

# The simulator on the broker (extra flags as arguments): sets $sim_port and
# $sim_pid, and exports what kelvo needs to find the hub token, the proxy
# and the CA.
start_simulator() {
  sim_port=$(free_port)
  "$root/build/bench/kelvo_simulator" --broker "tcp://127.0.0.1:$port" --http-port "$sim_port" \
    --ca-out "$work/ca.pem" --hub-info-out "$work/hub.json" "$@" >"$work/simulator.log" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_line "$work/simulator.log" "The simulator is ready." 30 ||
    { echo "simulator did not start"; cat "$work/simulator.log"; exit 1; }
  export KELVO_HUB_BROKER_URI=tcp://127.0.0.1:$port KELVO_CA_FILE=$work/ca.pem
  export KELVO_PARTNER_URL=https://127.0.0.1:$sim_port
}

# A work directory for kelvo with the shipped defaults, pointed at the broker
# and the hub info file; further sed expressions change more settings.
make_workdir() {  # dir broker-uri [sed-expression ...]
  local dir=$1 uri=$2 extra=()
  shift 2
  for e in "$@"; do extra+=(-e "$e"); done
  mkdir -p "$dir/defaults" "$dir/data"
  sed -e "s#\"tcp://localhost:1883\"#\"$uri\"#" \
      -e "s#\"info_file\": \"\"#\"info_file\": \"$work/hub.json\"#" \
      "${extra[@]}" \
      "$root/build/bench/defaults/config.json" >"$dir/defaults/config.json"
}
