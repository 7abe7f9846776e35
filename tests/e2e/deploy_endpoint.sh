#!/usr/bin/env bash
# The deploy-and-cache endpoint of the real kelv-runtime, called as the command-line tool's deploy
# pipeline calls it: deployment tokens signed by npm jsonwebtoken, bodies written by kelv-file's
# JSON writer, curl. A JavaScript component and a C handler are deployed and answer after a
# restart, with one success audit record each; the same deploy again is 409; a new version on the
# same path replaces the build, and the old build's module leaves the file layer's folder once the
# route moved.
# Usage: deploy_endpoint.sh <kelv-runtime> <kelv-e2e-store> <node_modules> <js.wasm> <c.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
MODULES=$3
JS=$4
C=$5
e2e_setup
runtime_env
conn="rocksdb://$KELV_HOME/db-v2"
org=00000000-0000-0000-0000-000000000000
export JWT_DECODING_KEY=e2e-deploy-endpoint-key

token=$(deploy_token "$MODULES" "$org") || fail "minting the token"

# deploy NAME BODY: the status and the answer, "<status> <body>".
deploy() { deploy_to "$base" "$1" "$2"; }

stop_runtime() {
  kill -TERM "$pid"
  wait_gone "$pid" 60 || fail "the runtime did not stop"
}

"$STORE" deploy-body "$E2E_DIR/js-1.json" js 1.0.0 /js "$JS" || fail "writing the JavaScript deploy"
"$STORE" deploy-body "$E2E_DIR/c-1.json" c 1.0.0 /c "$C" || fail "writing the C deploy"
"$STORE" deploy-body "$E2E_DIR/js-2.json" js 1.0.1 /js "$JS" || fail "writing the new JavaScript version"

start_runtime
[ "$(deploy js "$E2E_DIR/js-1.json")" = "200 Ok" ] || fail "the JavaScript deploy: $(cat "$E2E_DIR/answer")
$(tail -30 "$out")"
[ "$(deploy c "$E2E_DIR/c-1.json")" = "200 Ok" ] || fail "the C deploy: $(cat "$E2E_DIR/answer")"
# The same build again.
again=$(deploy js "$E2E_DIR/js-1.json")
expected="409 Application is already deployed, if you want to override the existing application increase the version number of the application. Deployment-information: Application: \`js\`, version: \`v1.0.0\`, hash: \`js-1.0.0\`. "
[ "$again" = "$expected" ] || fail "the repeated deploy answered: $again"
stop_runtime

# After a restart both answer from the recorded routes and the file layer.
start_runtime
wait_http "$base/js" 300 || fail "/js does not answer: $(tail -30 "$out")"
[ "$(curl -sS "$base/js")" = "ok ?" ] || fail "/js answered $(curl -sS "$base/js")"
expect_contains "/c" "$(curl -sS "$base/c")" "Hello from C"
cache="$HOME/.kelv/cache"
[ -n "$(find "$cache" -path '*js-1.0.0*' -type f)" ] || fail "no module of js 1.0.0 in $cache: $(find "$cache")"

# A new version on the same path replaces the build. The old build serves the route until the
# trigger synchronisation's next pass (every 2 s) moves it; then its module files go.
[ "$(deploy js "$E2E_DIR/js-2.json")" = "200 Ok" ] || fail "the new version: $(cat "$E2E_DIR/answer")"
old_build_gone() { [ -z "$(find "$cache" -path '*js-1.0.0*' -type f)" ]; }
poll 30 old_build_gone || fail "the old build's module is left: $(find "$cache" -path '*js-1.0.0*')"
[ -n "$(find "$cache" -path '*js-1.0.1*' -type f)" ] || fail "no module of js 1.0.1"
stop_runtime
start_runtime
wait_http "$base/js" 300 || fail "/js does not answer after the new version: $(tail -30 "$out")"
stop_runtime

count() { "$STORE" count app "$conn" "$1"; }
[ "$(count "audit WHERE status = 'Success'")" = 3 ] || fail "success audit records: $(count "audit WHERE status = 'Success'")"
[ "$(count "audit WHERE status = 'Failure'")" = 1 ] || fail "refusal audit records: $(count "audit WHERE status = 'Failure'")"
[ "$(count "application_region WHERE active = true AND app_id CONTAINS ':js:'")" = 1 ] || fail "active js builds"
echo "deploy endpoint: JavaScript and C deployed, 409 on the same build, the new version replaced the old"
