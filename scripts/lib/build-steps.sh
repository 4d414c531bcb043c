# Shared steps of the build scripts (sourced, not run).

# configure_and_build <preset> [target...]
# Configures the preset's build folder and builds the given targets (default: everything the
# tests need). The first build of a folder says up front what it is about to do.
configure_and_build() {
  local preset=$1
  shift
  local folder="build/$preset"
  if [[ ! -f "$folder/build.ninja" ]]; then
    echo "build: first build of '$preset' in $folder: compiling about 500 files, roughly" \
         "$(first_build_minutes) minutes on this machine's $(nproc) cores with a cold compiler cache" \
         "(a few minutes when the cache is warm); ninja shows [done/total] as it goes."
  fi
  cmake --preset "$preset" >/dev/null
  if (($#)); then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}

# A cold build costs about 50 CPU-minutes.
first_build_minutes() {
  local cores
  cores=$(nproc)
  echo $(((50 + cores - 1) / cores))
}
