# The resampler test's reference conversion must round like the resampler: no fused multiply-adds.
set_source_files_properties(engine/audio/SincResamplerTest.cpp PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
