# Shared steps of the build scripts (sourced, not run).
#
# The build a script is about to make, set by it before calling the functions below:
#   build_preset   the CMake preset (default, asan, tsan)
#   build_what     what it builds, in words for the messages ("the host and its viewer (...)")
#   build_targets  an array of the targets it builds; empty for everything the preset builds
#   build_minutes  its CPU minutes from nothing with a cold compiler cache (see build_estimate)
build_targets=()

# first_run_notice [install-deps option...]
# Says up front, before anything starts, what of a run takes long: installing the missing Debian
# packages, and building the targets when most of their build is still to do (the first time),
# with rough durations. Silent otherwise.
first_run_notice() {
  local missing steps=() build
  missing=$(scripts/install-deps --count-missing "$@")
  if ((missing > 0)); then
    steps+=("installs $missing missing Debian package(s) with what they need (a few minutes on a fresh machine; apt shows each download)")
  fi
  build=$(build_notice)
  [[ -z "$build" ]] || steps+=("builds $build")
  if ((${#steps[@]} == 2)); then
    echo "first run: this ${steps[0]}, then ${steps[1]}; progress is shown as it goes."
  elif ((${#steps[@]} == 1)); then
    echo "first run: this ${steps[0]}; progress is shown as it goes."
  fi
}

# configure_and_build
# Configures the preset's build folder and builds the targets. A build of which most is still to
# do says so up front, with what it builds and its estimate.
configure_and_build() {
  local notice
  # Warnings fail the build only where KV_WARNINGS_AS_ERRORS=ON is set (CI, see .ci/run).
  cmake --preset "$build_preset" -DKV_WARNINGS_AS_ERRORS="${KV_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
  notice=$(build_notice)
  [[ -z "$notice" ]] || echo "build: building $notice; ninja shows [done/total] as it goes."
  cmake --build --preset "$build_preset" ${build_targets[@]+--target "${build_targets[@]}"}
}

# build_notice: "<what> in build/<preset> for the first time (<estimate>)" when the folder has
# not been configured yet, "<what> in build/<preset>: N of its M build steps to do (<estimate>)"
# when at least a quarter of them are still to do; nothing otherwise.
build_notice() {
  local folder="build/$build_preset" pending total
  if [[ ! -f "$folder/build.ninja" ]] || ! command -v ninja >/dev/null; then
    echo "$build_what in $folder for the first time ($(build_estimate 100))"
    return
  fi
  pending=$(ninja -C "$folder" -n "${build_targets[@]}" 2>/dev/null | grep -c '^\[') || true
  total=$(ninja -C "$folder" -t commands "${build_targets[@]}" 2>/dev/null | wc -l)
  if ((total > 0 && pending * 4 >= total)); then
    echo "$build_what in $folder: $pending of its $total build steps to do ($(build_estimate $((pending * 100 / total))))"
  fi
}

# build_estimate <percent of the build still to do>: the rough duration on this machine's cores.
build_estimate() {
  local cores minutes
  cores=$(nproc)
  minutes=$(((build_minutes * $1 / 100 + cores - 1) / cores))
  echo "roughly $minutes minutes on this machine's $cores cores with a cold compiler cache, a few when the" \
       "cache is warm"
}
