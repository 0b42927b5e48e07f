# The arguments of dictate-demo.sh, sorted out; sourced by it (and by its
# test). The script works in the source folder, so every path the caller
# gave is made absolute against the caller's folder first.
#
#   demo_arguments CALLER_DIR ARGS...
#
# sets file (the audio file: the first argument that is neither an option
# nor an option's value; "" when none), options (the array for
# velmora-dictate) and source_given (1 with --source: the agent records from
# it, so no file and no sample).

# $1 made absolute against the folder $2; "" and alsa:NAME stay as they are.
demo_from_caller() {
  case $1 in
    ""|/*|alsa:*) printf '%s' "$1";;
    *) printf '%s' "$2/$1";;
  esac
}

demo_arguments() {
  local caller=$1
  shift
  file=""
  options=()
  source_given=0
  while [ $# -gt 0 ]; do
    case $1 in
      --source) source_given=1; options+=("$1" "$(demo_from_caller "${2-}" "$caller")"); shift $(( $# > 1 ? 2 : 1 ));;
      --source=*) source_given=1; options+=("--source=$(demo_from_caller "${1#--source=}" "$caller")"); shift;;
      --grammar) options+=("$1" "$(demo_from_caller "${2-}" "$caller")"); shift $(( $# > 1 ? 2 : 1 ));;
      --grammar=*) options+=("--grammar=$(demo_from_caller "${1#--grammar=}" "$caller")"); shift;;
      --language|--timeout) options+=("$1" "${2-}"); shift $(( $# > 1 ? 2 : 1 ));;
      -*) options+=("$1"); shift;;
      *) if [ -z "$file" ]; then file=$(demo_from_caller "$1" "$caller"); else options+=("$1"); fi; shift;;
    esac
  done
}
