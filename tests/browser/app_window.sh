#!/bin/sh
# The connector's app window in the browser tests, named to it by HALVANE_BROWSER: records
# how the connector started it, then becomes Debian's chromium, headless, with a DevTools
# port that chromium picks and writes into the profile the connector gave it
# (--user-data-dir), where the test's driver finds it. Being the very process the
# connector waits on, it ends the UI run when it ends.
#
# HALVANE_TEST_WINDOW_DIR: where each start leaves start-N.args (one argument a line) and
# start-N.pid.
set -eu
dir=${HALVANE_TEST_WINDOW_DIR:?}
n=1
while [ -e "$dir/start-$n.pid" ]; do n=$((n + 1)); done
printf '%s\n' "$@" >"$dir/start-$n.args"
echo $$ >"$dir/start-$n.pid"
exec "${HALVANE_CHROMIUM:-/usr/bin/chromium}" --headless=new --remote-debugging-port=0 \
  --remote-debugging-address=127.0.0.1 --no-sandbox --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run --disable-gpu --disable-quic \
  --hide-scrollbars "$@"
