# The test passes of scripts/test (sourced, not run).
#
# run_test_passes <ctest arguments naming the build, e.g. --preset default>
# Runs every selected test once: first those of the labels in `retried`, then all others. Then runs
# again, up to two more times each, the tests of those labels that failed and every test that did
# not run at all (a fixture whose set-up failed leaves every test that needs it unrun). A test of
# another label that failed stays failed. Ends with one line counting the tests registered, run,
# passed (and how many of them on a retry), failed, skipped by their own check and not run; returns
# non-zero when any test failed in the end or did not run, or when ctest failed and its records name
# nothing to run again.
# Set by the caller:
#   jobs        ctest's -j
#   retried     the labels (a regular expression) whose failures are run again
#   excluded    labels left out (a regular expression, may be empty)
#   selection   an array of further ctest filters (may be empty)
# Further arguments after the build's go to every ctest call, as scripts/test's own do.
run_test_passes() {
  local build=("$@") extra=() without=() records first_failed=false again_names again status=0
  # scripts/test passes its own extra arguments after a lone "--".
  local i
  for ((i = 0; i < $#; i++)); do
    if [[ "${build[i]}" == "--" ]]; then
      extra=("${build[@]:i+1}")
      build=("${build[@]:0:i}")
      break
    fi
  done
  [[ -n "$excluded" ]] && without=(-LE "$excluded")
  records=$(mktemp -d "${TMPDIR:-/tmp}/kv-test-results-XXXXXX")
  ctest "${build[@]}" -N "${without[@]}" "${selection[@]}" "${extra[@]}" \
    | sed -n 's/^ *Test *#[0-9]*: //p' >"$records/registered"
  if [[ ! -s "$records/registered" ]]; then
    echo "test: no test matches: ${extra[*]}" >&2
    rm -rf "$records"
    return 1
  fi
  # Each pass writes a record of its own (ctest's LastTestsFailed.log belongs to the build folder,
  # which another run of the same build may be writing at the same time); test-outcomes.py reads
  # them: what to run again, and the closing count.
  local outcomes=(python3 "$(dirname "${BASH_SOURCE[0]}")/test-outcomes.py")
  ctest "${build[@]}" -j "$jobs" --no-tests=ignore -L "$retried" "${without[@]}" "${selection[@]}" \
    --output-junit "$records/retried.xml" "${extra[@]}" || first_failed=true
  ctest "${build[@]}" -j "$jobs" --no-tests=ignore -LE "$retried${excluded:+|$excluded}" "${selection[@]}" \
    --output-junit "$records/once.xml" "${extra[@]}" || first_failed=true

  again_names=$( { "${outcomes[@]}" retry "$records/retried.xml"
                   "${outcomes[@]}" retry --not-run-only "$records/once.xml"; } | sort -u)
  local retried_records=()
  if [[ -z "$again_names" ]] && $first_failed; then
    # ctest failed, yet its records name nothing to run again: what failed is not known, so nothing
    # can show that it passes.
    echo "test: ctest failed, but its records name no test that failed or did not run" >&2
    status=1
  elif [[ -n "$again_names" ]]; then
    echo "test: running again (up to two more times): $(printf '%s\n' "$again_names" | tr '\n' ' ')"
    # By name: ctest numbers the tests differently under other filters, so numbers from the runs
    # above can name other tests.
    again=$(printf '%s\n' "$again_names" | sed 's/[][\.*^$()+?{}|]/\\&/g' | paste -sd '|')
    ctest "${build[@]}" -j "$jobs" -R "^($again)\$" "${without[@]}" --repeat until-pass:2 \
      --output-junit "$records/again.xml" || true
    retried_records=(--retried "$records/again.xml")
  fi
  "${outcomes[@]}" summary --registered "$records/registered" "$records/retried.xml" "$records/once.xml" \
    "${retried_records[@]}" || status=1
  rm -rf "$records"
  return "$status"
}
