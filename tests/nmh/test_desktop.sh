#!/bin/sh
# Stands in for orvane-desktop in the bridge's tests. It appends one JSON line to
# $ORVANE_TEST_DESKTOP_LOG (its arguments, where its standard input and output lead), then does
# what $ORVANE_TEST_DESKTOP says:
#   exit:N  ends at once with exit code N
#   ready   tells the engine that a web interface is ready (ui_ready.py), then stays
#   stay    stays, doing nothing
args=""
for a in "$@"; do args="$args${args:+,}\"$a\""; done
printf '{"args":[%s],"stdin":"%s","stdout":"%s"}\n' "$args" "$(readlink /proc/$$/fd/0)" "$(readlink /proc/$$/fd/1)" \
  >>"$ORVANE_TEST_DESKTOP_LOG"
case "$ORVANE_TEST_DESKTOP" in
  exit:*) exit "${ORVANE_TEST_DESKTOP#exit:}" ;;
  ready) exec python3 "$ORVANE_TEST_UI_READY" ;;
  *) exec sleep infinity ;;
esac
