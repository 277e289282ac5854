#!/bin/bash -eu
# Builds every fuzz target of Fuzz/Targets.cmake into $OUT under its fuzz_
# name, with its seed corpus (the committed seeds, the kept findings and the
# seeds made from the built images) as fuzz_<name>_seed_corpus.zip and its
# options as fuzz_<name>.options. The fuzzing engine runs it with CC, CXX,
# CFLAGS, CXXFLAGS, LIB_FUZZING_ENGINE, SRC, WORK and OUT set; so does the
# CTest that checks it on this machine.
#
# Each target brings its own instrumentation (Fuzz/CMakeLists.txt): the
# fuzzer's coverage, ASan and UBSan on the code it drives, and for the target
# that hosts the real image UBSan alone (the image's fixed windows sit in
# ASan's shadow memory). So the engine's sanitizer flags are not added to
# every file: the EFI image, built by the same compiler for another target,
# must not get them, and the image host must not get ASan.
src="${SRC}/legacy-interrupt"
[[ -f "$src/Fuzz/Targets.cmake" ]] || src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WORK}/build-fuzz"

# CMake would take CFLAGS and CXXFLAGS from the environment for every host
# file: they are set empty here, for the reason above.
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="" -DCMAKE_CXX_FLAGS="" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLI_FUZZ=ON -DLI_BENCHMARKS=OFF \
  -DLI_FUZZ_ENGINE="$LIB_FUZZING_ENGINE"
cmake --build "$build" --target fuzz_all fuzz_seeds -j "${LI_BUILD_JOBS:-$(nproc)}"

mapfile -t targets < <(sed -n 's/^li_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$src/Fuzz/Targets.cmake")
for t in "${targets[@]}"; do
  cp "$build/Fuzz/fuzz_$t" "$OUT/"
  corpus="$WORK/corpus/$t"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  for dir in "$src/Fuzz/corpus/$t" "$src/Fuzz/regressions/$t" "$build/Fuzz/seeds/$t"; do
    [[ -d "$dir" ]] && find "$dir" -maxdepth 1 -type f -exec cp {} "$corpus/" \;
  done
  rm -f "$OUT/fuzz_${t}_seed_corpus.zip"
  if [[ -n "$(ls -A "$corpus")" ]]; then
    # CMake writes the archive, so the build needs no zip tool of its own.
    (cd "$corpus" && cmake -E tar cf "$OUT/fuzz_${t}_seed_corpus.zip" --format=zip -- *)
  fi
  printf '[libfuzzer]\ntimeout = 10\nrss_limit_mb = 2048\n' >"$OUT/fuzz_$t.options"
done
# The real image, beside the target that runs it (it looks there first).
cp "$build/LegacyInterrupt.efi" "$OUT/"
