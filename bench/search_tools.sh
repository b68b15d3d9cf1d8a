#!/usr/bin/env bash
# Compares the grep tool with `rg -j1` and the glob tool with `fdfind` on a
# generated tree (20,000 files, about 200 MB, a git repository with a
# .gitignore) under /tmp. Each program runs once on a warm page cache.
#
#   bench/search_tools.sh [build-dir]    (needs ripgrep and fd-find from apt)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build-bench}"
tree="${ZUV_SEARCH_BENCH_TREE:-/tmp/zuv-search-bench-tree}"
pattern='needle_[0-9]+'

command -v rg >/dev/null || { echo "install ripgrep (apt-get install ripgrep)"; exit 1; }
command -v fdfind >/dev/null || { echo "install fd-find (apt-get install fd-find)"; exit 1; }

if [ ! -f "$tree/.done" ]; then
  rm -rf "$tree"
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
exts = ['.rs', '.py', '.c', '.txt', '.md', '.json']
os.makedirs(root)
with open(os.path.join(root, '.gitignore'), 'w') as f:
    f.write('target/\n*.log\n')
files = 20000
per_file = 200 * 1024 * 1024 // files
placed = 0
for i in range(files):
    d = os.path.join(root, 'd%02d' % (i % 40), 's%02d' % (i % 13))
    if i % 50 == 0:
        d = os.path.join(root, 'target', 'd%02d' % (i % 7))   # ignored directory
    name = 'f%05d%s' % (i, '.log' if i % 97 == 0 else exts[i % len(exts)])
    os.makedirs(d, exist_ok=True)
    lines, size = [], 0
    while size < per_file:
        line = ' '.join(rnd.choice(words) for _ in range(rnd.randint(4, 14)))
        if rnd.random() < 0.0002:   # few enough to stay below the output cap
            line += ' needle_%d' % i
            placed += 1
        lines.append(line)
        size += len(line) + 1
    with open(os.path.join(d, name), 'w') as f:
        f.write('\n'.join(lines) + '\n')
print('generated', files, 'files with', placed, 'needle lines (some ignored)')
PY
  git init -q "$tree"
  touch "$tree/.done"
fi
du -sh --apparent-size "$tree" | cut -f1 | sed 's/^/tree size: /'

if [ ! -x "$build/bench_search_tools" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DZUV_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j4 bench_search_tools >/dev/null

cat $(find "$tree" -type f) >/dev/null 2>&1 || true   # warm the page cache

seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }

rg_lines=$(rg -j1 --hidden -n "$pattern" "$tree" | wc -l)
t_rg=$(seconds rg -j1 --hidden -n "$pattern" "$tree")
t_rg_par=$(seconds rg --hidden -n "$pattern" "$tree")
fd_paths=$(fdfind --hidden --no-ignore -j1 -g '*.rs' "$tree" | wc -l)
t_fd=$(seconds fdfind --hidden --no-ignore -j1 -g '*.rs' "$tree")
t_fd_par=$(seconds fdfind --hidden --no-ignore -g '*.rs' "$tree")

json=$(ZUV_SEARCH_BENCH_TREE="$tree" ZUV_SEARCH_BENCH_PATTERN="$pattern" ZUV_SEARCH_BENCH_GLOB='**/*.rs' \
  "$build/bench_search_tools" --benchmark_format=json 2>/dev/null)
python3 - "$json" "$t_rg" "$t_rg_par" "$t_fd" "$t_fd_par" "$rg_lines" "$fd_paths" <<'PY'
import json, sys
data = json.loads(sys.argv[1])
t_rg, t_rg_par, t_fd, t_fd_par = map(float, sys.argv[2:6])
rg_lines, fd_paths = int(sys.argv[6]), int(sys.argv[7])
b = {x['name'].split('/')[0]: x for x in data['benchmarks']}
grep_s = b['BM_GrepTool']['real_time'] / 1000.0
glob_s = b['BM_GlobTool']['real_time'] / 1000.0
print(f"grep tool : {grep_s:.3f} s, {int(b['BM_GrepTool']['matching_lines'])} matching lines")
print(f"rg -j1    : {t_rg:.3f} s, {rg_lines} matching lines   -> ratio grep/rg-j1 = {grep_s / t_rg:.2f}")
print(f"rg        : {t_rg_par:.3f} s (all threads)           -> ratio grep/rg     = {grep_s / t_rg_par:.2f}")
print(f"glob tool : {glob_s:.3f} s, {int(b['BM_GlobTool']['paths'])} paths")
print(f"fdfind -j1: {t_fd:.3f} s, {fd_paths} paths          -> ratio glob/fd-j1 = {glob_s / t_fd:.2f}")
print(f"fdfind    : {t_fd_par:.3f} s (all threads)           -> ratio glob/fd    = {glob_s / t_fd_par:.2f}")
PY
