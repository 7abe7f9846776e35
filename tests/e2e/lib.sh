# Shared by the end-to-end scripts: a private KELV_HOME, free ports, the runtime's environment,
# waiting for an answer, failing with the evidence. Sourced, never run.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The threads' stacks of a process that is still running (a hung node shows where it waits).
stacks_of() {
  kill -0 "$1" 2>/dev/null || return 0
  timeout 60 gdb -p "$1" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E '^(Thread|#)' | head -n 400 || true
}

# A TCP port nothing listens on right now, below the range the kernel hands out to outgoing
# connections: a port the kernel picked from that range could be taken by any client's
# connection (tests run side by side) before the program under test binds it. Nor one this
# script handed out before: nodes started together pick their ports before any of them binds.
free_port() {
  python3 -c '
import os, random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
given_file = os.path.join(sys.argv[1], ".ports") if sys.argv[1] else None
given = set()
if given_file and os.path.exists(given_file):
    given = {int(p) for p in open(given_file).read().split()}
for _ in range(1000):
    port = random.randrange(10000, max(low, 10001))
    if port in given:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    if given_file:
        with open(given_file, "a") as f:
            f.write(f"{port}\n")
    print(port)
    break
else:
    raise SystemExit("no free port below the ephemeral range")
' "${E2E_DIR:-}"
}

# A scratch folder removed at exit, with the processes this script started. The test runs as a
# uid of its own when it can (root): `kelv stop` signals the caller's runtimes, and tests of other
# programs running at the same time must never be among them.
e2e_setup() {
  E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kelv-e2e-XXXXXX")
  E2E_PIDS=()
  trap e2e_cleanup EXIT
  E2E_UID=$(id -u)
  AS_USER=()
  if [ "$E2E_UID" -eq 0 ]; then
    E2E_UID=$((63000 + $$ % 900))
    AS_USER=(setpriv --reuid="$E2E_UID" --regid="$E2E_UID" --clear-groups --)
  fi
  export HOME="$E2E_DIR/home" KELV_CUSTOM_USER_HOME="$E2E_DIR/home" KELV_HOME="$E2E_DIR/home/.kelv"
  mkdir -p "$KELV_HOME/bin"
  chmod 755 "$E2E_DIR"
}

e2e_cleanup() {
  local pid
  # Runtimes started detached are not our children: their ids are added as `kelv` prints them.
  for pid in "${E2E_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $E2E_DIR" >&2; else rm -rf "$E2E_DIR"; fi
}

# Hands the scratch folder to the private uid (after the files are in place).
e2e_own() {
  if [ "$E2E_UID" != "$(id -u)" ]; then chown -R "$E2E_UID:$E2E_UID" "$E2E_DIR"; fi
}

# The runtime's settings through its environment: loopback, free ports for HTTP and for the
# local telemetry collector, stores under KELV_HOME.
runtime_env() {
  RUNTIME_PORT=$(free_port)
  COLLECTOR_PORT=$(free_port)
  export KELV_RUNTIME_HOST=127.0.0.1 KELV_RUNTIME_PORT="$RUNTIME_PORT"
  export KELV_RUNTIME_TELEMETRY_TRACES_ENDPOINT="http://127.0.0.1:$COLLECTOR_PORT"
  export KELV_RUNTIME_TELEMETRY_LOGS_ENDPOINT="http://127.0.0.1:$COLLECTOR_PORT"
  export KELV_RUNTIME_TELEMETRY_METRICS_ENDPOINT="http://127.0.0.1:$COLLECTOR_PORT"
  unset NOTIFY_SOCKET
}

# Waits until GET URL answers 200 (the sanitizer build starts slowly); false after SECONDS.
wait_http() {
  local url=$1 seconds=${2:-120} i
  for ((i = 0; i < seconds * 10; i++)); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "$url" 2>/dev/null)" = 200 ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Waits until process PID has ended (a zombie counts as ended); false after SECONDS.
