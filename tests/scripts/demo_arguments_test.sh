#!/usr/bin/env bash
# dictate-demo.sh's arguments: every path the caller gives is taken from the
# caller's folder, whatever folder the script works in.
#
#   demo_arguments_test.sh SOURCE_DIR
set -euo pipefail
. "$1/scripts/demo-arguments.sh"

failed=0
# check "ARGS" EXPECTED_FILE EXPECTED_OPTIONS EXPECTED_SOURCE_GIVEN
check() {
  local args=$1
  # shellcheck disable=SC2086
  demo_arguments /home/me/work $args
  local got="${file}|${options[*]-}|${source_given}"
  if [ "$got" != "$2|$3|$4" ]; then
    echo "FAIL: $args: got \"$got\", want \"$2|$3|$4\""
    failed=1
  fi
}

check "sample.wav" /home/me/work/sample.wav "" 0
check "/data/a.wav --json" /data/a.wav "--json" 0
check "--grammar my.jsgf in/a.wav" /home/me/work/in/a.wav "--grammar /home/me/work/my.jsgf" 0
check "--grammar=g/my.jsgf a.wav" /home/me/work/a.wav "--grammar=/home/me/work/g/my.jsgf" 0
check "--grammar /abs/my.jsgf a.wav" /home/me/work/a.wav "--grammar /abs/my.jsgf" 0
check "--voice-typing --source rec.wav" "" "--voice-typing --source /home/me/work/rec.wav" 1
check "--voice-typing --source alsa:default" "" "--voice-typing --source alsa:default" 1
check "--source=alsa:testmic --voice-typing" "" "--source=alsa:testmic --voice-typing" 1
check "--language en-US --timeout 5 a.wav" /home/me/work/a.wav "--language en-US --timeout 5" 0
exit $failed
