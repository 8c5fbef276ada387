# Sourced: start_xvfb starts a private X server and exports DISPLAY; the server ends with the
# calling script. The server picks a free display number itself and writes it once it accepts
# connections, so lock files and sockets that killed servers left behind never pass for it.
xvfb_pid=""
start_xvfb() {
  local named n
  named=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$named" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 300); do
    if [ "$(wc -l <"$named")" -ge 1 ]; then
      n=$(head -n 1 "$named")
      rm -f "$named"
      export DISPLAY=":${n}"
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$named"
  echo "no X server could be started; display tests will fail"
}
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null' EXIT
