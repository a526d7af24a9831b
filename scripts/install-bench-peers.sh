#!/usr/bin/env bash
# Installs the Debian packages of the benchmarks' peers: ZeroC Ice and gRPC, whose servers and
# clients `bench_calls` runs beside the project's own calls, and nginx, whose refusal of a short
# connection `scripts/bench-refusals.py` sets beside the gateway's, and socat and HAProxy, whose
# relaying `scripts/bench-relay.py` sets beside the gateway's. Not needed to build or test the
# project; the build leaves the peers out when these packages are missing. Idempotent.
set -euo pipefail

exec "$(dirname "$0")/install-deps.sh" libzeroc-ice-dev zeroc-ice-compilers libgrpc++-dev libprotobuf-dev protobuf-compiler-grpc nginx-light socat haproxy
