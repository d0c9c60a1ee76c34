#!/usr/bin/env bash
# Lints the browser extension: ESLint over its modules, then web-ext lint over the folder as a
# browser would load it. The tools (and puppeteer-core, which the Firefox test drives the browser
# with) come from package-lock.json into node_modules/ here (npm ci, only when missing or out of
# date); the extension itself has no dependencies.
#
# web-ext lint judges the manifest as Firefox reads it: the one warning it may give is that
# Firefox ignores "background.service_worker" (Chromium's key; Firefox runs "background.scripts").
# Every other warning, and every error, fails the lint.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x node_modules/.bin/eslint ] || [ ! -x node_modules/.bin/web-ext ] ||
   [ package-lock.json -nt node_modules/.package-lock.json ]; then
  # puppeteer-core (for the Firefox test) never downloads a browser; this says so twice.
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/eslint --max-warnings 0 .
report=$(node_modules/.bin/web-ext lint --source-dir extension --self-hosted --output json \
  --no-input --no-config-discovery) || true
python3 - "$report" <<'PY'
import json, sys
report = json.loads(sys.argv[1])
expected = {("MANIFEST_FIELD_UNSUPPORTED", '"/background/service_worker" is not supported.')}
problems = [m for m in report.get("errors", []) + report.get("warnings", [])
            if (m.get("code"), m.get("message")) not in expected]
for m in problems:
    print("web-ext lint: %s %s: %s" % (m.get("code"), m.get("file", ""), m.get("message")))
print("web-ext lint: %d errors, %d warnings, %d notices (expected: Firefox ignores "
      "background.service_worker)" % (report["summary"]["errors"], report["summary"]["warnings"],
                                      report["summary"]["notices"]))
sys.exit(1 if problems else 0)
PY
