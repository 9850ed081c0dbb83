#!/usr/bin/env bash
# Starts the shell from the build tree with the bundled reference agent.
set -euo pipefail
build=${1:-build}
exec "$build/norvanta-labels-agent"
