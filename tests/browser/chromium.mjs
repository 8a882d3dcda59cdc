// Debian's chromium as the browser tests start it: headless, no downloads of its own, and
// nothing that reaches past the loopback interface.
import { chromium } from "playwright-core";

export const chromiumPath = process.env.HALVANE_CHROMIUM || "/usr/bin/chromium";

// Root cannot use chromium's sandbox; the rest keeps it from phoning home on a closed
// network, where each attempt would only add time-outs.
export const quietFlags = [
  "--no-sandbox",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
  "--disable-quic",
];

export function launchChromium() {
  return chromium.launch({ executablePath: chromiumPath, args: quietFlags, headless: true });
}

export { chromium };
