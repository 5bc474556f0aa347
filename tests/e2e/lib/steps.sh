# Step runner of the end-to-end suite. A step is a shell function run with its output in
# the suite's log; the suite prints one line per step and a closing count. Once a step has
# failed, the steps after it are skipped (each needs what the earlier ones set up) except
# those registered with e2e_always (clean-up). A failed step shows the end of its own
# output and of each log in E2E_SERVICE_LOGS.

E2E_PASSED=0
E2E_FAILED=0
E2E_SKIPPED=0
E2E_FAILURES=()

# e2e_step NAME FUNCTION [ARGS...]
e2e_step() {
  local name=$1; shift
  if [ "$E2E_FAILED" -gt 0 ]; then
    E2E_SKIPPED=$((E2E_SKIPPED + 1))
    printf 'skip  %s\n' "$name"
    return 0
  fi
  e2e_run_step "$name" "$@"
}

# e2e_always NAME FUNCTION [ARGS...]: runs whatever happened before.
e2e_always() {
  e2e_run_step "$@"
}

e2e_run_step() {
  local name=$1; shift
  local started=$SECONDS status
  {
    echo
    echo "=== $name"
  } >>"$E2E_LOG"
  ( set -euo pipefail; "$@" ) >>"$E2E_LOG" 2>&1
  status=$?
  # Steps run in a subshell; what later steps need comes back through the state file.
  [ -f "$E2E_WORK/state.env" ] && . "$E2E_WORK/state.env"
  if [ "$status" -eq 0 ]; then
    E2E_PASSED=$((E2E_PASSED + 1))
    printf 'ok    %s (%ds)\n' "$name" $((SECONDS - started))
  else
    E2E_FAILED=$((E2E_FAILED + 1))
    E2E_FAILURES+=("$name")
    printf 'FAIL  %s (%ds)\n' "$name" $((SECONDS - started))
    # The end of the step's own output says why.
    awk -v name="=== $name" '$0 == name { keep = 1; buf = ""; n = 0; next } keep { lines[n++] = $0 } END { s = n > 30 ? n - 30 : 0; for (i = s; i < n; i++) print "      | " lines[i] }' "$E2E_LOG"
    e2e_show_logs
  fi
}

# The ends of the logs that say what the services and the product made of it.
e2e_show_logs() {
  local file
  for file in "${E2E_SERVICE_LOGS[@]}"; do
    [ -s "$file" ] || continue
    echo "      -- $file"
    tail -n 12 "$file" | sed 's/^/      | /'
  done
}

# Prints the closing line; the suite's exit status.
e2e_summary() {
  local line="$E2E_PASSED passed, $E2E_FAILED failed"
  [ "$E2E_SKIPPED" -gt 0 ] && line+=", $E2E_SKIPPED skipped"
  if [ "$E2E_FAILED" -gt 0 ]; then
    line+=" (failed: $(IFS=';'; echo "${E2E_FAILURES[*]}" | sed 's/;/; /g'))"
    echo "$line"
    echo "log: $E2E_LOG"
    return 1
  fi
  echo "$line"
}

# e2e_export NAME VALUE: sets NAME for the steps that follow.
e2e_export() {
  printf '%s=%q\n' "$1" "$2" >>"$E2E_WORK/state.env"
  printf -v "$1" '%s' "$2"
}

# Fails the step with a message.
e2e_fail() {
  echo "$*" >&2
  return 1
}

# e2e_wait_for SECONDS COMMAND...: retries the command every 0.2 s until it succeeds.
e2e_wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}
