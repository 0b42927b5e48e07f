# Sourced by the project's commands. The one list of the Debian packages they
# need, by purpose, and ensure_packages GROUP... which installs those of the
# groups that are not installed yet (apt-get update first; sudo when not
# root).
#
#   build  configure and build the library, the agents and the tools
#   test   the test suites and the checks of scripts/test.sh
#   demo   make and convert a sample utterance
#   bench  the benchmarks and their report
#   speech recordings of real speech and the scoring of scripts/asr-quality.sh
#   models the model hub client's venv of scripts/fetch-models.sh
declare -A VELMORA_PACKAGES=(
  [build]="cmake g++ make pkg-config libglib2.0-dev libefl-all-dev
           nlohmann-json3-dev libpocketsphinx-dev pocketsphinx-en-us irstlm sphinxbase-utils
           libfasttext-dev fasttext liblinear-dev
           libsndfile1-dev libsamplerate0-dev libasound2-dev help2man
           libtorch-dev libopenblas-dev libkissfft-dev"
  [test]="libgtest-dev libgmock-dev libbenchmark-dev binutils valgrind doxygen
          lintian dpkg-dev fakeroot xvfb xdotool imagemagick"
  [demo]="espeak-ng sox"
  [bench]="libbenchmark-dev gnuplot-nox python3"
  [speech]="pocketsphinx-testdata alsa-utils python3"
  [models]="python3 python3-venv"
)

ensure_packages() {
  local missing=() wanted=() group p sudo=""
  for group in "$@"; do
    [ -n "${VELMORA_PACKAGES[$group]+set}" ] || { echo "ensure_packages: no group $group" >&2; return 1; }
    read -r -a wanted <<<"$(echo ${VELMORA_PACKAGES[$group]})"
    for p in "${wanted[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Another package tool may hold dpkg's lock for a while: wait for it.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
}
