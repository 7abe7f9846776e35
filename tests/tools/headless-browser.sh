#!/bin/sh
# A BROWSER for the sign-in tests: loads the URL in headless chromium and writes the DOM of the
# page it ends on to $KELV_TEST_DOM_FILE.
profile=$(mktemp -d)
sandbox=""
[ "$(id -u)" = 0 ] && sandbox="--no-sandbox"
chromium --headless=new $sandbox --disable-gpu --no-first-run --no-default-browser-check \
  --user-data-dir="$profile" --dump-dom "$1" > "${KELV_TEST_DOM_FILE:-/dev/null}.part" 2>/dev/null
mv "${KELV_TEST_DOM_FILE:-/dev/null}.part" "${KELV_TEST_DOM_FILE:-/dev/null}" 2>/dev/null
rm -rf "$profile"
