# Shared by the benchmark scripts: one etcd member on loopback in FOLDER, with the limits the
# runtime's README asks for. Sets ETCD_PORT and ETCD_PID (stop it by that id); false when etcd is
# not installed or does not answer. Sourced, never run.
start_etcd() {
  local folder=$1 peer_port
  command -v etcd > /dev/null || return 1
  ETCD_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  peer_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  etcd --name bench --data-dir "$folder/etcd" --listen-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" --initial-cluster "bench=http://127.0.0.1:$peer_port" \
    --max-txn-ops 10000 --max-request-bytes 10485760 > "$folder/etcd.log" 2>&1 &
  ETCD_PID=$!
  for _ in $(seq 50); do
    ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$ETCD_PORT" endpoint health > /dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
