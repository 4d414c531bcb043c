# Shared steps of the build scripts (sourced, not run).

# first_run_notice <preset> [install-deps option...]
# Says up front, before anything starts, what of a first run takes long: installing the missing
# Debian packages and the first build of the preset, with rough durations. Silent otherwise.
first_run_notice() {
  local preset=$1
  shift
  local missing steps=()
  missing=$(scripts/install-deps --count-missing "$@")
  if ((missing > 0)); then
    steps+=("installs $missing missing Debian package(s) with what they need (a few minutes on a fresh machine; apt shows each download)")
  fi
  if [[ ! -f "build/$preset/build.ninja" ]]; then
    steps+=("builds preset '$preset' for the first time ($(build_estimate "$preset"))")
  fi
  if ((${#steps[@]} == 2)); then
    echo "first run: this ${steps[0]}, then ${steps[1]}; progress is shown as it goes."
  elif ((${#steps[@]} == 1)); then
    echo "first run: this ${steps[0]}; progress is shown as it goes."
  fi
}

# configure_and_build <preset> [target...]
# Configures the preset's build folder and builds the given targets (default: everything the
# tests need). The first build of a folder says up front what it is about to do.
configure_and_build() {
  local preset=$1
  shift
  local folder="build/$preset"
  if [[ ! -f "$folder/build.ninja" ]]; then
    echo "build: first build of '$preset' in $folder: $(build_estimate "$preset"); ninja shows" \
         "[done/total] as it goes."
  fi
  # Warnings fail the build only where KV_WARNINGS_AS_ERRORS=ON is set (CI, see .ci/run).
  cmake --preset "$preset" -DKV_WARNINGS_AS_ERRORS="${KV_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
  if (($#)); then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}

# build_estimate <preset>: the first build's rough duration on this machine's cores.
# Measured cold (CPU minutes, compiler cache empty): what scripts/test, scripts/test --asan,
# scripts/test --tsan and scripts/fuzz build.
build_estimate() {
  local cpu_minutes cores
  case "$1" in
    asan) cpu_minutes=30 ;;
    tsan) cpu_minutes=9 ;;
    *) cpu_minutes=30 ;;
  esac
  cores=$(nproc)
  echo "roughly $(((cpu_minutes + cores - 1) / cores)) minutes on this machine's $cores cores with a cold" \
       "compiler cache, a few when the cache is warm"
}
