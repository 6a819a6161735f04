# shellcheck shell=bash
# Helpers shared by the sections of scripts/bench and by scripts/soak;
# sourced with $root set to the repository. Everything a section starts goes into $pids and is killed,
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

# The simulated home shared by scripts/bench-home and scripts/soak. They set
# $driver (bench_home_driver), $heaters and $kdir (kelvo's work directory)
# before using these, and read what these set ($kelvo_pid, $term_ms,
# $selected_at, $addresses).

# What the simulated cloud has counted (GET /sim/stats, compact JSON). Its
# own controls are left out of the counts, so reading them changes nothing.
sim_stats() {
  printf 'GET /sim/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' |
    timeout 10 openssl s_client -quiet -verify_return_error -CAfile "$work/ca.pem" \
      -connect "127.0.0.1:$sim_port" 2>/dev/null | tail -n 1
}
# A control of the simulator (POST with an empty body), e.g.
# `sim_control "/sim/fail?mode=500"`; prints the answer's status line.
sim_control() {
  printf 'POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' "$1" |
    timeout 10 openssl s_client -quiet -verify_return_error -CAfile "$work/ca.pem" \
      -connect "127.0.0.1:$sim_port" 2>/dev/null | head -n 1 | tr -d '\r'
}
json_num() { local v; v=$(grep -o "\"$1\":[0-9]*" <<<"$2" | head -n 1 | cut -d: -f2); echo "${v:-0}"; }
delta() { echo $(( $(json_num "$1" "$3") - $(json_num "$1" "$2") )); }  # key before after
# shellcheck disable=SC2154
cpu_ns() { "$driver" cpu "$1"; }
fd_count() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }  # format expression

# kelvo's work directory $kdir, pointed at the broker and the simulator,
# polling every $1 seconds.
# shellcheck disable=SC2154
make_home_workdir() {  # interval-seconds
  make_workdir "$kdir" "tcp://127.0.0.1:$port" \
    "s#\"my_uplink_url\": \"[^\"]*\"#\"my_uplink_url\": \"https://127.0.0.1:$sim_port\"#" \
    "s#\"polling_interval\": \"[^\"]*\"#\"polling_interval\": \"${1}s\"#"
  cp "$root/build/bench/defaults/app-manifest.json" "$kdir/defaults/"
}

start_kelvo() {  # log [VAR=value ...]; sets $kelvo_pid
  local log=$1
  shift
  (cd "$kdir" && exec env "$@" "$root/build/bench/kelvo") 2>"$log" &
  kelvo_pid=$!
  pids+=("$kelvo_pid")
  wait_line "$log" "application: the application is started" 30 ||
    { echo "kelvo did not start"; tail -n 20 "$log"; exit 1; }
}
# shellcheck disable=SC2034
stop_kelvo() {  # sets term_ms (not in a subshell: it waits for kelvo)
  local t0 t1
  t0=$(now_ns)
  kill -TERM "$kelvo_pid"
  wait "$kelvo_pid" 2>/dev/null || true
  t1=$(now_ns)
  term_ms=$(( (t1 - t0) / 1000000 ))
}

# Hands kelvo the simulator's demo tokens as they are printed, then selects
# every offered heater and waits until each has reported: sets $addresses
# ("1,2,3") and $selected_at ($SECONDS). Exits when either fails.
# shellcheck disable=SC2034,SC2154
give_tokens_and_select() {  # kelvo-log
  local envelope out
  envelope=$(sed -n "s/.*mosquitto_pub .* -m '\(.*\)'$/\1/p" "$work/simulator.log" | head -n 1)
  out=$("$driver" tokens 127.0.0.1 "$port" "$envelope") || { echo "tokens: $out"; exit 1; }
  echo "tokens: $out"
  selected_at=$SECONDS
  out=$("$driver" select 127.0.0.1 "$port" "$heaters") ||
    { echo "select: $out"; tail -n 20 "$1"; exit 1; }
  echo "select: $out"
  addresses=$(field addresses "$out")
}

# Waits until every heater's points have been fetched since `before` (stats).
wait_fetched() {  # before [seconds (120)]
  local before=$1 deadline=$((SECONDS + ${2:-120})) now i ok
  while [ $SECONDS -lt $deadline ]; do
    now=$(sim_stats)
    ok=1
    for i in $(seq 1 "$heaters"); do
      [ "$(json_num "sim-heater-$i" "$now")" -gt "$(json_num "sim-heater-$i" "$before")" ] ||
        { ok=0; break; }
    done
    [ $ok = 1 ] && return 0
    sleep 0.5
  done
  return 1
}