wait_gone() {
  local pid=$1 seconds=${2:-60} i state
  for ((i = 0; i < seconds * 10; i++)); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A progress line with the seconds since the script started.
note() { echo "$SECONDS s: $*"; }

# One etcd member on loopback ports, its data under E2E_DIR, stopped at exit with the rest; sets
# etcd_port and conn (the application database at etcd://.../kelv) once it answers.
start_etcd() {
  local peer_port i
  command -v etcd > /dev/null || fail "etcd is not installed (scripts/setup installs it)"
  etcd_port=$(free_port)
  peer_port=$(free_port)
  etcd --name e2e --data-dir "$E2E_DIR/etcd" --listen-client-urls "http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "http://127.0.0.1:$etcd_port" --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" --initial-cluster "e2e=http://127.0.0.1:$peer_port" \
    --max-txn-ops 10000 --max-request-bytes 10485760 > "$E2E_DIR/etcd.log" 2>&1 &
  E2E_PIDS+=("$!")
  for ((i = 0; ; i++)); do
    ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$etcd_port" endpoint health > /dev/null 2>&1 && break
    [ "$i" -lt 600 ] || fail "etcd did not answer; its log:
$(tail -n 20 "$E2E_DIR/etcd.log")"
    sleep 0.1
  done
  conn="etcd://127.0.0.1:$etcd_port/kelv"
}

# Three etcd members on loopback ports (short heartbeats, so elections stay short), their data
# under E2E_DIR; sets conn to etcd://<all three>/kelv once the cluster answers. Each member can be
# killed and started again: kill_member I, launch_member I existing, wait_cluster.
start_etcd_cluster() {
  local i cluster_spec=""
  command -v etcd > /dev/null || fail "etcd is not installed (scripts/setup installs it)"
  member_ports=()
  peer_ports=()
  member_pids=()
  for i in 0 1 2; do
    member_ports[$i]=$(free_port)
    peer_ports[$i]=$(free_port)
    cluster_spec+="${cluster_spec:+,}m$i=http://127.0.0.1:${peer_ports[$i]}"
  done
  ETCD_CLUSTER_SPEC=$cluster_spec
  for i in 0 1 2; do launch_member "$i" new; done
  wait_cluster
  conn="etcd://127.0.0.1:${member_ports[0]},127.0.0.1:${member_ports[1]},127.0.0.1:${member_ports[2]}/kelv"
}

launch_member() {
  local i=$1 state=$2
  etcd --name "m$i" --data-dir "$E2E_DIR/etcd-m$i" --listen-client-urls "http://127.0.0.1:${member_ports[$i]}" \
    --advertise-client-urls "http://127.0.0.1:${member_ports[$i]}" --listen-peer-urls "http://127.0.0.1:${peer_ports[$i]}" \
    --initial-advertise-peer-urls "http://127.0.0.1:${peer_ports[$i]}" --initial-cluster "$ETCD_CLUSTER_SPEC" \
    --initial-cluster-state "$state" --initial-cluster-token "e2e-$$" --heartbeat-interval 50 --election-timeout 500 \
    --max-txn-ops 10000 --max-request-bytes 10485760 >> "$E2E_DIR/etcd-m$i.log" 2>&1 &
  member_pids[$i]=$!
  E2E_PIDS+=("$!")
}

kill_member() {
  kill -KILL "${member_pids[$1]}" 2>/dev/null || true
  wait "${member_pids[$1]}" 2>/dev/null || true
}

# Waits until the running members answer as a cluster (a quorum with a leader).
wait_cluster() {
  local i endpoints="127.0.0.1:${member_ports[0]},127.0.0.1:${member_ports[1]},127.0.0.1:${member_ports[2]}"
  for ((i = 0; ; i++)); do
    ETCDCTL_API=3 etcdctl --endpoints="$endpoints" --command-timeout=2s put e2e-health ok > /dev/null 2>&1 && return 0
    [ "$i" -lt 300 ] || fail "the etcd cluster did not answer; its logs:
$(tail -n 10 "$E2E_DIR"/etcd-m*.log)"
    sleep 0.1
  done
}

# Node N (0, 1, ...) of RUNTIME (with the arguments RUNTIME_ARGS, when set) on the application
# database $conn: its own ports and node database, the shared KELV_HOME (one package folder),
# output in $E2E_DIR/runtimeN.out; its id in pids[N] and its port in ports[N]. Health is awaited
# by wait_nodes.
RUNTIME_ARGS=()
start_node() {
  local n=$1
  runtime_env
  export KELV_RUNTIME_DB_APP_CONN="$conn" KELV_RUNTIME_DB_NODE_CONN="rocksdb://$E2E_DIR/node$n"
  (cd "$KELV_HOME" && exec "$RUNTIME" "${RUNTIME_ARGS[@]}") > "$E2E_DIR/runtime$n.out" 2>&1 &
  pids[$n]=$!
  E2E_PIDS+=("$!")
  ports[$n]=$RUNTIME_PORT
}

wait_nodes() {
  local n
  for n in "$@"; do
    wait_http "http://127.0.0.1:${ports[$n]}/kelv/health" || fail "node $n gave no health answer; output:
$(cat "$E2E_DIR/runtime$n.out")"
  done
}

# Losing a claim race to another node is no error: no node's output may say a cron-job or
# long-running claim failed.
no_claim_errors() {
  local found
  found=$(grep -HE "ERROR.*Failure to retrieve (cronjobs|long-running jobs)" "$E2E_DIR"/runtime*.out || true)
  [ -z "$found" ] || fail "claims failed with an ERROR:
$(head -n 10 <<<"$found")"
}

# A deployment token signed with $JWT_DECODING_KEY (by npm jsonwebtoken in MODULES) for
# organisation ORG and its project of the same id (the seed holds both).
deploy_token() {
  NODE_PATH="$1" node -e '
const jwt = require("jsonwebtoken");
const now = Math.floor(Date.now() / 1000);
const org = process.argv[1];
process.stdout.write(jwt.sign({
  aud: "deployment", exp: now + 3600, iat: now, sub: "0b6f6c8e-1d2a-4c3b-9e8f-7a6b5c4d3e2f",
  session_id: "0190d2a4-8c6e-7b3f-9a1d-2e4f6a8b0c1e", api_key_id: null,
  organizations: [{ host: { domain: "127.0.0.1", port: 0 }, organization_id: org, name: "Local",
    projects: [{ host: null, project_id: org, name: "Local", regions: ["kelv-localhost"] }], claims: [] }],
}, process.env.JWT_DECODING_KEY, { algorithm: "HS256" }));' "$2"
}

# deploy_to BASE NAME BODY: POSTs BODY (a deploy body file) as application NAME to the runtime at
# BASE with $token for organisation $org; prints "<status> <answer>".
deploy_to() {
  curl -sS -o "$E2E_DIR/answer" -w '%{http_code}' -X POST -H 'content-type: application/json' \
    -H "Kelv-Application-Name: $2" -H "Kelv-Organization-Id: $org" -H "Kelv-Project-Id: $org" \
    -H "authorization: Bearer $token" --data-binary @"$3" "$1/kelv/deployandcache/application" ||
    fail "curl could not deploy $2"
  printf ' %s' "$(cat "$E2E_DIR/answer")"
}

# Polls the condition CMD... every half second until it holds; false after SECONDS.
poll() {
  local seconds=$1 end
  shift
  end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.5
  done
}

# The last lines of every node's output (runtimeN.out), for a failure's evidence.
outputs() { tail -n 30 "$E2E_DIR"/runtime*.out; }

# expect_contains LABEL TEXT NEEDLE
expect_contains() {
  case "$2" in
    *"$3"*) ;;
    *) fail "$1: missing \"$3\" in:
