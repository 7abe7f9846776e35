#!/usr/bin/env bash
# The deploy road through the real programs: a component project whose build command makes an HTTP
# component with jco is deployed by `kelv deploy` to a kelv-runtime started here on a free port
# with a home of its own; the runtime then answers on the application's route.
#
# Usage: deploy_road.sh KELV KELV_RUNTIME SOURCE_DIR JCO
set -euo pipefail
kelv=$1 runtime=$2 src=$3 jco=$4
for tool in curl python3 "$jco"; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool (scripts/setup installs it)"; exit 1; }
done

work=$(mktemp -d)
runtime_pid=
cleanup() {
  if [ -n "$runtime_pid" ]; then kill -INT "$runtime_pid" 2> /dev/null || true; wait "$runtime_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export HOME=$work/user KELV_HOME=$work/home KELV_RUNTIME_PORT=$port NO_COLOR=1
mkdir -p "$HOME" "$KELV_HOME"

# The project: the minimal HTTP handler, made a component by the build command itself.
proj=$work/hello
source "$src/tests/e2e/lib.sh"
hello_project "$proj" "$src"
export KELV_E2E_JCO=$jco

"$runtime" > "$work/runtime.log" 2>&1 &
runtime_pid=$!
for _ in $(seq 1 300); do
  if curl -fsS "http://127.0.0.1:$port/kelv/health" > /dev/null 2>&1; then break; fi
  if ! kill -0 "$runtime_pid" 2> /dev/null; then echo "kelv-runtime ended:"; cat "$work/runtime.log"; exit 1; fi
  sleep 0.2
done
curl -fsS "http://127.0.0.1:$port/kelv/health" > /dev/null || { echo "kelv-runtime did not answer:"; cat "$work/runtime.log"; exit 1; }

if ! "$kelv" deploy "$proj" > "$work/deploy.out" 2>&1; then
  echo "kelv deploy failed:"; cat "$work/deploy.out"; echo "--- runtime:"; tail -40 "$work/runtime.log"; exit 1
fi
cat "$work/deploy.out"
for line in "Building Component: hello" "Kelv application \`hello\` is now built and written to registry." \
            "Starting pipeline 'Deploy application'" "Kelv deploy pipeline was successful"; do
  grep -qF "$line" "$work/deploy.out" || { echo "missing in the deploy output: $line"; exit 1; }
done
# The result line tells where the application answers.
url=$(grep -o "HTTP \[GET\] http://127.0.0.1:$port/[^ ]*" "$work/deploy.out" | head -1 | cut -d' ' -f3)
[ -n "$url" ] || { echo "no HTTP line with the runtime's address"; exit 1; }
# The registry holds the built component under the local organisation.
ls -R "$HOME/.kelv" "$KELV_HOME" 2> /dev/null | grep -q "hello" || { echo "the component is not in the registry"; exit 1; }

answer=""
for _ in $(seq 1 50); do
  answer=$(curl -sS "$url" || true)
  [ "$answer" = "Hello, world!" ] && break
  sleep 0.2
done
if [ "$answer" != "Hello, world!" ]; then
  echo "the deployed route answered: '$answer'"; tail -40 "$work/runtime.log"; exit 1
fi
echo "deployed and answering: $answer"

# The same project into a target folder: no sign-in, the package and kelv.json written there,
# other entries of the folder kept.
out=$work/out
mkdir -p "$out" && echo keep > "$out/other.txt"
if ! "$kelv" deploy --target-folder "$out" --target-region kelv-localhost "$proj" > "$work/folder.out" 2>&1; then
  echo "kelv deploy into a target folder failed:"; cat "$work/folder.out"; exit 1
fi
for f in kelv.json wasm/hello.kelvapplication other.txt; do
  [ -f "$out/$f" ] || { echo "missing in the target folder: $f"; cat "$work/folder.out"; ls -R "$out"; exit 1; }
done
grep -qF "Application \`hello\` is deploy to: $out" "$work/folder.out" || { echo "no target-folder line"; cat "$work/folder.out"; exit 1; }
echo "written into the target folder"
