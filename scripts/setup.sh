#!/usr/bin/env bash
# Installs every Debian package (and, later, npm package) that building, running and testing
# Palimbrosa needs. Safe to run again: when everything is already there it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config lld
  # libraries
  libfmt-dev nlohmann-json3-dev libutf8proc-dev libre2-dev libssl-dev
  # the titles and artists of music files are read from their ID3v2 tags
  libtag1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets: clang with libFuzzer and its sanitizer runtimes (the project builds with g++)
  clang libclang-rt-dev
  # the phones' own platform, for the differential tests of the phone-exact helpers
  openjdk-17-jdk-headless
  # the voice chain's logarithm is checked bit for bit against musl's, built with musl-gcc
  musl-tools
  # the listening-round arithmetic is checked against a numpy re-computation
  python3-numpy
  # the number layout of JSON is checked against the page platform's own
  nodejs
  # the pages' tests run in Debian's Chromium; the fonts draw the page's eleven languages
  chromium fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
  # the visuals' shaders are checked by the reference GLSL compiler
  glslang-tools
  # the default sound output is read over the PulseAudio client API; its tests start a real server
  libpulse-dev pulseaudio
  # DJ controllers' MIDI input: RtMidi over the ALSA sequencer
  librtmidi-dev
  # the stage calls' spoken lines are rendered by espeak-ng; its program checks which voices exist
  libespeak-ng-dev espeak-ng
  # the page host: Chromium driven over its DevTools pipe; a display, a window manager and
  # input for the window's tests; D-Bus and logind's interface for staying awake
  xvfb openbox xdotool libx11-dev libsystemd-dev dbus-daemon
  # the desktop's helpers: links and folders, and the music file chooser
  x11-utils xdg-utils zenity
  # pictures of the whole program's screens, taken from the test's own X server
  x11-apps netpbm
  # the party tests make network namespaces of their own
  iproute2
  # this PC's neighbour entries and routes are read over rtnetlink with libmnl
  libmnl-dev
  # the discovery tests read our mDNS answers with an independent DNS library, browse and offer
  # the party service with an independent mDNS one, watch the wire and drop a host's packets
  python3-dnspython python3-zeroconf tcpdump iptables
  # the outside sites over HTTPS, the desktop's proxy settings; a real proxy and a test
  # certificate authority for the tests
  libcurl4-openssl-dev libglib2.0-dev gsettings-desktop-schemas tinyproxy openssl
  # the beat tracker's tests play sox click tracks and compare against aubio's beat and tempo
  sox aubio-tools
  # the party's sound end to end: two speakers recorded with parec (and set up with pactl)
  pulseaudio-utils
  # the listening rounds' room: a fixed delay line (LADSPA delay_1898) puts one speaker late
  swh-plugins
  # the chess bots' moves and tactics are checked against an independent engine, over a pipe
  stockfish
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page tests drive Chromium with playwright-core from npm, pinned by tests/web's lock file;
# it never downloads a browser of its own.
web_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
if [ ! -d "$web_tests/node_modules" ] || [ "$web_tests/package-lock.json" -nt "$web_tests/node_modules" ]; then
  echo "setup: npm ci in tests/web"
  (cd "$web_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  touch "$web_tests/node_modules"
fi

# The pages' own libraries (three.js for the mascots), pinned by pagelibs' lock file; the build
# puts them among the pages (src/ui/web_tree.cmake).
page_libs="$(cd "$(dirname "$0")/.." && pwd)/pagelibs"
if [ ! -d "$page_libs/node_modules" ] || [ "$page_libs/package-lock.json" -nt "$page_libs/node_modules" ]; then
  echo "setup: npm ci in pagelibs"
  (cd "$page_libs" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$page_libs/node_modules"
fi