$2" ;;
  esac
}

# The wasi:http world of bench/component with its dependencies, in folder $1/wit (source tree $2).
http_world() {
  local w
  mkdir -p "$1/wit/deps"
  cp "$2/bench/component/wit/world.wit" "$1/wit/"
  for w in io clocks random cli http; do cp "$2/platform/wasm/tests/component/wit/deps/$w.wit" "$1/wit/deps/"; done
}

# component.toml and application.toml of project $1 named $2: the dev profile runs $3, the prod
# one $4 (each writes the component to target/$2.wasm); the application routes GET $5.
http_project_files() {
  local proj=$1 name=$2 dev=$3 prod=$4 route=$5
  cat > "$proj/component.toml" <<TOML
name = "$name"
version = "0.1.0"

[build.dev]
build = "mkdir -p target && $dev"
wasm_path = "target/$name.wasm"

[build.prod]
build = "mkdir -p target && $prod"
wasm_path = "target/$name.wasm"
TOML
  cat > "$proj/application.toml" <<TOML
name = "$name"
component_target = "$name:0.1.0"

[[trigger]]
type = "http"
path = "$route"
method = "GET"
TOML
}

# The minimal HTTP handler as a component project in folder $1 (from the source tree $2): its build
# command makes the component with the jco named by KELV_E2E_JCO; its application routes GET /hello.
hello_project() {
  local proj=$1 src=$2
  mkdir -p "$proj"
  cp "$src/bench/component/minimal.wat" "$proj/"
  http_world "$proj" "$src"
  cat > "$proj/component.toml" <<TOML
name = "hello"
version = "0.1.0"

[build.dev]
build = "mkdir -p target/dev && %%KELV_E2E_JCO%% parse minimal.wat -o target/core.wasm && %%KELV_E2E_JCO%% embed target/core.wasm --wit wit -n hello -o target/embed.wasm && %%KELV_E2E_JCO%% new target/embed.wasm -o target/dev/hello.wasm"
TOML
  cat > "$proj/application.toml" <<TOML
name = "hello"
component_target = "hello:0.1.0"

[[trigger]]
type = "http"
path = "/hello"
method = "GET"
TOML
}

