# Sourced: the Debian packages that scripts/setup installs, and the programs spawned from them.
# tests/scripts/test_setup_programs.sh checks that every program the program, the tests, the
# benchmarks and the scripts spawn is listed here and comes from a package of the matching list
# (or from an Essential package, which every Debian system has).

# To build the program and run it.
run_packages=(
  cmake ninja-build g++ pkg-config
  libicu-dev nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libpng-dev
  ca-certificates fonts-noto-cjk fonts-noto-color-emoji
  git xclip xdg-utils libgtk-3-bin bubblewrap
)

# Added by `scripts/setup --test`: the tests, the benchmarks and the fuzzers. nodejs and npm are
# left out where a node is already on the PATH (one from elsewhere brings its own npm).
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev
  xvfb xauth xdotool x11-utils imagemagick chromium ripgrep librsvg2-bin python3
  clang libclang-rt-14-dev
  nodejs npm
)

# Programs spawned by the program (src/) and by what only the tests, benchmarks and scripts run.
run_programs=(cmake git xclip xdg-open gtk-launch bwrap)
test_programs=(
  ctest clang node npm python3 Xvfb xdotool xdpyinfo xwininfo xprop import convert chromium rg
  rsvg-convert
)
