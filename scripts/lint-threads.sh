#!/usr/bin/env bash
# Clang's thread-safety analysis (-Wthread-safety as an error) over every source that uses the
# lock annotations of src/base/thread_annotations.h, directly or through a header it includes.
# Only a syntax check: nothing is compiled to objects. Usage: lint-threads.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/lint}
cd "$root"

# A clang configuration of the tree, for its compile commands only. libstdc++ 12 hides
# std::expected from clang 14, so fuzz/compat supplies it as it does for the fuzz build.
if [ ! -f "$dir/compile_commands.json" ] ||
  [ -n "$(find . -path ./build -prune -o -name CMakeLists.txt -newer "$dir/compile_commands.json" -print)" ]; then
  cmake -S . -B "$dir" -G Ninja -Wno-dev -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DVELMO_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS="-isystem $root/fuzz/compat" >"$dir.cmake.log" 2>&1 ||
    { cat "$dir.cmake.log"; exit 1; }
fi

# First, that the analysis is on at all: an access without the lock must be refused.
probe=$(mktemp --suffix=.cpp)
trap 'rm -f "$probe"' EXIT
cat >"$probe" <<'CPP'
#include "base/mutex.h"
struct Probe {
  velmo::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  int read() { return n; }
};
CPP
if out=$(clang++ -std=c++2b -fsyntax-only -Wthread-safety -Werror=thread-safety -I src "$probe" 2>&1) ||
  ! grep -q "requires holding mutex" <<<"$out"; then
  echo "lint-threads: clang accepted an unguarded access; the lock annotations are not being checked" >&2
  echo "$out" >&2
  exit 1
fi

# The headers that use the annotations, then the sources that include them or use the
# annotations themselves. Guarded members are touched only by their class's own code, which
# lives in these sources and headers.
includes() {
  local alternatives
  alternatives=$(printf '%s|' "$@" | sed 's/[.]/[.]/g; s/|$//')
  git ls-files --cached --others --exclude-standard 'src/*.h' 'src/*.cpp' 'cmd/*.cpp' 'tests/*.cpp' |
    xargs grep -lE "#include \"($alternatives)\"" || true
}
annotated=(base/mutex.h base/thread_annotations.h)
mapfile -t -O ${#annotated[@]} annotated < <(includes "${annotated[@]}" | grep -E '^src/.*[.]h$' | sed 's|^src/||' | grep -vxE 'base/(mutex|thread_annotations)[.]h')
mapfile -t sources < <(includes "${annotated[@]}" | grep -E '[.]cpp$')
[ ${#sources[@]} -gt 0 ] || { echo "lint-threads: no annotated sources found" >&2; exit 1; }

# Each source's own compile command, with -fsyntax-only in place of the object output.
commands=$(jq -r --arg root "$root/" '.[] | select(.file | startswith($root)) |
  "\(.file | ltrimstr($root))\t\(.directory)\t\(.command)"' "$dir/compile_commands.json")
failed=0
run() {
  local src=$1 line directory command
  line=$(grep -P "^\Q$src\E\t" <<<"$commands" | head -n1) || true
  if [ -z "$line" ]; then
    echo "lint-threads: skipping $src: not part of the configuration in $dir" >&2
    return 0
  fi
  IFS=$'\t' read -r _ directory command <<<"$line"
  command=$(sed -E 's/ -o [^ ]+/ /; s/ -c / /; s/ -fsanitize=[^ ]+//g' <<<"$command")
  (cd "$directory" && eval "$command -fsyntax-only -Wthread-safety -Werror=thread-safety")
}
export -f run
export commands dir
printf '%s\n' "${sources[@]}" | xargs -P2 -I{} bash -c 'run "$1"' _ {} || failed=1
if [ $failed -ne 0 ]; then
  echo "lint-threads: thread-safety violations (see above)" >&2
  exit 1
fi
echo "lint-threads: ${#sources[@]} sources clean"