# The JavaScript hello handler (answers "Hello, world!") as a project in folder $1 (source tree
# $2), made a component by componentize-js through the jco named by KELV_E2E_JCO; routes GET /js.
js_http_project() {
  local proj=$1 src=$2 build
  mkdir -p "$proj/src"
  cp "$src/bench/component/hello.js" "$proj/src/index.js"
  http_world "$proj" "$src"
  build="%%KELV_E2E_JCO%% componentize src/index.js --wit wit --world-name hello -o target/hello-js.wasm"
  http_project_files "$proj" hello-js "$build" "$build" /js
}

# The C handler of tests/fixtures/c-http as a project in folder $1 (source tree $2): its source is
# main.c, both build profiles run the fixture's build.sh (the dev one without optimisation), the
# application routes GET /c (answered with the greeting, "Hello from C").
c_http_project() {
  local proj=$1 src=$2 build
  mkdir -p "$proj"
  cp "$src/tests/fixtures/c-http/handler.c" "$proj/main.c"
  build="bash $src/tests/fixtures/c-http/build.sh main.c target/hello-c.wasm"
  http_project_files "$proj" hello-c "$build -O0" "$build" /c
}

# An application seeded the way a deploy of an HTTP application leaves it: seed-cron stores the
# application and its module ($1 name, $2 module), then its cron row is exchanged for an HTTP
# trigger ($3 path, $4 method) and the region lists it. Needs STORE and conn.
seed_http_app() {
  local name=$1 module=$2 path=$3 method=$4 key
  "$STORE" seed-cron "$conn" "$name" "$module" "0 0 0 1 1 * 2099" 60 || fail "seeding $name"
  key="o:p:$name:1.0.0:kelv-localhost::1"
  "$STORE" values app "$conn" "DELETE cronjob:$name;
UPDATE application_region:\`$key\` SET triggers = [{ty: 'Http', path: '$path', domain: '127.0.0.1', method: '$method'}],
  kelv_status = {is_active: true};
RELATE region:\`kelv-localhost\`->region_has_applications->application_region:\`$key\`;" >/dev/null ||
    fail "adding the HTTP trigger"
}

# The runtime RUNTIME started in KELV_HOME, its output in $out and its id in $pid; returns once
# /kelv/health answers at $base.
start_runtime() {
  out="$E2E_DIR/runtime.out"
  (cd "$KELV_HOME" && exec "$RUNTIME") > "$out" 2>&1 &
  pid=$!
  E2E_PIDS+=("$pid")
  base="http://127.0.0.1:$RUNTIME_PORT"
  wait_http "$base/kelv/health" || fail "no health answer; output:
$(cat "$out")"
}

# The runtime RUNTIME started by `kelv start -d` (KELV) from KELV_HOME/bin, as the private uid: its
# log in $log, its id in $pid (and E2E_PIDS), its address in $base once /kelv/health answers.
start_detached() {
  local said
  ln -sf "$RUNTIME" "$KELV_HOME/bin/kelv-runtime"
  log="$E2E_DIR/runtime.log"
  said=$("${AS_USER[@]}" "$KELV" start -d -l "$log") || fail "kelv start -d: status $? with: $said"
  pid=$(sed -n 's/^Started kelv-runtime with process id: \([0-9][0-9]*\)$/\1/p' <<<"$said")
  [ -n "$pid" ] || fail "kelv start -d printed: $said"
  E2E_PIDS+=("$pid")
  base="http://127.0.0.1:$RUNTIME_PORT"
  wait_http "$base/kelv/health" || fail "no health answer on port $RUNTIME_PORT; log:
$(cat "$log")"
}

# `kelv stop` of the runtime start_detached started; it must end.
stop_detached() {
  local said
  said=$("${AS_USER[@]}" env KELV_STOP_TIMEOUT=120 "$KELV" stop 2>&1) || fail "kelv stop: status $? with: $said"
  wait_gone "$pid" 30 || fail "kelv-runtime $pid still runs after kelv stop"
}

# GET URL until it answers TEXT (the route is picked up shortly after the deploy); false after
# about a minute.
answers() {
  local url=$1 text=$2 i
  for ((i = 0; i < 600; i++)); do
    [ "$(curl -sS "$url" 2>/dev/null || true)" = "$text" ] && return 0
    sleep 0.1
  done
  return 1
}
