#!/usr/bin/env bash
# Runs bench_html_markdown and times Debian's html2text on the same 1 MB page
# (plain text, width 120), best of five runs.
#
#   bench/html_markdown.sh [build-dir]    (needs html2text from apt)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
page="${TMPDIR:-/tmp}/zuv-html-bench-page.html"
command -v html2text >/dev/null || { echo "install html2text (apt-get install html2text)"; exit 1; }

ZUV_HTML_BENCH_PAGE="$page" "$build/bench_html_markdown" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
bytes=$(stat -c %s "$page")
best=""
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  html2text -utf8 -width 120 "$page" >/dev/null
  ns=$(( $(date +%s%N) - start ))
  if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
done
python3 -c "import sys; b,ns=int(sys.argv[1]),int(sys.argv[2]); print(f'html2text: {ns/1e6:.1f} ms, {b/ns*1e9/2**20:.1f} MiB/s on {b} bytes')" "$bytes" "$best"
