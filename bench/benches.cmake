# Extra libraries of the benchmarks that need more than the engine.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
set(bench_resampler_LIBS PkgConfig::SOXR)
if(BROVANELLE_BUILD_PLUGIN)
    set(bench_push_audio_LIBS brovanelle_plugin_code)
endif()
# The engine benchmark drives the server with the tests' simulated phones.
set(bench_engine_LIBS brovanelle_test_support)
set(bench_capture_LIBS brovanelle_capture)
# The capture's delay against a plain recorder of the same monitor, on a sound server of its own.
set(bench_capture_delay_LIBS brovanelle_capture brovanelle_test_support PkgConfig::PULSE)
# The send buffer study streams over a delayed link between network namespaces of its own.
set(bench_send_buffer_LIBS brovanelle_test_support)
