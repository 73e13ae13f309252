# Extra libraries of individual benchmarks.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
set(bench_resampler_LIBS PkgConfig::SOXR)
