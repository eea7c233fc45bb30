#!/bin/sh
# The main job: set up the machine, build the plug-in for both targets with its package,
# then compile the example installer for each target and run it silently under Wine
# against the local report collector, printing the reports the collector decoded.
#
#   tools/demo.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup-machine.sh"
"$root/tools/build.sh"
echo
flock /tmp/palvex-port80.lock "$root/tools/e2e/demo.sh" "$root/build/dist/Plugins"
