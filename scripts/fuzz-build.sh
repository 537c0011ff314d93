# Sourced by scripts/fuzz.sh and scripts/test.sh (with `jobs` set): installs the newest clang the
# release has, builds every fuzz target into build-fuzz with it, and names its symbolizer.
bash scripts/install-deps.sh --fuzz
fuzz_clang=""
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null; then fuzz_clang=$v; break; fi
done
[ -n "$fuzz_clang" ] || { echo "no clang 16 or later for the fuzz targets" >&2; exit 1; }
# A build directory configured with another clang (the release moved on) starts afresh.
if [ -f build-fuzz/CMakeCache.txt ] &&
   ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-$fuzz_clang\$" build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz
fi
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER="clang++-$fuzz_clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRAVINE_FUZZ=ON -DTRAVINE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
# Stacks with function names when a symbolizer is there.
symbolizer=$(command -v "llvm-symbolizer-$fuzz_clang" || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; fi
